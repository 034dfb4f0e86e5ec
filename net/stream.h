#pragma once
// One connection's byte stream: a TCP socket, plain or under TLS (from the
// start, or turned on later for StartTLS), as the client or the server side.
// Reads drain the socket (DrainingSocket) and hold no buffer while they wait;
// writes are tried at once and wait only for a socket whose buffer is full.
//
// TLS runs straight on the non-blocking socket: OpenSSL writes the descriptor
// itself, and reads it once it has taken what the stream read for it while
// waiting. Asio's TLS stream would keep two 17 KB record buffers and a BIO pair
// per connection, idle or not; this way an idle connection holds the SSL object
// and a small staging buffer (its record buffers released while idle).
//
// At most one read and one write may be outstanding, and every operation runs
// on the socket's executor (a strand when that runs on several threads).
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/draining_socket.h"

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace net {

namespace detail {
struct TlsInput;
}

enum class TlsRole { Client, Server };

class Stream {
 public:
  using error_code = boost::system::error_code;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  // A connected socket, or one still to be connected through Socket().
  explicit Stream(boost::asio::ip::tcp::socket socket);
  explicit Stream(const boost::asio::any_io_executor& executor);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Turns TLS on over the plain stream with a new session of `context`, which
  // the caller may configure (server name, checks) before Handshake. Null when
  // OpenSSL is out of memory: every later operation then fails with no_memory.
  ssl_st* BeginTLS(ssl_ctx_st* context, TlsRole role);
  // Completes the TLS handshake; a plain stream completes at once.
  [[nodiscard]] awaitable<error_code> Handshake();
  [[nodiscard]] bool Secure() const { return tls_; }

  // Completes once octets (or the end of the stream) can be read.
  [[nodiscard]] awaitable<error_code> WaitReadable();
  // Reads at least one octet, into the room target.Space() gives once octets
  // are there (see ReadTarget); the end of the stream is eof.
  [[nodiscard]] awaitable<std::tuple<error_code, std::size_t>> Receive(ReadTarget& target);
  // The same into `into`, which must not be empty.
  [[nodiscard]] awaitable<std::tuple<error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer into);
  // Writes all of `data` before completing.
  [[nodiscard]] awaitable<error_code> Write(boost::asio::const_buffer data);
  // Writes what the socket takes at once, without waiting: all of `data`, a
  // part, or none (under TLS, all or none); Write then takes the rest.
  std::size_t WriteNow(boost::asio::const_buffer data, error_code& ec);

  // Ends what waits on the socket with operation_aborted.
  void Cancel();
  void Close();
  [[nodiscard]] DrainingSocket& Socket() { return socket_; }
  [[nodiscard]] const DrainingSocket& Socket() const { return socket_; }

 private:
  // ReadSome's target: one read is outstanding at most, so it is kept here
  // rather than in a coroutine frame of its own.
  struct bufferTarget final : ReadTarget {
    boost::asio::mutable_buffer into;
    boost::asio::mutable_buffer Space() override { return into; }
    void Received(std::size_t) override {}
  };
  enum class Retry { Read, Write, None };
  [[nodiscard]] bool tlsPending() const;
  [[nodiscard]] Retry retryAfter(int rc, error_code& ec) const;
  [[nodiscard]] awaitable<error_code> waitFor(Retry retry);
  [[nodiscard]] awaitable<error_code> fillStaged();
  [[nodiscard]] awaitable<std::tuple<error_code, std::size_t>> receiveTLS(ReadTarget& target);
  [[nodiscard]] awaitable<error_code> writeTLS(boost::asio::const_buffer data);

  DrainingSocket socket_;
  bufferTarget readInto_;
  bool tls_ = false;
  bool reading_ = false;  // a TLS read is under way: its waits take what arrives
  std::unique_ptr<detail::TlsInput> input_;  // under TLS only
  ssl_st* ssl_ = nullptr;  // null with tls_ set: out of memory
};

}  // namespace net
