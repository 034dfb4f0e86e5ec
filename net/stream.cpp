#include "net/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <new>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "net/detail/socket_bio.h"
#include "net/use_tuple.h"

namespace net {

using boost::asio::ip::tcp;

Stream::Stream(tcp::socket socket) : socket_(std::move(socket)) {
  // Writes are tried at once and never block the thread.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

Stream::Stream(const boost::asio::any_io_executor& executor) : socket_(executor) {}

Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

ssl_st* Stream::BeginTLS(ssl_ctx_st* context, TlsRole role) {
  tls_ = true;
  error_code ignored;
  socket_.non_blocking(true, ignored);
  input_.reset(new (std::nothrow) detail::TlsInput(socket_));
  ssl_ = input_ != nullptr ? SSL_new(context) : nullptr;
  BIO* bio = ssl_ != nullptr ? detail::NewSocketBIO(*input_) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return nullptr;
  }
  SSL_set_bio(ssl_, bio, bio);
  // Idle connections give their record buffers back; a write retried after a
  // wait may come from a buffer that has moved (WriteNow, then Write).
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (role == TlsRole::Server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
  return ssl_;
}

boost::asio::awaitable<Stream::error_code> Stream::Handshake() {
  if (!tls_) co_return error_code{};
  if (ssl_ == nullptr) co_return error_code(boost::asio::error::no_memory);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) co_return error_code{};
    error_code ec;
    const Retry retry = retryAfter(rc, ec);
    if (retry == Retry::None) co_return ec;
    if (ec = co_await waitFor(retry); ec) co_return ec;
  }
}

bool Stream::tlsPending() const {
  return ssl_ != nullptr && (SSL_has_pending(ssl_) || input_->Pending());
}

boost::asio::awaitable<Stream::error_code> Stream::WaitReadable() {
  // Octets already inside OpenSSL or staged for it would never wake the socket.
  if (tlsPending()) co_return error_code{};
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, useTuple);
  co_return ec;
}

boost::asio::awaitable<std::tuple<Stream::error_code, std::size_t>> Stream::Receive(ReadTarget& target) {
  if (tls_) return receiveTLS(target);
  return socket_.Receive(target);
}

boost::asio::awaitable<std::tuple<Stream::error_code, std::size_t>> Stream::ReadSome(
    boost::asio::mutable_buffer into) {
  readInto_.into = into;
  return Receive(readInto_);
}

boost::asio::awaitable<std::tuple<Stream::error_code, std::size_t>> Stream::receiveTLS(
    ReadTarget& target) {
  if (ssl_ == nullptr) co_return std::tuple{error_code(boost::asio::error::no_memory), std::size_t{0}};
  reading_ = true;
  struct readEnds {
    bool& reading;
    ~readEnds() { reading = false; }
  } ends{reading_};
  // Waits before OpenSSL is asked: its read would take a record buffer and hold
  // it while the connection waits.
  if (!tlsPending()) {
    if (error_code ec = co_await fillStaged(); ec) co_return std::tuple{ec, std::size_t{0}};
  }
  for (;;) {
    const boost::asio::mutable_buffer into = target.Space();
    std::size_t n = 0;
    ERR_clear_error();
    const int rc = SSL_read_ex(ssl_, into.data(), into.size(), &n);
    if (rc == 1) {
      target.Received(n);
      co_return std::tuple{error_code{}, n};
    }
    error_code ec;
    const Retry retry = retryAfter(rc, ec);
    if (retry == Retry::None) co_return std::tuple{ec, std::size_t{0}};
    if (ec = co_await waitFor(retry); ec) co_return std::tuple{ec, std::size_t{0}};
  }
}

boost::asio::awaitable<Stream::error_code> Stream::Write(boost::asio::const_buffer data) {
  if (tls_) co_return co_await writeTLS(data);
  error_code ec;
  const std::size_t written = WriteNow(data, ec);
  if (ec || written == data.size()) co_return ec;
  auto [rest, n] = co_await boost::asio::async_write(socket_, data + written, useTuple);
  co_return rest;
}

// A message almost always fits the socket's send buffer: written at once, it
// costs no trip through the event loop (whose posted completion would cost an
// extra epoll_wait).
std::size_t Stream::WriteNow(boost::asio::const_buffer data, error_code& ec) {
  ec.clear();
  if (tls_) {
    if (ssl_ == nullptr) {
      ec = boost::asio::error::no_memory;
      return 0;
    }
    std::size_t n = 0;
    ERR_clear_error();
    const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (rc == 1) return n;
    (void)retryAfter(rc, ec);
    return 0;
  }
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  const std::size_t written = ec ? 0 : socket_.write_some(data, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec.clear();
  return written;
}

boost::asio::awaitable<Stream::error_code> Stream::writeTLS(boost::asio::const_buffer data) {
  if (ssl_ == nullptr) co_return error_code(boost::asio::error::no_memory);
  while (data.size() > 0) {
    std::size_t n = 0;
    ERR_clear_error();
    // After a retry, OpenSSL wants the same buffer again: data does not move.
    const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (rc == 1) {
      data += n;
      continue;
    }
    error_code ec;
    const Retry retry = retryAfter(rc, ec);
    if (retry == Retry::None) co_return ec;
    if (retry == Retry::Read && reading_) {
      // The read under way takes what arrives (a peer's renegotiation): this
      // write only waits for it to arrive, then tries again.
      auto [waited] = co_await socket_.async_wait(tcp::socket::wait_read, useTuple);
      ec = waited;
    } else {
      ec = co_await waitFor(retry);
    }
    if (ec) co_return ec;
  }
  co_return error_code{};
}

Stream::Retry Stream::retryAfter(int rc, error_code& ec) const {
  // Taken before anything else can change errno or the error queue.
  const int savedErrno = errno;
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      return Retry::Read;
    case SSL_ERROR_WANT_WRITE:
      return Retry::Write;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;
      return Retry::None;
    case SSL_ERROR_SYSCALL:
      ec = savedErrno == 0 ? error_code(boost::asio::error::eof)
                           : error_code(savedErrno, boost::asio::error::get_system_category());
      return Retry::None;
    default: {
      const unsigned long e = ERR_get_error();
      ec = e == 0 ? error_code(boost::asio::error::eof)
                  : error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
      return Retry::None;
    }
  }
}

// Reads what has arrived for OpenSSL, whose last read found nothing: its reads
// bypass asio, so an asio wait would cost an epoll_ctl each time.
boost::asio::awaitable<Stream::error_code> Stream::fillStaged() {
  if (input_->Pending()) co_return error_code{};  // not yet all taken
  bufferTarget staging;
  staging.into = boost::asio::buffer(input_->staged);
  auto [ec, n] = co_await socket_.Receive(staging);
  input_->begin = 0;
  input_->end = ec ? 0 : n;
  co_return ec;
}

boost::asio::awaitable<Stream::error_code> Stream::waitFor(Retry retry) {
  if (retry == Retry::Read) co_return co_await fillStaged();
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, useTuple);
  co_return ec;
}

void Stream::Cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

void Stream::Close() {
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace net
