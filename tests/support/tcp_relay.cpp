/*
 * Accepts connections on a loopback port and treats each one as the current mode says. One thread
 * accepts; each connection outside NoRead mode gets its own pump thread, which in Forward mode
 * also connects to the target and copies both ways. Sockets are recorded in fds_ under mu_ and
 * only shut down while the relay lives; the destructor closes them after all threads are joined,
 * so CutAll cannot hit a reused descriptor number.
 */
#include "tests/support/tcp_relay.h"

#include "tests/support/port.h"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// send may take only part of the data, so this loops until all is gone. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would end the test.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(RelayMode mode, uint16_t target, std::chrono::milliseconds delay)
    : mode_(mode), target_(target), delay_(delay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose; getsockname then reads back the port that clients need.
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(stopPipe_) != 0)
    throw std::runtime_error("relay: cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
  // The byte is never read, so the pipe stays readable and wakes the acceptor and each pump alike.
  stopping_ = true;
  (void)::write(stopPipe_[1], "x", 1);
  // Joined first, so no new connection or thread can appear while the rest is taken down.
  acceptor_.join();
  CutAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the joins run without mu_, which a pump may still need to record its
    // server socket.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

int TcpRelay::WaitAccepted(int n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (accepted_.load() < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return accepted_.load();
}

void TcpRelay::CutAll() {
  std::lock_guard lock(mu_);
  // shutdown wakes a pump blocked on the socket but keeps the descriptor reserved.
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

void TcpRelay::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    if (mode_ == RelayMode::NoRead) {
      // The smallest receive buffer, so the client's writes back up early.
      int small = 1;
      ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      // With no thread to read it, the socket just stays open in fds_.
      continue;
    }
    threads_.emplace_back([this, client] { pump(client); });
  }
}

void TcpRelay::pump(int client) {
  int server = -1;
  if (mode_ == RelayMode::Forward) {
    server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = LoopbackAddress(target_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // This socket is not in fds_ yet, so it must be closed here.
      if (server >= 0) ::close(server);
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    std::lock_guard lock(mu_);
    fds_.push_back(server);
  }
  char buf[16384];
  for (;;) {
    // In BlackHole mode server stays -1, which poll ignores.
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN)) break;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      // The mode is read again for each chunk, so SetMode reaches connections already running.
      if (mode_ == RelayMode::BlackHole) continue;
      // Both directions share this thread: with a 50 ms delay, a one-chunk request and its
      // one-chunk answer take 100 ms longer.
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      if (!sendAll(i == 0 ? server : client, buf, static_cast<size_t>(n))) ended = true;
    }
    if (ended) break;
  }
  ::shutdown(client, SHUT_RDWR);
  if (server >= 0) ::shutdown(server, SHUT_RDWR);
}

}  // namespace testsupport
