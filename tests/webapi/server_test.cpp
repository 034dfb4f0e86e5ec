// The web API over real sockets: HTTP and HTTPS, limits, keep-alive, the token,
// and the fatal exits.
#include "webapi/webapi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/statistics/service_maps.h"
#include "stats/stats.h"
#include "tests/support/certs.h"
#include "tests/support/port.h"
#include "tests/support/temp_dir.h"
#include "tests/webapi/http_client.h"
#include "webapi/detail/bindata.h"

// Designated initialisers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veyrun {
namespace {

using namespace std::chrono_literals;

// Short deadlines keep the tests that wait for a time-out down to seconds. Fields not set here
// keep their WebLimits defaults; a test that needs another value changes its copy before it starts
// the server.
WebLimits fastLimits() {
  WebLimits limits;
  limits.HeaderTimeout = 1s;
  limits.ReadTimeout = 1s;
  limits.WriteTimeout = 2s;
  return limits;
}

// RunAPI on a private io_context served by two threads, on a free loopback port.
class apiServer {
 public:
  // RunAPI has to come before the threads: io_context::run() returns at once when there is no
  // work, so a thread started earlier could end before the server had queued its first accept. The
  // settings are taken by value because Listen is overwritten with the chosen port.
  explicit apiServer(APISettings api, WebLimits limits = fastLimits()) {
    port_ = testsupport::FreePort();
    api.Listen = "127.0.0.1:" + std::to_string(port_);
    RunAPI(api, io_, limits);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~apiServer() {
    // Without stop() the joins would hang, since a pending accept or an open connection keeps
    // run() busy. The threads are joined here, before io_ is destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  [[nodiscard]] uint16_t Port() const { return port_; }
  // `tls` changes the scheme alone; whether the server speaks TLS depends on the settings it was
  // started with. `path` has to bring its own leading slash.
  [[nodiscard]] std::string URL(std::string_view path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  uint16_t port_ = 0;
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
};

// A hand-driven client connection, for what curl would not send.
class rawConn {
 public:
  explicit rawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot be
    // used in a constructor. A failed connection is recorded and the test goes on.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~rawConn() { ::close(fd_); }
  void Send(std::string_view data) {
    while (!data.empty()) {
      // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // A server may close before it has read everything, as with an oversized body. That is not a
      // failure here: the tests judge what Read returns.
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the peer closes, `until` has arrived, or the time is up.
  std::string Read(std::chrono::milliseconds timeout, std::string_view until = {}) {
    // The deadline is fixed once, so data that trickles in does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Also keeps a negative value from poll(), which would then wait without limit.
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      // Running out of time leaves closed_ alone, so Closed() tells a silent server from one that
      // hung up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly end (0) and an error such as a reset (-1) both count as closed.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      // The search covers all the text gathered in this call, so a marker split over two recv()
      // calls is still found. Bytes that came in behind the marker are returned too.
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    return got;
  }
  // Only Read notices a close. After a Read that stopped at its marker, false means no more than
  // that the end had not been seen by then.
  [[nodiscard]] bool Closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(WebServer, RoutesMethodsAndContentTypes) {
  apiServer server({});
  const std::string page = Asset("assets/index.html").value();
  // PUT on the unknown /assets/other.js expects 405 and not 404, so the method is judged before
  // the path. The query in /debug/vars?pretty=1 must not change the route.
  const struct {
    const char* method;
    const char* path;
    long status;
    const char* type;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"POST", "/", 405, "text/plain; charset=utf-8"},
      {"HEAD", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/assets/veyrun.js", 200, "application/javascript"},
      {"OPTIONS", "/assets/veyrun.css", 405, "text/plain; charset=utf-8"},
      {"TRACE", "/", 405, "text/plain; charset=utf-8"},
      {"GET", "/assets/index.html", 200, "text/html; charset=utf-8"},
      {"DELETE", "/debug/vars", 405, "text/plain; charset=utf-8"},
      {"GET", "/debug/vars?pretty=1", 200, "application/json; charset=utf-8"},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8"},
      {"PUT", "/assets/other.js", 405, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // A body is set for GET and HEAD as well; it must not change the status or the type.
    auto res = fetch(server.URL(c.path), {.Method = c.method, .Body = "ignored=1"});
    ASSERT_EQ(res.Error, "");
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Headers["content-type"], c.type);
    EXPECT_FALSE(res.Headers["date"].empty());
    if (c.status == 405) {
      EXPECT_EQ(res.Headers["allow"], "GET, HEAD");
    }
    if (std::string_view(c.path) == "/" && c.status == 200) {
      // HEAD must announce the length of the full page while its body stays empty.
      EXPECT_EQ(res.Headers["content-length"], std::to_string(page.size()));
      EXPECT_EQ(res.Body, std::string_view(c.method) == "HEAD" ? "" : page);
    }
  }
  const auto vars = fetch(server.URL("/debug/vars"));
  EXPECT_TRUE(nlohmann::json::accept(vars.Body)) << vars.Body;
}

TEST(WebServer, KeepAliveAndPipelinedRequests) {
  apiServer server({});
  rawConn conn(server.Port());
  // Both requests leave in one write, so the second may already be waiting while the first is
  // being answered.
  conn.Send("GET /debug/vars HTTP/1.1\r\nHost: a\r\n\r\nGET /assets/veyrun.css HTTP/1.1\r\nHost: a\r\n\r\n");
  // "text/css" occurs in the header of the second answer, so the first has arrived by then. The
  // short read after it collects the rest and would notice a close; its 300ms stay below the 1s
  // deadlines of fastLimits.
  std::string got = conn.Read(3s, "text/css");
  got += conn.Read(300ms);
  EXPECT_EQ(count(got, "HTTP/1.1 200 OK"), 2u) << got;
  EXPECT_FALSE(conn.Closed());
  conn.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(count(conn.Read(3s, "</html>"), "HTTP/1.1 200 OK"), 1u);

  rawConn old(server.Port());  // HTTP/1.0 without keep-alive: one answer, then close
  old.Send("GET /debug/vars HTTP/1.0\r\n\r\n");
  // With no marker the read ends when the server closes; 3s is just the upper bound.
  EXPECT_EQ(count(old.Read(3s), "HTTP/1.0 200 OK"), 1u);
  EXPECT_TRUE(old.Closed());
}

TEST(WebServer, RequestBodiesAreDropped) {
  apiServer server({});
  const std::string body(3000, 'x');
  rawConn conn(server.Port());
  // Three requests in a row: a body with a length, a chunked body, and none. If body bytes were
  // left unread, the x's or "hello" would be parsed as the next request line, and the counts of
  // one 405 and two 200 would not come out.
  conn.Send("POST /debug/vars HTTP/1.1\r\nHost: a\r\nContent-Length: 3000\r\n\r\n" + body +
            "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
            "GET /assets/veyrun.js HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string got = conn.Read(3s, "application/javascript");
  EXPECT_EQ(count(got, "HTTP/1.1 405 Method Not Allowed"), 1u) << got;
  EXPECT_EQ(count(got, "HTTP/1.1 200 OK"), 2u) << got;
  EXPECT_FALSE(conn.Closed());

  // A body past the bound is not read to its end: the answer closes the connection.
  rawConn big(server.Port());
  // Only 307200 of the announced 100000000 bytes are sent, so a server that insisted on the whole
  // body would be left waiting.
  big.Send("POST /debug/vars HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\n\r\n" +
           std::string(300 * 1024, 'y'));
  const std::string answer = big.Read(3s);
  EXPECT_EQ(count(answer, "HTTP/1.1 405 Method Not Allowed"), 1u);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(big.Closed());
}

TEST(WebServer, BadRequestsAreAnsweredAndClosed) {
  apiServer server({});
  // The status strings end after the code's space, which leaves the reason phrase open. OPTIONS on
  // a path gets 405 in the routing test, but "OPTIONS *" expects 400: the target is checked before
  // the method.
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"header past the limit", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 "},
      {"bad escape in the path", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since the server closes it after the error.
    rawConn conn(server.Port());
    conn.Send(c.request);
    const std::string got = conn.Read(3s);
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    EXPECT_TRUE(conn.Closed());
  }
}

TEST(WebServer, SlowAndIdleClientsTimeOutWithoutHoldingOthers) {
  WebLimits limits = fastLimits();
  // Longer than the 1500ms allowed for the five fetches below, so the slow request is still
  // pending while they are served.
  limits.HeaderTimeout = 2s;
  apiServer server({}, limits);
  rawConn slow(server.Port());
  slow.Send("GET / HTTP/1.1\r\nHo");
  rawConn idle(server.Port());
  idle.Send("GET /debug/vars HTTP/1.1\r\nHost: a\r\n\r\n");
  // The marker is the last key of the document. Stopping at an earlier one could leave part of the
  // answer for the later read, which expects nothing.
  EXPECT_EQ(count(idle.Read(3s, "proxy_frontend"), "200 OK"), 1u);

  // Served while the slow request is still within its deadline.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(server.URL("/debug/vars")).Status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // An unfinished request is closed without any answer, not even an error status.
  EXPECT_EQ(slow.Read(5s), "");
  EXPECT_TRUE(slow.Closed());
  EXPECT_EQ(idle.Read(5s), "");
  EXPECT_TRUE(idle.Closed());
  // The slow client's 2s began before `start`, earlier by the time the idle exchange took, so the
  // lower bound leaves 500ms of room.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(WebServer, AtTheCapTheOldestConnectionWithoutACompleteRequestMakesRoom) {
  WebLimits limits = fastLimits();
  // idle, slow1 and slow2 fill the three places. The first fetch is the fourth connection and
  // pushes out idle; slow3 then takes the free place, and the second fetch pushes out slow1. slow2
  // must survive both.
  limits.MaxConnections = 3;
  // The slow connections must outlive the test's own waits on a loaded machine:
  // only the cap may close them here.
  limits.HeaderTimeout = 30s;
  limits.ReadTimeout = 30s;
  apiServer server({}, limits);
  // Time for the server to take in each connection: the cap counts accepted ones.
  constexpr auto settle = 300ms;
  // Idle after an answer, and two that never finish their header.
  rawConn idle(server.Port());
  idle.Send("GET /debug/vars HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(count(idle.Read(3s, "proxy_frontend"), "200 OK"), 1u);
  std::this_thread::sleep_for(settle);  // idle waits for its next request before slow1 comes
  rawConn slow1(server.Port());
  slow1.Send("GET / HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(settle);
  rawConn slow2(server.Port());
  slow2.Send("GET / HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(settle);
  // Each request past the cap is served and closes the oldest waiting connection.
  EXPECT_EQ(fetch(server.URL("/debug/vars")).Status, 200);
  // Two seconds are far below the 30s time-outs, so a close seen here comes from the cap.
  EXPECT_EQ(idle.Read(2s), "");
  EXPECT_TRUE(idle.Closed()) << "the oldest waiting connection";
  std::this_thread::sleep_for(settle);  // the closed sessions end
  // slow1 and slow2 hold two places now, so slow3 fits without closing anyone. Were the ended
  // sessions still counted, slow3 could push out slow1 itself and the next fetch would then hit
  // slow2.
  rawConn slow3(server.Port());
  slow3.Send("GET / HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(fetch(server.URL("/debug/vars")).Status, 200);
  EXPECT_EQ(slow1.Read(2s), "");
  EXPECT_TRUE(slow1.Closed());
  // Completes the "Ho" sent earlier to "Host: a" and ends the header.
  slow2.Send("st: a\r\n\r\n");
  EXPECT_EQ(count(slow2.Read(3s, "</html>"), "200 OK"), 1u) << "the newest slow one is still served";
}

TEST(WebServer, AHeaderMustArriveWithinItsTimeout) {
  WebLimits limits = fastLimits();
  // The two time-outs lie far apart so that the elapsed time shows which one closed the
  // connection.
  limits.HeaderTimeout = 300ms;
  limits.ReadTimeout = 5s;
  apiServer server({}, limits);
  rawConn slow(server.Port());
  const auto start = std::chrono::steady_clock::now();
  slow.Send("GET / HTTP/1.1\r\nHo");
  EXPECT_EQ(slow.Read(3s), "");
  EXPECT_TRUE(slow.Closed());
  const auto took = std::chrono::steady_clock::now() - start;
  // The server's clock may start at the accept, a little before `start`, hence 250ms and not the
  // full 300ms.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2500ms) << "the header's time-out, not the body's";
}

TEST(WebServer, HTTPSWithTheConfiguredCertificate) {
  testsupport::TempDir dir;
  const auto certs = testsupport::MakeTestCertificates(dir.Path());
  apiServer server({.Cert = certs.CertFile, .Key = certs.KeyFile, .TLS = true});
  // The client checks the host it dialled against the certificate, so both the address and the
  // name must be covered by it.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto res = fetch(std::string("https://") + host + ":" + std::to_string(server.Port()) + "/debug/vars",
                           {.CAFile = certs.CAFile});
    ASSERT_EQ(res.Error, "");
    EXPECT_EQ(res.Status, 200);
    EXPECT_TRUE(nlohmann::json::accept(res.Body));
  }
  EXPECT_EQ(fetch(server.URL("/assets/veyrun.css", true), {.CAFile = certs.CAFile}).Headers["content-type"],
            "text/css");
  EXPECT_NE(fetch(server.URL("/debug/vars", true)).Error, "");  // an unknown authority fails
  EXPECT_NE(fetch(server.URL("/debug/vars")).Status, 200);      // plain HTTP is not served
  // ReadTimeout is 1s here, so the 4s below are only an upper bound.
  rawConn silent(server.Port());  // never starts its handshake: closed at the read deadline
  EXPECT_EQ(silent.Read(4s), "");
  EXPECT_TRUE(silent.Closed());
}

TEST(WebServer, SecretTokenOverTheWire) {
  apiServer server({.SecretToken = "wall-screen"});
  auto none = fetch(server.URL("/debug/vars"));
  EXPECT_EQ(none.Status, 401);
  EXPECT_EQ(none.Headers["www-authenticate"], "Basic realm=\"veyrun\", charset=\"UTF-8\"");
  // The user name plays no part: "anyone" is refused with a wrong password and let in when the
  // password is the token.
  EXPECT_EQ(fetch(server.URL("/"), {.UserPassword = "anyone:wrong"}).Status, 401);
  EXPECT_EQ(fetch(server.URL("/"), {.UserPassword = "anyone:wall-screen"}).Status, 200);
  EXPECT_EQ(fetch(server.URL("/debug/vars"), {.Headers = {"Authorization: Bearer wall-screen"}}).Status, 200);
  // "wall" is a prefix of the token and must be refused, so the comparison has to cover the whole
  // value.
  EXPECT_EQ(fetch(server.URL("/debug/vars"), {.Headers = {"Authorization: Bearer wall"}}).Status, 401);
}

// Writers count a request and then its success; no document may show more
// successes than requests, and every document must parse.
TEST(WebServer, DocumentStaysConsistentUnderConcurrentWriters) {
  apiServer server({});
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&] {
      while (!done) {
        // The order carries the check below: with the success added first, a document taken
        // between the two calls could show more successes than requests.
        stats_frontend().Add("search_reqs", 1);
        stats_frontend().Add("search_successes", 1);
      }
    });
  int64_t last = 0;
  for (int i = 0; i < 40; ++i) {
    auto res = fetch(server.URL("/debug/vars"));
    ASSERT_TRUE(nlohmann::json::accept(res.Body)) << res.Body;
    const auto f = nlohmann::json::parse(res.Body)["proxy_frontend"];
    // The key is absent until the first Add, hence the default. Its type also sets the type
    // value() returns, so a plain 0 would read the counter as int.
    const int64_t reqs = f.value("search_reqs", int64_t{0});
    EXPECT_LE(f.value("search_successes", int64_t{0}), reqs);
    // Successive documents must never show the counter going back.
    EXPECT_GE(reqs, last);
    last = reqs;
  }
  done = true;
  for (auto& t : writers) t.join();
  // Shows that the writers really ran; with all counters at zero the checks above would hold
  // without testing anything.
  EXPECT_GT(last, 0);
}

TEST(WebServerDeathTest, CannotServeEndsTheProcess) {
  // fork() without re-running the test: the child sees the ports picked here. No
  // other thread runs at this point.
  GTEST_FLAG_SET(death_test_style, "fast");
  testsupport::TempDir dir;
  const auto certs = testsupport::MakeTestCertificates(dir.Path());
  // A port that is taken for the whole test.
  boost::asio::io_context io;
  // The port in addr is left at 0, so the kernel picks a free one at bind(), and getsockname()
  // reads back which. The socket stays open and listening until the end of the test.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busyAddr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The certificate and key cases use a free port, so a failed bind cannot be what ends them.
  const std::string freeAddr = "127.0.0.1:" + std::to_string(testsupport::FreePort());

  const struct {
    const char* name;
    APISettings api;
    std::string logged;
  } cases[] = {
      {"missing certificate", {.Cert = dir.Path() / "none.pem", .Key = certs.KeyFile, .Listen = freeAddr, .TLS = true},
       "Starting HTTPS server on " + freeAddr + ".*Error starting HTTPS server: loading certificate .*none.pem"},
      {"missing key", {.Cert = certs.CertFile, .Key = dir.Path() / "none.key", .Listen = freeAddr, .TLS = true},
       "Error starting HTTPS server: loading key .*none.key"},
      {"key of another certificate", {.Cert = certs.CertFile, .Key = certs.CertFile, .Listen = freeAddr, .TLS = true},
       "Error starting HTTPS server: loading key"},
      {"HTTPS port in use", {.Cert = certs.CertFile, .Key = certs.KeyFile, .Listen = busyAddr, .TLS = true},
       "Error starting HTTPS server: listen tcp " + busyAddr + ": bind: Address already in use"},
      {"HTTP port in use", {.Listen = busyAddr},
       "Starting HTTP server on " + busyAddr + ".*Error starting HTTP server: listen tcp " + busyAddr +
           ": bind: Address already in use"},
      {"no port", {.Listen = "127.0.0.1"},
       "Error starting HTTP server: listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RunAPI runs in a forked child, so its exit(1) leaves this process and `io` untouched for the
    // next case. `logged` is a regular expression searched for in the child's stderr: ".*" spans
    // what lies between two messages, and the dots of an address match any character.
    EXPECT_EXIT(RunAPI(c.api, io), testing::ExitedWithCode(1), c.logged);
  }
  ::close(busy);
}

}  // namespace
}  // namespace veyrun
