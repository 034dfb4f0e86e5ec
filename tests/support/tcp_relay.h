#pragma once
// A TCP relay on 127.0.0.1 that stands between a client and a server to make the
// network misbehave: it forwards with a delay, or accepts and then never
// answers or never reads. Every connection it accepted is counted, and all of
// them can be cut at once (an upstream restart as its clients see it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

enum class RelayMode {
  Forward,    // pass octets both ways, each chunk after Delay
  BlackHole,  // accept, read and drop everything, never answer
  NoRead,     // accept and never read: the client's writes back up
};

class TcpRelay {
 public:
  // Listens on a free port; in Forward mode connects each client to 127.0.0.1:target.
  TcpRelay(RelayMode mode, uint16_t target = 0,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~TcpRelay();  // closes everything and joins its threads
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  [[nodiscard]] uint16_t Port() const { return port_; }
  [[nodiscard]] int Accepted() const { return accepted_.load(); }
  // Accepted() once it reaches n or the timeout passes: the kernel completes a
  // connect before the relay's accept counts it.
  int WaitAccepted(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Closes every relayed connection; new ones are still accepted.
  void CutAll();
  // Changes the mode from now on: new connections take it, and connections
  // that forward swallow what both sides send once it is BlackHole (a server
  // that hangs while its kernel still accepts).
  void SetMode(RelayMode mode) { mode_ = mode; }

 private:
  void acceptLoop();
  void pump(int client);

  std::atomic<RelayMode> mode_;
  uint16_t target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;  // every open socket, for CutAll and the destructor
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
