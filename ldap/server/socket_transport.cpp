#include "ldap/server/detail/socket_transport.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/stream.h"

namespace ldap {
namespace {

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

// The server's side of one net::Stream.
class SocketTransport final : public Transport,
                              public std::enable_shared_from_this<SocketTransport> {
 public:
  // context null: plain TCP until StartTLS.
  SocketTransport(tcp::socket socket, SSL_CTX* context)
      : stream_(std::move(socket)), remote_(remoteOf(stream_.Socket())) {
    if (context != nullptr) (void)stream_.BeginTLS(context, net::TlsRole::Server);
  }

  [[nodiscard]] bool Secure() const override { return stream_.Secure(); }

  boost::asio::awaitable<error_code> StartTLS(ssl_ctx_st* context) override {
    if (stream_.Secure()) co_return error_code(boost::asio::error::already_connected);
    (void)stream_.BeginTLS(context, net::TlsRole::Server);
    co_return co_await stream_.Handshake();
  }

  // Not coroutines: the stream's awaitables are handed on, a frame fewer for
  // every connection to hold while it waits.
  boost::asio::awaitable<error_code> Handshake() override { return stream_.Handshake(); }
  boost::asio::awaitable<error_code> WaitReadable() override { return stream_.WaitReadable(); }
  // Reads rather than waits: a wait for readability costs an epoll_ctl per
  // request, while the stream's read queued after one that emptied the socket
  // costs no system call until octets arrive.
  boost::asio::awaitable<std::tuple<error_code, size_t>> WaitAndRead(std::span<uint8_t> into) override {
    return ReadSome(into);
  }
  boost::asio::awaitable<std::tuple<error_code, size_t>> ReadSome(std::span<uint8_t> into) override {
    return stream_.ReadSome(boost::asio::buffer(into.data(), into.size()));
  }
  boost::asio::awaitable<error_code> Write(std::string_view data) override {
    return stream_.Write(boost::asio::buffer(data.data(), data.size()));
  }

  void Close() override {
    auto self = shared_from_this();
    boost::asio::dispatch(stream_.Socket().get_executor(), [self] { self->stream_.Close(); });
  }

  [[nodiscard]] std::string RemoteAddress() const override { return remote_; }
  [[nodiscard]] std::string LocalAddress() const override { return localOf(stream_.Socket()); }

 private:
  net::Stream stream_;
  std::string remote_;
};

}  // namespace

std::shared_ptr<Transport> NewTcpTransport(tcp::socket socket) {
  return std::make_shared<SocketTransport>(std::move(socket), nullptr);
}

std::shared_ptr<Transport> NewTlsTransport(tcp::socket socket, boost::asio::ssl::context& context) {
  return std::make_shared<SocketTransport>(std::move(socket), context.native_handle());
}

}  // namespace ldap
