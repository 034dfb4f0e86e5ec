#pragma once
// The BIO under a stream's TLS: OpenSSL writes the socket itself and reads it
// once it has taken what the stream read for it while waiting.
#include <array>
#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

struct bio_st;  // OpenSSL's BIO

namespace net::detail {

// What OpenSSL reads from: octets the stream has already read from the socket,
// then the socket itself.
struct TlsInput {
  explicit TlsInput(boost::asio::ip::tcp::socket& s) : socket(s) {}
  boost::asio::ip::tcp::socket& socket;
  // The record of a usual request fits; OpenSSL reads a longer one on from the socket.
  std::array<uint8_t, 256> staged{};
  std::size_t begin = 0;
  std::size_t end = 0;
  [[nodiscard]] bool Pending() const { return begin < end; }
};

// Null when OpenSSL is out of memory.
[[nodiscard]] bio_st* NewSocketBIO(TlsInput& input);

}  // namespace net::detail
