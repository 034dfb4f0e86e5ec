#include "ldap/server/detail/socket_transport.h"

#include "net/draining_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ldap {
namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;
using boost::system::error_code;

std::string addressText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string remoteOf(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  return ec ? "" : addressText(ep);
}

std::string localOf(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint ep = socket.local_endpoint(ec);
  return ec ? "" : addressText(ep);
}

// A socket BIO whose writes never raise SIGPIPE: OpenSSL's own uses write(2),
// which kills the process when a peer has gone. (On macOS asio sets SO_NOSIGPIPE
// on accepted sockets instead.)
#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

// What OpenSSL reads from: octets the transport has already read from the
// socket (SocketTransport::fillStaged), then the socket itself.
struct TlsInput {
  explicit TlsInput(tcp::socket& s) : socket(s) {}
  tcp::socket& socket;
  // The record of a usual request fits; OpenSSL reads a longer one on from the socket.
  std::array<uint8_t, 256> staged{};
  size_t begin = 0;
  size_t end = 0;
};

// The descriptor is looked up at every call: once the socket is closed it reads
// as invalid, so a late call can never reach a descriptor number the system has
// since given to another connection.
int socketOf(BIO* b) {
  return static_cast<int>(static_cast<TlsInput*>(BIO_get_data(b))->socket.native_handle());
}

int bioWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(socketOf(b), data, static_cast<size_t>(size), sendFlags);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int size) {
  BIO_clear_retry_flags(b);
  auto* input = static_cast<TlsInput*>(BIO_get_data(b));
  if (input->begin < input->end) {
    size_t n = std::min(static_cast<size_t>(size), input->end - input->begin);
    std::memcpy(data, input->staged.data() + input->begin, n);
    input->begin += n;
    return static_cast<int>(n);
  }
  ssize_t n = ::recv(socketOf(b), data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* newSocketBIO(TlsInput& input) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "veyrun socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, &input);
  return bio;
}

// One socket, plain or under TLS (from the start, or after StartTLS). TLS runs
// straight on the non-blocking socket: OpenSSL writes the descriptor itself, and
// reads it once it has taken what the transport read for it while waiting. Asio's
// TLS stream would keep two 17 KB record buffers and a BIO pair per connection,
// idle or not; this way an idle connection holds the SSL object and a small
// staging buffer (its record buffers are released while idle,
// SSL_MODE_RELEASE_BUFFERS).
class SocketTransport final : public Transport,
                              public std::enable_shared_from_this<SocketTransport> {
 public:
  // context null: plain TCP until StartTLS.
  SocketTransport(tcp::socket socket, SSL_CTX* context)
      : socket_(std::move(socket)), remote_(remoteOf(socket_)) {
    // Writes are tried at once and never block the thread (asynchronous
    // operations do not depend on this).
    error_code ignored;
    socket_.non_blocking(true, ignored);
    if (context != nullptr) setUpTLS(context);
  }
  ~SocketTransport() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  [[nodiscard]] bool Secure() const override { return tls_; }

  boost::asio::awaitable<error_code> StartTLS(ssl_ctx_st* context) override {
    if (tls_) co_return error_code(boost::asio::error::already_connected);
    setUpTLS(context);
    co_return co_await Handshake();
  }

  boost::asio::awaitable<error_code> Handshake() override {
    if (!tls_) co_return error_code{};
    if (ssl_ == nullptr) co_return error_code(boost::asio::error::no_memory);
    for (;;) {
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      if (rc == 1) co_return error_code{};
      error_code ec;
      Retry retry = classify(SSL_get_error(ssl_, rc), errno, ec);
      if (retry == Retry::None) co_return ec;
      ec = co_await waitFor(retry);
      if (ec) co_return ec;
    }
  }

  boost::asio::awaitable<error_code> WaitReadable() override {
    // Octets already inside OpenSSL or staged for it would never wake the socket.
    if (tlsPending()) co_return error_code{};
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    co_return ec;
  }

  // Reads rather than waits: asio re-registers a socket with epoll for every wait
  // for readability (one epoll_ctl per request), while a read queued after a
  // short one costs no system call until octets arrive. Plain TCP reads into the
  // caller's buffer; TLS into its staging buffer, as OpenSSL's own read would
  // allocate its record buffer while the connection waits.
  boost::asio::awaitable<std::pair<error_code, size_t>> WaitAndRead(
      std::span<uint8_t> into) override {
    if (tls_) {
      if (ssl_ != nullptr && !tlsPending()) {
        if (error_code ec = co_await fillStaged(); ec) co_return std::pair{ec, size_t{0}};
      }
      co_return co_await ReadSome(into);
    }
    // Awaited here rather than through ReadSome: one coroutine frame fewer for
    // every idle connection to hold.
    auto [ec, n] = co_await socket_.AsyncReadSome(boost::asio::buffer(into.data(), into.size()),
                                                  as_tuple(use_awaitable));
    co_return std::pair{ec, n};
  }

  boost::asio::awaitable<std::pair<error_code, size_t>> ReadSome(std::span<uint8_t> into) override {
    if (!tls_) {
      auto [ec, n] = co_await socket_.AsyncReadSome(boost::asio::buffer(into.data(), into.size()),
                                                    as_tuple(use_awaitable));
      co_return std::pair{ec, n};
    }
    if (ssl_ == nullptr) co_return std::pair{error_code(boost::asio::error::no_memory), size_t{0}};
    for (;;) {
      size_t n = 0;
      ERR_clear_error();
      int rc = SSL_read_ex(ssl_, into.data(), into.size(), &n);
      if (rc == 1) co_return std::pair{error_code{}, n};
      error_code ec;
      Retry retry = classify(SSL_get_error(ssl_, rc), errno, ec);
      if (retry == Retry::None) co_return std::pair{ec, size_t{0}};
      ec = co_await waitFor(retry);
      if (ec) co_return std::pair{ec, size_t{0}};
    }
  }

  boost::asio::awaitable<error_code> Write(std::string_view data) override {
    if (!tls_) {
      // A reply almost always fits the socket's send buffer: written at once, it
      // costs no trip through the event loop (whose posted completion would cost
      // an extra epoll_wait). What does not fit is written as the socket drains.
      error_code ec;
      data.remove_prefix(socket_.write_some(boost::asio::buffer(data.data(), data.size()), ec));
      if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again)
        co_return ec;
      if (data.empty()) co_return error_code{};
      auto [written, n] = co_await boost::asio::async_write(
          socket_, boost::asio::buffer(data.data(), data.size()), as_tuple(use_awaitable));
      co_return written;
    }
    if (ssl_ == nullptr) co_return error_code(boost::asio::error::no_memory);
    while (!data.empty()) {
      size_t n = 0;
      ERR_clear_error();
      // After a retry, OpenSSL wants the same buffer again: data does not move.
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (rc == 1) {
        data.remove_prefix(n);
        continue;
      }
      error_code ec;
      Retry retry = classify(SSL_get_error(ssl_, rc), errno, ec);
      if (retry == Retry::None) co_return ec;
      ec = co_await waitFor(retry);
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  void Close() override {
    auto self = shared_from_this();
    boost::asio::dispatch(socket_.get_executor(), [self] {
      error_code ignored;
      self->socket_.close(ignored);
    });
  }

  [[nodiscard]] std::string RemoteAddress() const override { return remote_; }
  [[nodiscard]] std::string LocalAddress() const override { return localOf(socket_); }

 private:
  enum class Retry { Read, Write, None };

  void setUpTLS(SSL_CTX* context) {
    tls_ = true;
    input_.reset(new (std::nothrow) TlsInput(socket_));
    ssl_ = input_ != nullptr ? SSL_new(context) : nullptr;
    BIO* bio = ssl_ != nullptr ? newSocketBIO(*input_) : nullptr;
    if (bio == nullptr) {
      SSL_free(ssl_);  // out of memory: every operation then fails
      ssl_ = nullptr;
      return;
    }
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
  }

  // What OpenSSL asks for after a failed call; None with ec set ends the operation.
  // Called at once after the call, before errno or the error queue can change.
  static Retry classify(int sslError, int savedErrno, error_code& ec) {
    switch (sslError) {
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
        unsigned long e = ERR_get_error();
        ec = e == 0 ? error_code(boost::asio::error::eof)
                    : error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
        return Retry::None;
      }
    }
  }

  [[nodiscard]] bool tlsPending() const {
    return ssl_ != nullptr && (SSL_has_pending(ssl_) || input_->begin < input_->end);
  }

  // Reads what has arrived for OpenSSL, whose last read found nothing: its
  // reads bypass asio, so an asio wait would cost an epoll_ctl each time.
  boost::asio::awaitable<error_code> fillStaged() {
    if (input_->begin < input_->end) co_return error_code{};  // not yet all taken
    auto [ec, n] = co_await socket_.AsyncReadSome(
        boost::asio::buffer(input_->staged.data(), input_->staged.size()), as_tuple(use_awaitable));
    input_->begin = 0;
    input_->end = ec ? 0 : n;
    co_return ec;
  }

  boost::asio::awaitable<error_code> waitFor(Retry retry) {
    if (retry == Retry::Read) co_return co_await fillStaged();
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable));
    co_return ec;
  }

  net::DrainingSocket socket_;
  std::string remote_;
  bool tls_ = false;
  std::unique_ptr<TlsInput> input_;  // under TLS only
  SSL* ssl_ = nullptr;  // null with tls_ set: out of memory
};

}  // namespace

std::shared_ptr<Transport> NewTcpTransport(tcp::socket socket) {
  return std::make_shared<SocketTransport>(std::move(socket), nullptr);
}

std::shared_ptr<Transport> NewTlsTransport(tcp::socket socket, boost::asio::ssl::context& context) {
  return std::make_shared<SocketTransport>(std::move(socket), context.native_handle());
}

}  // namespace ldap
