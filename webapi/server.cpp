// The HTTP/HTTPS side of the web API: listener, one coroutine per connection,
// request limits. Routing and the handlers live in routes.cpp.
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "logging/logging.h"
#include "webapi/listen_address.h"
#include "webapi/detail/routes.h"
#include "webapi/webapi.h"

namespace veyrun {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

struct apiState {
  ServeMux mux;
  std::string secretToken;
  webLimits limits;
};

using tlsStream = beast::ssl_stream<beast::tcp_stream>;

// Counts a connection for as long as its session lives.
class connectionSlot {
 public:
  explicit connectionSlot(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) { ++*open_; }
  connectionSlot(connectionSlot&&) noexcept = default;  // leaves the source empty
  connectionSlot& operator=(connectionSlot&&) = delete;
  ~connectionSlot() {
    if (open_) --*open_;
  }

 private:
  std::shared_ptr<std::atomic<size_t>> open_;
};

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 40> text{};
  // RFC 9110 5.6.7 IMF-fixdate; the C locale's day and month names are the English ones.
  const size_t n = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text.data(), n);
}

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
  out.prepare_payload();
  if (head) {  // RFC 9110 9.3.2: the GET answer's header, without its content
    const size_t length = out.body().size();
    out.body().clear();
    out.content_length(length);
  }
  return out;
}

webResponse plainError(unsigned status, std::string text) {
  webResponse res;
  res.Status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.Body = std::move(text);
  return res;
}

template <class Stream>
asio::awaitable<void> writeResponse(Stream& stream, const webLimits& limits,
                                    http::response<http::string_body> res, bool& ok) {
  beast::get_lowest_layer(stream).expires_after(limits.WriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, asTuple);
  ok = !ec;
}

// Answers requests in order until the client closes, an error, or a request
// that ends the connection. A deadline covers each whole request.
template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, const apiState& state) {
  const webLimits& limits = state.limits;
  beast::flat_buffer buffer(limits.HeaderLimit + 16 * 1024);
  std::array<char, 4096> scratch{};
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.HeaderLimit));
    parser.body_limit(boost::none);  // bodies are dropped below, with their own bound
    beast::get_lowest_layer(stream).expires_after(limits.ReadTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asTuple);
    if (ec) {
      bool ok = false;
      if (ec == http::error::header_limit)
        co_await writeResponse(stream, limits,
                               toBeast(plainError(431, "431 Request Header Fields Too Large\n"), 11, false, false), ok);
      else if (isParseError(ec))
        co_await writeResponse(stream, limits, toBeast(plainError(400, "400 Bad Request\n"), 11, false, false), ok);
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

    if (beast::iequals(req[http::field::expect], "100-continue")) {
      keepAlive = false;  // no handler reads a body: answer at once and close
    } else {
      size_t drained = 0;
      while (!parser.is_done()) {
        req.body().data = scratch.data();
        req.body().size = scratch.size();
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asTuple);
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
      res = plainError(400, "400 Bad Request\n");
      keepAlive = false;
    } else {
      try {
        res = HandleWebRequest(state.mux, state.secretToken, wreq);
      } catch (const std::exception& e) {
        log.Error("Web: {}", e.what());
        res = plainError(500, "500 Internal Server Error\n");
      }
    }
    bool ok = false;
    co_await writeResponse(stream, limits, toBeast(std::move(res), version, keepAlive, head), ok);
    if (!ok || !keepAlive) co_return;
  }
}

asio::awaitable<void> plainSession(tcp::socket socket, std::shared_ptr<const apiState> state,
                                   connectionSlot) {
  beast::tcp_stream stream(std::move(socket));
  co_await serveRequests(stream, *state);
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> tlsSession(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                 std::shared_ptr<const apiState> state, connectionSlot) {
  tlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(state->limits.ReadTimeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asTuple);
  if (ec) co_return;
  co_await serveRequests(stream, *state);
  beast::get_lowest_layer(stream).expires_after(state->limits.WriteTimeout);
  auto [sec] = co_await stream.async_shutdown(asTuple);
  (void)sec;  // many clients close without close_notify
}

// Accept errors that pass: out of descriptors or memory, or a client that left
// before it was accepted.
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::no_permission || ec == error_code(ENFILE, boost::system::system_category()) ||
         ec == error_code(EPROTO, boost::system::system_category());
}

