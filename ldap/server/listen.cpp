// Listening, the accept loop with its back-off, and the quit signal.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ldap/debug.h"
#include "ldap/server/detail/socket_transport.h"
#include "ldap/server/detail/tls_context.h"
#include "ldap/server/detail/workers.h"
#include "ldap/server/server.h"
#include "net/accept.h"
#include "net/listen.h"

namespace ldap {

using boost::asio::use_awaitable;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// A log line for refused connections at most once a second, with the count.
class RefusalLog {
 public:
  void Log(std::string_view why) {
    ++refused_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    Logf("refused {} connection(s): {}", refused_, why);
    refused_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  uint64_t refused_ = 0;
};

// Counts a connection against Limits.MaxConnections while it lives: held by the
// completion handler of its coroutine, which goes when the coroutine has ended.
class AcceptedSlot {
 public:
  explicit AcceptedSlot(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {}
  AcceptedSlot(AcceptedSlot&&) noexcept = default;
  AcceptedSlot& operator=(AcceptedSlot&&) = delete;
  ~AcceptedSlot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<size_t>> count_;
};

}  // namespace

struct Server::Listener {
  explicit Listener(boost::asio::io_context& io)
      : strand(boost::asio::make_strand(io)),
        acceptor(strand),
        accepting(
            acceptor,
            [](const error_code& ec) {
              // Never gives up: typically out of descriptors, and connections will end.
              Logf("Error accepting network connection: {}", ec.message());
              return true;
            },
            [this] { refusals.Log("out of file descriptors"); }) {}

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  RefusalLog refusals;
  net::Acceptor accepting;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain TCP
};


boost::asio::awaitable<Status> Server::ListenAndServe(std::string listen) {
  auto listener = std::make_shared<Listener>(io_);
  if (auto opened = net::Listen(listener->acceptor, listen); !opened)
    co_return unexpected(Error::Plain(opened.error()));
  co_return co_await boost::asio::co_spawn(listener->strand, serve(listener), use_awaitable);
}

boost::asio::awaitable<Status> Server::ListenAndServeTLS(std::string listen, std::string certFile,
                                                         std::string keyFile) {
  auto context = loadKeyPair(certFile, keyFile, TLSMinVersion);
  if (!context) co_return unexpected(context.error());
  auto listener = std::make_shared<Listener>(io_);
  listener->tls = *context;
  if (auto opened = net::Listen(listener->acceptor, listen); !opened)
    co_return unexpected(Error::Plain(opened.error()));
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
  if (OnListening) OnListening();
  while (!quit_.load()) {
    // A worker's context is run by one thread: the connection needs no strand there.
    boost::asio::any_io_executor home =
        workers_ ? boost::asio::any_io_executor(workers_->Next().get_executor())
                 : boost::asio::any_io_executor(boost::asio::make_strand(io_));
    auto accepted = co_await listener->accepting.Accept(home);
    if (quit_.load()) {
      if (accepted) accepted->close(ignored);  // accepted just as serving ends: not served
      break;
    }
    if (!accepted) break;  // the acceptor was closed
    tcp::socket socket = std::move(*accepted);
    if (accepted_->load() >= Limits.MaxConnections) {
      socket.close(ignored);  // at once, so it does not wait in the backlog for nothing
      listener->refusals.Log("connection limit reached");
      continue;
    }
    // Replies are written one message at a time (a search's entries, then its
    // done message): without this, Nagle's algorithm holds the done message back
    // until the client's delayed ACK, some 40 ms per search.
    socket.set_option(tcp::no_delay(true), ignored);
    accepted_->fetch_add(1);
    // The connection's objects are made on the thread that serves it, from that
    // thread's allocator arena. Made here, they would lie among the listener's
    // long-lived allocations and keep those pages mapped after they are freed.
    auto executor = socket.get_executor();
    boost::asio::post(executor, [this, listener, socket = std::move(socket)]() mutable {
      auto home = socket.get_executor();
      std::shared_ptr<Transport> transport = listener->tls
                                                 ? NewTlsTransport(std::move(socket), *listener->tls)
                                                 : NewTcpTransport(std::move(socket));
      boost::asio::co_spawn(home, ServeConnection(std::move(transport)),
                            [slot = AcceptedSlot(accepted_)](std::exception_ptr) {});
    });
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
      listener->accepting.Cancel();
    });
  }
}

}  // namespace ldap
