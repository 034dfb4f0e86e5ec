#pragma once
// A blocking LDAP peer over a plain socket to 127.0.0.1, for sending arbitrary
// octets and reading whole replies (with a receive timeout, never forever).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ber/read.h"
#include "tests/support/packet_reader.h"

namespace servertest {

class RawClient {
 public:
  explicit RawClient(uint16_t port, int timeoutSeconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
  }
  ~RawClient() { Close(); }

  // Each Send goes out at once (no Nagle delay), so pieces arrive apart.
  void NoDelay() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void SetReceiveTimeout(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends all octets; a server that already closed is not an error here.
  void Send(std::string_view octets) {
    while (!octets.empty()) {
      ssize_t n = ::send(fd_, octets.data(), octets.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      octets.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Tells the server nothing more will come (it then sees the end of the stream).
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

  [[nodiscard]] base::Expected<ber::PacketPtr, ber::ReadError> ReadMessage() {
    FdReader reader{fd_};
    return testber::ReadPacket(reader, 64 * 1024 * 1024);
  }

  // Reads replies until the server closes the connection (true) or the read
  // fails otherwise, e.g. by timing out (false).
  bool ReadUntilClosed(std::vector<ber::PacketPtr>* replies) {
    for (;;) {
      auto p = ReadMessage();
      if (!p) return p.error().IsEndOfStream();
      if (replies) replies->push_back(*p);
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  struct FdReader final : testber::Reader {
    explicit FdReader(int fd) : fd_(fd) {}
    base::Expected<size_t, ber::ReadError> Read(std::span<uint8_t> into) override {
      for (;;) {
        ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0 || errno == ECONNRESET)
          return base::unexpected(ber::ReadError{ber::ReadErrorKind::EndOfStream, "closed"});
        if (errno != EINTR)
          return base::unexpected(ber::ReadError{ber::ReadErrorKind::Io, std::strerror(errno)});
      }
    }
    int fd_;
  };

  int fd_ = -1;
};

}  // namespace servertest