struct sessionDone {
  void operator()(const std::exception_ptr&) const {}  // a session's failure ends only that session
};

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const apiState> state,
                                 std::shared_ptr<asio::ssl::context> tls) {
  asio::steady_timer backoff(acceptor.get_executor());
  std::chrono::milliseconds delay{5};
  auto open = std::make_shared<std::atomic<size_t>>(0);
  for (;;) {
    // Each connection gets a strand: its socket and deadline timer never run at once.
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, asTuple);
    if (ec) {
      if (!temporaryAcceptError(ec)) {
        if (tls) log.Fatalf("Error starting HTTPS server: accept: {}", ec.message());
        log.Fatalf("Error starting HTTP server: accept: {}", ec.message());
      }
      backoff.expires_after(delay);
      co_await backoff.async_wait(asTuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    if (open->load() >= state->limits.MaxConnections) {
      error_code ignored;
      socket.close(ignored);  // full: the connections already open go on
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // answers are whole: send them at once
    auto executor = socket.get_executor();
    if (tls)
      asio::co_spawn(executor, tlsSession(std::move(socket), tls, state, connectionSlot(open)), sessionDone{});
    else
      asio::co_spawn(executor, plainSession(std::move(socket), state, connectionSlot(open)), sessionDone{});
  }
}

struct acceptLoopDone {
  bool tls;
  void operator()(const std::exception_ptr& failure) const {
    if (!failure) return;
    std::string why = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    if (tls) log.Fatalf("Error starting HTTPS server: {}", why);
    log.Fatalf("Error starting HTTP server: {}", why);
  }
};

std::string loadTLS(const APISettings& api, std::shared_ptr<asio::ssl::context>& tls) {
  tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  error_code ec;
  tls->use_certificate_chain_file(api.Cert, ec);
  if (ec) return "loading certificate " + api.Cert + ": " + ec.message();
  tls->use_private_key_file(api.Key, asio::ssl::context::pem, ec);
  if (ec) return "loading key " + api.Key + ": " + ec.message();
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1)
    return "key " + api.Key + " does not match certificate " + api.Cert;
  return {};
}

std::string bindAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    acceptor.bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return "bind: " + ec.message();
    }
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return ec.message();
  }
  return {};
}

std::string openListener(asio::io_context& io, tcp::acceptor& acceptor, const APISettings& api) {
  auto addr = ParseListen(api.Listen, api.TLS ? "443" : "80");
  if (!addr) return "listen tcp: " + addr.error();
  const std::string shown = api.Listen.empty() ? ":" + addr->Port : api.Listen;
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(addr->Host, addr->Port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return "listen tcp " + shown + ": lookup: " + (ec ? ec.message() : "no address");
  if (addr->Host.empty()) {
    // Every address: IPv6 with IPv4 mapped into it, or IPv4 alone where there is no IPv6.
    const unsigned short port = results.begin()->endpoint().port();
    if (bindAcceptor(acceptor, tcp::endpoint(asio::ip::address_v6::any(), port), true).empty()) return {};
    const std::string why = bindAcceptor(acceptor, tcp::endpoint(asio::ip::address_v4::any(), port), false);
    return why.empty() ? why : "listen tcp " + shown + ": " + why;
  }
  std::string firstFailure;
  for (bool v4 : {true, false})  // IPv4 first, as most clients of "localhost" expect
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4() != v4) continue;
      const std::string why = bindAcceptor(acceptor, entry.endpoint(), false);
      if (why.empty()) return {};
      if (firstFailure.empty()) firstFailure = why;
    }
  return "listen tcp " + shown + ": " + firstFailure;
}

}  // namespace

void RunAPI(const APISettings& api, asio::io_context& io, const webLimits& limits) {
  if (api.TLS)
    log.Notice("Starting HTTPS server on {}", api.Listen);
  else
    log.Notice("Starting HTTP server on {}", api.Listen);

  std::shared_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor(io);
  std::string failure = api.TLS ? loadTLS(api, tls) : std::string();
  if (failure.empty()) failure = openListener(io, acceptor, api);
  if (!failure.empty()) {
    if (api.TLS) log.Fatalf("Error starting HTTPS server: {}", failure);
    log.Fatalf("Error starting HTTP server: {}", failure);
  }
  auto state = std::make_shared<const apiState>(apiState{NewAPIMux(), api.SecretToken, limits});
  asio::co_spawn(io, acceptLoop(std::move(acceptor), std::move(state), std::move(tls)),
                 acceptLoopDone{api.TLS});
}

}  // namespace veyrun
