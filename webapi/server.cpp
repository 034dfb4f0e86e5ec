// The HTTP/HTTPS side of the web API: listener, one coroutine per connection,
// request limits. Routing and the handlers live in routes.cpp.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/ascii.h"
#include "logging/logging.h"
#include "net/accept.h"
#include "net/listen.h"
#include "net/tls_policy.h"
#include "webapi/detail/routes.h"
#include "webapi/webapi.h"
#include "net/use_tuple.h"

namespace veyrun {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct apiState {
  ServeMux mux;
  std::string secretToken;
  OpenPaths open;
  WebLimits limits;
};

using tlsStream = beast::ssl_stream<beast::tcp_stream>;

// Counts a connection for as long as its session lives.
class connectionSlot {
 public:
  // Counts on construction. Moving the slot into a session's coroutine does not count again, and
  // because the source is left empty, the count falls exactly once, when the last holder is
  // destroyed.
  explicit connectionSlot(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) { ++*open_; }
  connectionSlot(connectionSlot&&) noexcept = default;  // leaves the source empty
  connectionSlot& operator=(connectionSlot&&) = delete;
  ~connectionSlot() {
    if (open_) --*open_;
  }

 private:
  std::shared_ptr<std::atomic<size_t>> open_;
};

// Connections that have not yet sent a complete request, oldest first: at the
// connection cap the oldest of them is closed to make room.
class waitingConnections {
 public:
  // socket is touched only on executor, the session's strand.
  struct member {
    // The strand on which the socket may be closed.
    asio::any_io_executor executor;
    // Set to null by waitingMark when the session ends; a close posted earlier may still run after
    // that.
    tcp::socket* socket;
  };

  void Add(const std::shared_ptr<member>& m) {
    std::lock_guard lock(mutex_);
    // Adding twice keeps the first place in the queue. A TLS session relies on this: it starts
    // waiting at the handshake and is marked again for its first request without losing its age.
    if (std::find(list_.begin(), list_.end(), m) == list_.end()) list_.push_back(m);
  }
  void Remove(const std::shared_ptr<member>& m) {
    std::lock_guard lock(mutex_);
    std::erase(list_, m);
  }
  // Closes the oldest waiting connection; false when none is waiting.
  bool CloseOldest() {
    std::shared_ptr<member> oldest;
    {
      std::lock_guard lock(mutex_);
      if (list_.empty()) return false;
      oldest = list_.front();
      // Taken off the list under the lock, so two calls cannot choose the same connection.
      list_.pop_front();
    }
    // The socket belongs to another session, so the close runs on that session's strand. The
    // captured shared_ptr keeps the member alive until then, and a null socket means that the
    // session has already ended.
    asio::post(oldest->executor, [oldest] {
      error_code ignored;
      if (oldest->socket) oldest->socket->close(ignored);
    });
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<member>> list_;
};

// A session's place in the waiting list; it leaves the list, and the list
// forgets its socket, when the session ends (on the session's strand).
class waitingMark {
 public:
  waitingMark(std::shared_ptr<waitingConnections> list, tcp::socket& socket)
      : list_(std::move(list)),
        me_(std::make_shared<waitingConnections::member>(
            waitingConnections::member{socket.get_executor(), &socket})) {}
  // Must run before the stream that owns the socket is destroyed; the sessions ensure this by
  // declaring the mark after the stream.
  ~waitingMark() {
    list_->Remove(me_);
    me_->socket = nullptr;
  }
  waitingMark(const waitingMark&) = delete;
  waitingMark& operator=(const waitingMark&) = delete;

  // Leaving and re-entering puts a connection at the back of the queue, so a kept-alive connection
  // ages from its latest request.
  void Waiting(bool waiting) { waiting ? list_->Add(me_) : list_->Remove(me_); }

 private:
  std::shared_ptr<waitingConnections> list_;
  std::shared_ptr<waitingConnections::member> me_;
};

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  // gmtime_r fills a local structure, so sessions on different threads do not share a result
  // buffer.
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 40> text{};
  // RFC 9110 5.6.7 IMF-fixdate; the C locale's day and month names are the English ones.
  const size_t n = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text.data(), n);
}

// True for errors of the HTTP parser itself, which deserve a 400. The two exclusions mean that the
// client closed the connection, between requests or in the middle of one, and timeouts and socket
// errors belong to other categories; none of these gets an answer.
bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

