#include "ldap/server/socket_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ldap {
namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;
using boost::system::error_code;

std::string remoteOf(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return "";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

class TcpTransport final : public Transport, public std::enable_shared_from_this<TcpTransport> {
 public:
  explicit TcpTransport(tcp::socket socket)
      : socket_(std::move(socket)), remote_(remoteOf(socket_)) {}

  boost::asio::awaitable<error_code> WaitReadable() override {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    co_return ec;
  }

  boost::asio::awaitable<std::pair<error_code, size_t>> ReadSome(std::span<uint8_t> into) override {
    auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                    as_tuple(use_awaitable));
    co_return std::pair{ec, n};
  }

  boost::asio::awaitable<error_code> Write(std::string_view data) override {
    auto [ec, n] = co_await boost::asio::async_write(
        socket_, boost::asio::buffer(data.data(), data.size()), as_tuple(use_awaitable));
    co_return ec;
  }

  void Close() override {
    auto self = shared_from_this();
    boost::asio::dispatch(socket_.get_executor(), [self] {
      error_code ignored;
      self->socket_.close(ignored);
    });
  }

  [[nodiscard]] std::string RemoteAddress() const override { return remote_; }

 private:
  tcp::socket socket_;
  std::string remote_;
};

class TlsTransport final : public Transport, public std::enable_shared_from_this<TlsTransport> {
 public:
  TlsTransport(tcp::socket socket, boost::asio::ssl::context& context)
      : remote_(remoteOf(socket)), stream_(std::move(socket), context) {}

  boost::asio::awaitable<error_code> WaitReadable() override {
    // After the handshake the TLS layer may already hold decrypted octets, so only
    // the wait for the client's first flight can be done on the socket.
    if (handshaken_) co_return error_code{};
    auto [ec] = co_await stream_.lowest_layer().async_wait(tcp::socket::wait_read,
                                                            as_tuple(use_awaitable));
    co_return ec;
  }

  boost::asio::awaitable<std::pair<error_code, size_t>> ReadSome(std::span<uint8_t> into) override {
    if (!handshaken_) {
      auto [ec] = co_await stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                                   as_tuple(use_awaitable));
      if (ec) co_return std::pair{ec, size_t{0}};
      handshaken_ = true;
    }
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                    as_tuple(use_awaitable));
    // A peer that closes without close_notify ends the stream all the same.
    if (ec == boost::asio::ssl::error::stream_truncated) ec = boost::asio::error::eof;
    co_return std::pair{ec, n};
  }

  boost::asio::awaitable<error_code> Write(std::string_view data) override {
    auto [ec, n] = co_await boost::asio::async_write(
        stream_, boost::asio::buffer(data.data(), data.size()), as_tuple(use_awaitable));
    co_return ec;
  }

  void Close() override {
    auto self = shared_from_this();
    boost::asio::dispatch(stream_.get_executor(), [self] {
      error_code ignored;
      self->stream_.lowest_layer().close(ignored);
    });
  }

  [[nodiscard]] std::string RemoteAddress() const override { return remote_; }

 private:
  std::string remote_;
  boost::asio::ssl::stream<tcp::socket> stream_;
  bool handshaken_ = false;
};

}  // namespace

std::shared_ptr<Transport> NewTcpTransport(tcp::socket socket) {
  return std::make_shared<TcpTransport>(std::move(socket));
}

std::shared_ptr<Transport> NewTlsTransport(tcp::socket socket, boost::asio::ssl::context& context) {
  return std::make_shared<TlsTransport>(std::move(socket), context);
}

}  // namespace ldap
