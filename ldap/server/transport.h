#pragma once
// The byte stream under one server connection: a TCP socket, a TLS stream, or an
// in-memory stand-in for tests and fuzzing. The connection loop is its only user
// and never has two operations outstanding at once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace ldap {

class Transport {
 public:
  virtual ~Transport() = default;
  // Completes the TLS handshake of a TLS transport; others complete at once.
  virtual boost::asio::awaitable<boost::system::error_code> Handshake() {
    co_return boost::system::error_code{};
  }
  // Whether the stream runs under TLS (LDAPS, or after StartTLS).
  [[nodiscard]] virtual bool Secure() const { return false; }
  // Turns TLS on over a plain stream, as its server, and completes the handshake
  // (StartTLS, RFC 4511 4.14). Transports that cannot fail with
  // operation_not_supported.
  virtual boost::asio::awaitable<boost::system::error_code> StartTLS(ssl_ctx_st* context) {
    (void)context;
    co_return boost::system::errc::make_error_code(boost::system::errc::operation_not_supported);
  }
  // Completes once octets (or the end of the stream) can be read, holding no read
  // buffer while it waits; idle connections stay small that way.
  virtual boost::asio::awaitable<boost::system::error_code> WaitReadable() = 0;
  // Reads at least one octet into `into`; the end of the stream is asio's eof.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(
      std::span<uint8_t> into) = 0;
  // WaitReadable, then ReadSome into `into`, a small buffer the caller holds while
  // it waits. A transport that can wait by reading (into `into`, or a small buffer
  // of its own) may read at once.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> WaitAndRead(
      std::span<uint8_t> into) {
    if (boost::system::error_code ec = co_await WaitReadable(); ec) co_return std::tuple{ec, size_t{0}};
    co_return co_await ReadSome(into);
  }
  // Writes all of `data` (one message) before completing.
  virtual boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) = 0;
  // Closes the stream; safe from any thread, pending operations end with an error.
  virtual void Close() = 0;
  [[nodiscard]] virtual std::string RemoteAddress() const = 0;
  [[nodiscard]] virtual std::string LocalAddress() const { return {}; }
};

}  // namespace ldap