http::response<http::string_body> toBeast(webResponse res, unsigned version, bool keepAlive,
                                          bool head) {
  http::response<http::string_body> out{static_cast<http::status>(res.Status), version};
  for (auto& [name, value] : res.Headers) out.set(name, value);
  out.set(http::field::date, httpDate());
  out.keep_alive(keepAlive);
  out.body() = std::move(res.Body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  out.prepare_payload();
  if (head) {  // RFC 9110 9.3.2: the GET answer's header, without its content
    // The length is taken before the body is cleared, so a HEAD answer to a 19-byte page still
    // reports 19.
    const size_t length = out.body().size();
    out.body().clear();
    out.content_length(length);
  }
  return out;
}

template <class Stream>
asio::awaitable<void> writeResponse(Stream& stream, const WebLimits& limits,
                                    http::response<http::string_body> res, bool& ok) {
  beast::get_lowest_layer(stream).expires_after(limits.WriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, net::useTuple);
  ok = !ec;
}

// Answers requests in order until the client closes, an error, or a request
// that ends the connection. Deadlines cover each request's header, then its body.
template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, const apiState& state, waitingMark& mark) {
  const WebLimits& limits = state.limits;
  beast::flat_buffer buffer(limits.HeaderLimit + 16 * 1024);
  std::array<char, 4096> scratch{};
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.HeaderLimit));
    parser.body_limit(boost::none);  // bodies are dropped below, with their own bound
    beast::get_lowest_layer(stream).expires_after(limits.HeaderTimeout);
    mark.Waiting(true);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, net::useTuple);
    mark.Waiting(false);
    beast::get_lowest_layer(stream).expires_after(limits.ReadTimeout);
    if (ec) {
      bool ok = false;
      if (ec == http::error::header_limit)
        co_await writeResponse(stream, limits,
                               toBeast(PlainText(431, "431 Request Header Fields Too Large\n"), 11, false, false), ok);
      else if (isParseError(ec))
        co_await writeResponse(stream, limits, toBeast(PlainText(400, "400 Bad Request\n"), 11, false, false), ok);
      co_return;
    }

    auto& req = parser.get();
    webRequest wreq;
    wreq.Method = std::string(req.method_string());
    wreq.Authorization = std::string(req[http::field::authorization]);
    const bool pathOK = RequestPath(req.target(), wreq.Path);
    const unsigned version = req.version();
    const bool head = req.method() == http::verb::head;
    bool keepAlive = req.keep_alive();

    if (base::EqualFoldASCII(req[http::field::expect], "100-continue")) {
      keepAlive = false;  // no handler reads a body: answer at once and close
    } else {
      size_t drained = 0;
      while (!parser.is_done()) {
        req.body().data = scratch.data();
        req.body().size = scratch.size();
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, net::useTuple);
        if (bec == http::error::need_buffer) bec = {};
        if (bec) co_return;
        drained += scratch.size() - req.body().size;
        if (drained > limits.BodyDrainLimit) {
          keepAlive = false;
          break;
        }
      }
    }

    webResponse res;
    if (!pathOK) {
      res = PlainText(400, "400 Bad Request\n");
      keepAlive = false;
    } else {
      try {
        res = HandleWebRequest(state.mux, state.secretToken, wreq, state.open);
      } catch (const std::exception& e) {
        log.Error("Web: {}", e.what());
        res = PlainText(500, "500 Internal Server Error\n");
      }
    }
    bool ok = false;
    co_await writeResponse(stream, limits, toBeast(std::move(res), version, keepAlive, head), ok);
    if (!ok || !keepAlive) co_return;
  }
}

// The unnamed connectionSlot is held in the coroutine's frame, so the connection is counted until
// the session is over.
asio::awaitable<void> plainSession(tcp::socket socket, std::shared_ptr<const apiState> state,
                                   std::shared_ptr<waitingConnections> waiting, connectionSlot) {
  beast::tcp_stream stream(std::move(socket));
  waitingMark mark(std::move(waiting), stream.socket());
  co_await serveRequests(stream, *state, mark);
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> tlsSession(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                 std::shared_ptr<const apiState> state,
                                 std::shared_ptr<waitingConnections> waiting, connectionSlot) {
  tlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
  waitingMark mark(std::move(waiting), beast::get_lowest_layer(stream).socket());
  beast::get_lowest_layer(stream).expires_after(state->limits.HeaderTimeout);
  mark.Waiting(true);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, net::useTuple);
  if (ec) co_return;
  co_await serveRequests(stream, *state, mark);
  beast::get_lowest_layer(stream).expires_after(state->limits.WriteTimeout);
  auto [sec] = co_await stream.async_shutdown(net::useTuple);
  (void)sec;  // many clients close without close_notify
}

