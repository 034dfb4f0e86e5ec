#pragma once
// The byte stream under one server connection: a TCP socket, a TLS stream, or an
// in-memory stand-in for tests and fuzzing. The connection loop is its only user
// and never has two operations outstanding at once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ldap {

class Transport {
 public:
  virtual ~Transport() = default;
  // Completes the TLS handshake of a TLS transport; others complete at once.
  virtual boost::asio::awaitable<boost::system::error_code> Handshake() {
    co_return boost::system::error_code{};
  }
  // Completes once octets (or the end of the stream) can be read, holding no read
  // buffer while it waits; idle connections stay small that way.
  virtual boost::asio::awaitable<boost::system::error_code> WaitReadable() = 0;
  // Reads at least one octet into `into`; the end of the stream is asio's eof.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadSome(
      std::span<uint8_t> into) = 0;
  // Writes all of `data` (one message) before completing.
  virtual boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) = 0;
  // Closes the stream; safe from any thread, pending operations end with an error.
  virtual void Close() = 0;
  [[nodiscard]] virtual std::string RemoteAddress() const = 0;
  [[nodiscard]] virtual std::string LocalAddress() const { return {}; }
};

}  // namespace ldap
