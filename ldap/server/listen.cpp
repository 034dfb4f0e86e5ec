// Listening, the accept loop with its back-off, and the quit signal.
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ldap/debug.h"
#include "ldap/server/server.h"
#include "ldap/server/detail/socket_transport.h"
#include "ldap/server/detail/workers.h"

namespace ldap {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;
using boost::system::error_code;

struct Server::Listener {
  explicit Listener(boost::asio::io_context& io)
      : strand(boost::asio::make_strand(io)), acceptor(strand), backoff(strand) {}

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  boost::asio::steady_timer backoff;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain TCP
};

namespace {

constexpr auto firstBackoff = std::chrono::milliseconds(5);
constexpr auto maxBackoff = std::chrono::seconds(1);

// "host:port", "[v6]:port" or ":port" (every interface).
Result<tcp::endpoint> resolveListen(boost::asio::io_context& io, const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos)
    return unexpected(Error::Plain("listen tcp " + listen + ": missing port in address"));
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty())
    return unexpected(
        Error::Plain("listen tcp " + listen + ": " + (ec ? ec.message() : "no address")));
  tcp::endpoint chosen = results.begin()->endpoint();
  if (host.empty()) {
    // Every interface: the IPv6 wildcard serves IPv4 too where the system allows.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) chosen = r.endpoint();
    }
  }
  return chosen;
}

Status openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                    const std::string& listen) {
  error_code ec;
  auto fail = [&](const error_code& e) {
    error_code ignored;
    acceptor.close(ignored);
    return unexpected(Error::Plain("listen tcp " + listen + ": " + e.message()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
    acceptor.set_option(boost::asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return fail(ec);
  return Ok{};
}

Result<std::shared_ptr<boost::asio::ssl::context>> loadKeyPair(const std::string& certFile,
                                                               const std::string& keyFile) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  error_code ec;
  context->use_certificate_chain_file(certFile, ec);
  if (ec)
    return unexpected(
        Error::Plain("tls: cannot load certificate " + certFile + ": " + ec.message()));
  context->use_private_key_file(keyFile, boost::asio::ssl::context::pem, ec);
  if (ec) return unexpected(Error::Plain("tls: cannot load key " + keyFile + ": " + ec.message()));
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    return unexpected(Error::Plain("tls: private key does not match the certificate"));
  // Idle connections give their TLS record buffers back.
  SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // A peer that closes without close_notify simply ends the stream.
  SSL_CTX_set_options(context->native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

}  // namespace

boost::asio::awaitable<Status> Server::ListenAndServe(std::string listen) {
  auto endpoint = resolveListen(io_, listen);
  if (!endpoint) co_return unexpected(endpoint.error());
  auto listener = std::make_shared<Listener>(io_);
  if (auto opened = openAcceptor(listener->acceptor, *endpoint, listen); !opened)
    co_return unexpected(opened.error());
  co_return co_await boost::asio::co_spawn(listener->strand, serve(listener), use_awaitable);
}

boost::asio::awaitable<Status> Server::ListenAndServeTLS(std::string listen, std::string certFile,
                                                         std::string keyFile) {
  auto context = loadKeyPair(certFile, keyFile);
  if (!context) co_return unexpected(context.error());
  auto endpoint = resolveListen(io_, listen);
  if (!endpoint) co_return unexpected(endpoint.error());
  auto listener = std::make_shared<Listener>(io_);
  listener->tls = *context;
  if (auto opened = openAcceptor(listener->acceptor, *endpoint, listen); !opened)
    co_return unexpected(opened.error());
  co_return co_await boost::asio::co_spawn(listener->strand, serve(listener), use_awaitable);
}

// Runs on the listener's strand, where Quit() closes the acceptor.
boost::asio::awaitable<Status> Server::serve(std::shared_ptr<Listener> listener) {
  {
    std::lock_guard lock(listenersMutex_);
    listeners_.push_back(listener);
  }
  error_code ignored;
  port_.store(listener->acceptor.local_endpoint(ignored).port());
  auto backoff = std::chrono::milliseconds(0);
  while (!quit_.load()) {
    // A worker's context is run by one thread: the connection needs no strand there.
    boost::asio::any_io_executor home =
        workers_ ? boost::asio::any_io_executor(workers_->Next().get_executor())
                 : boost::asio::any_io_executor(boost::asio::make_strand(io_));
    auto [ec, socket] = co_await listener->acceptor.async_accept(home, as_tuple(use_awaitable));
    if (quit_.load()) {
      socket.close(ignored);  // accepted just as serving ends: not served
      break;
    }
    if (ec) {
      if (!listener->acceptor.is_open()) break;
      // Typically out of file descriptors: wait for connections to end, never give up.
      Logf("Error accepting network connection: {}", ec.message());
      backoff = backoff.count() == 0 ? firstBackoff
                                     : std::min<std::chrono::milliseconds>(backoff * 2, maxBackoff);
      listener->backoff.expires_after(backoff);
      co_await listener->backoff.async_wait(as_tuple(use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    // Replies are written one message at a time (a search's entries, then its
    // done message): without this, Nagle's algorithm holds the done message back
    // until the client's delayed ACK, some 40 ms per search.
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    std::shared_ptr<Transport> transport = listener->tls
                                               ? NewTlsTransport(std::move(socket), *listener->tls)
                                               : NewTcpTransport(std::move(socket));
    boost::asio::co_spawn(executor, ServeConnection(std::move(transport)),
                          [](std::exception_ptr) {});
  }
  listener->acceptor.close(ignored);
  {
    std::lock_guard lock(listenersMutex_);
    std::erase(listeners_, listener);
  }
  co_return Ok{};
}

void Server::Quit() {
  quit_.store(true);
  std::lock_guard lock(listenersMutex_);
  for (const auto& listener : listeners_) {
    boost::asio::post(listener->strand, [listener] {
      error_code ignored;
      listener->acceptor.close(ignored);
      listener->backoff.cancel();
    });
  }
}

Status Server::Run(std::string listen, std::string certFile, std::string keyFile,
                   unsigned threads) {
  std::optional<Status> result;
  auto done = [this, &result](std::exception_ptr e, Status status) {
    result = e ? Status(unexpected(Error::Plain("serving failed"))) : std::move(status);
    io_.stop();
  };
  if (certFile.empty()) {
    boost::asio::co_spawn(io_, ListenAndServe(std::move(listen)), done);
  } else {
    boost::asio::co_spawn(
        io_, ListenAndServeTLS(std::move(listen), std::move(certFile), std::move(keyFile)), done);
  }
  ServeOnWorkers(threads);
  io_.run();
  return result.value_or(Status(unexpected(Error::Plain("serving did not finish"))));
}

}  // namespace ldap