// A certificate, key, listening or accept failure ends the process here; the flag only selects the
// wording.
[[noreturn]] void failToStart(bool tls, const std::string& why) {
  if (tls) log.Fatalf("Error starting HTTPS server: {}", why);
  log.Fatalf("Error starting HTTP server: {}", why);
}

struct sessionDone {
  void operator()(const std::exception_ptr&) const {}  // a session's failure ends only that session
};

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const apiState> state,
                                 std::shared_ptr<asio::ssl::context> tls) {
  // Errors that TemporaryAcceptError recognises are reported back as true; any other ends the
  // process.
  net::Acceptor accepting(acceptor, [&tls](const error_code& ec) {
    if (net::TemporaryAcceptError(ec)) return true;
    failToStart(tls != nullptr, "accept: " + ec.message());
  });
  auto open = std::make_shared<std::atomic<size_t>>(0);
  auto waiting = std::make_shared<waitingConnections>();
  for (;;) {
    // Each connection gets a strand: its socket and deadline timer never run at once.
    auto accepted = co_await accepting.Accept(asio::make_strand(acceptor.get_executor()));
    if (!accepted) co_return;  // the acceptor was closed
    tcp::socket socket = std::move(*accepted);
    // With a limit of 100 and 100 open, the oldest waiting connection is told to close and the new
    // one is taken. That close happens later on its own strand, so the count can pass the limit
    // for a moment.
    if (open->load() >= state->limits.MaxConnections && !waiting->CloseOldest()) {
      error_code ignored;
      socket.close(ignored);  // every connection is busy: they go on
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // answers are whole: send them at once
    auto executor = socket.get_executor();
    if (tls)
      asio::co_spawn(executor, tlsSession(std::move(socket), tls, state, waiting, connectionSlot(open)), sessionDone{});
    else
      asio::co_spawn(executor, plainSession(std::move(socket), state, waiting, connectionSlot(open)), sessionDone{});
  }
}

struct acceptLoopDone {
  bool tls;
  void operator()(const std::exception_ptr& failure) const {
    // No exception means that the loop returned because the acceptor was closed, which is a normal
    // end.
    if (!failure) return;
    std::string why = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    failToStart(tls, why);
  }
};

base::Expected<std::shared_ptr<asio::ssl::context>, std::string> loadTLS(const APISettings& api) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  error_code ec;
  tls->use_certificate_chain_file(api.Cert, ec);
  if (ec) return base::unexpected("loading certificate " + api.Cert + ": " + ec.message());
  tls->use_private_key_file(api.Key, asio::ssl::context::pem, ec);
  if (ec) return base::unexpected("loading key " + api.Key + ": " + ec.message());
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1)
    return base::unexpected("key " + api.Key + " does not match certificate " + api.Cert);
  if (!net::ApplyServerTLSPolicy(tls->native_handle(), api.TLSMinVersion))
    return base::unexpected(std::string("no cipher suite of the TLS policy is available"));
  return tls;
}

}  // namespace

std::optional<std::string> CheckTLSFiles(const APISettings& api) {
  if (!api.TLS) return std::nullopt;
  auto loaded = loadTLS(api);
  if (!loaded) return loaded.error();
  return std::nullopt;
}

void RunAPI(const APISettings& api, asio::io_context& io, const WebLimits& limits,
            HealthCheck healthy) {
  if (api.TLS)
    log.Notice("Starting HTTPS server on {}", api.Listen);
  else
    log.Notice("Starting HTTP server on {}", api.Listen);

  std::shared_ptr<asio::ssl::context> tls;
  if (api.TLS) {
    auto loaded = loadTLS(api);
    if (!loaded) failToStart(true, loaded.error());
    tls = std::move(*loaded);
  }
  tcp::acceptor acceptor(io);
  // Every address on the scheme's port when no address is set.
  const std::string listen = api.Listen.empty() ? (api.TLS ? ":443" : ":80") : api.Listen;
  if (auto opened = net::Listen(acceptor, listen); !opened) failToStart(api.TLS, opened.error());
  auto state = std::make_shared<const apiState>(
      apiState{NewAPIMux(std::move(healthy)), api.SecretToken,
               {.Health = api.HealthCheckOpen, .Metrics = api.MetricsOpen}, limits});
  asio::co_spawn(io, acceptLoop(std::move(acceptor), std::move(state), std::move(tls)),
                 acceptLoopDone{api.TLS});
}

}  // namespace veyrun
