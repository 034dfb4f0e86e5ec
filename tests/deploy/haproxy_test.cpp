// Two veyrun instances behind HAProxy (mode tcp, HTTP check of /healthz), all on
// 127.0.0.1: binds and searches through HAProxy reach both; one instance stopped
// with SIGTERM costs no operation, and one killed costs none once HAProxy's
// checks have seen it go. As proxies, each in front of a slapd of its own: an
// instance whose upstream is killed or frozen stays up and says so on /healthz,
// and costs no operation once HAProxy's checks have seen it, nor when it is back.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ldap/client/conn.h"
#include "tests/integration/veyrun_process.h"
#include "tests/support/port.h"
#include "tests/support/slapd/slapd.h"
#include "tests/support/unpacked_clients.h"
#include "tests/webapi/http_client.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string baseDN = "dc=example,dc=com";
const std::string aliceDN = "cn=alice,ou=staff,dc=example,dc=com";

// HAProxy checks every 200 ms and takes a server out after two failed checks.
constexpr auto checkInterval = 200ms;
constexpr int checkFall = 2;
// The time HAProxy needs to see a killed server go, with room for a loaded machine.
constexpr auto detectionTime = checkInterval * checkFall + 600ms;

// The listener and the web API of every instance; the [Backend] follows.
std::string listeners(uint16_t ldapPort, uint16_t apiPort) {
  return fmt::format(R"(
[Frontend]
Listen = "127.0.0.1:{}"
TLS = false

[API]
Enabled = true
Listen = "127.0.0.1:{}"
)",
                     ldapPort, apiPort);
}

// A proxy in front of one slapd, whose alice binds as Slapd::AliceDN.
std::string proxyConfig(uint16_t ldapPort, uint16_t apiPort, uint16_t upstreamPort) {
  return listeners(ldapPort, apiPort) + fmt::format(R"(
[Backend]
Datastore = "ldap"
Servers = ["ldap://127.0.0.1:{}"]
ConnectTimeout = 1
OperationTimeout = 1
)",
                                                    upstreamPort);
}

std::string veyrunConfig(uint16_t ldapPort, uint16_t apiPort) {
  // alice's password is "wonderland".
  return listeners(ldapPort, apiPort) + fmt::format(R"(
[Backend]
BaseDN = "{}"

[[Users]]
Name = "alice"
UnixID = 5001
PrimaryGroup = 5501
PassSHA256 = "a71a7c7011f53a1bab3642ec2ce12593f05230ace8de1e3e7645f69efac1443d"

[[Groups]]
Name = "staff"
UnixID = 5501
)",
                                                    baseDN);
}

struct Instance {
  uint16_t LdapPort = testsupport::FreePort();
  uint16_t ApiPort = testsupport::FreePort();
  testsupport::TempDir Dir;
  std::unique_ptr<RunningVeyrun> Process;

  void Start() { Process = std::make_unique<RunningVeyrun>(Dir, veyrunConfig(LdapPort, ApiPort)); }
  void StartProxy(uint16_t upstreamPort) {
    Process = std::make_unique<RunningVeyrun>(Dir, proxyConfig(LdapPort, ApiPort, upstreamPort));
  }
  long Health() const { return fetch(fmt::format("http://127.0.0.1:{}/healthz", ApiPort)).Status; }
  // Started: listening on both ports.
  [[nodiscard]] bool Ready() const {
    return Process->WaitListening() && testsupport::WaitForPort(LdapPort, 10s) &&
           testsupport::WaitForPort(ApiPort, 10s);
  }
  // Binds this instance has answered, from its statistics; -1 when it does not answer.
  int64_t Binds() const {
    httpResult r = fetch(fmt::format("http://127.0.0.1:{}/debug/vars", ApiPort));
    if (r.Status != 200) return -1;
    auto doc = nlohmann::json::parse(r.Body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return -1;
    return doc["proxy_frontend"].value("bind_reqs", int64_t{0});
  }
};

std::string haproxyConfig(uint16_t frontPort, const Instance& a, const Instance& b) {
  // A refused connection is retried on the other server at once (redispatch on
  // every retry), so a server that has closed its listener costs no session.
  // The time-outs also bound every session of the load.
  return fmt::format(R"(
global
  maxconn 256

defaults
  mode tcp
  timeout connect 1s
  timeout client 5s
  timeout server 5s
  timeout check 1s
  retries 3
  option redispatch 1

frontend ldap
  bind 127.0.0.1:{}
  default_backend veyrun

backend veyrun
  balance roundrobin
  option httpchk GET /healthz
  http-check expect status 200
  default-server inter {}ms fall {} rise 2
  server a 127.0.0.1:{} check port {}
  server b 127.0.0.1:{} check port {}
)",
                     frontPort, checkInterval.count(), checkFall, a.LdapPort, a.ApiPort,
                     b.LdapPort, b.ApiPort);
}

// HAProxy in front of two instances.
// HAProxy is the unpacked package's, run from the tree.
struct Front {
  Front(const Instance& a, const Instance& b)
      : Port(testsupport::FreePort()),
        Tree(testsupport::UnpackedClients()),
        Process({Tree + "/usr/sbin/haproxy", "-db", "-f", Dir.Write("haproxy.cfg", haproxyConfig(Port, a, b))},
                testsupport::UnpackedLibraryEnv(Tree)) {}
  // Serving, with both servers up in its view: rise 2 checks each.
  [[nodiscard]] bool Ready() {
    if (!testsupport::WaitForPort(Port, 10s)) return false;
    std::this_thread::sleep_for(checkInterval * 4);
    return true;
  }

  testsupport::TempDir Dir;
  uint16_t Port;
  std::string Tree;
  testsupport::ChildProcess Process;
};

// Sessions of connect, bind, search, unbind through one address, by a few
// clients at once on a thread of their own, until stopped or a cap is reached.
//
// A session whose connection ends before an operation is answered (code 200) is
// lost; like an LDAP client with a pool (nslcd, SSSD), the load then starts it
// again once on a new connection. A stopping server closes idle connections, so
// a loss is how its clients learn to go elsewhere. A session fails when it gets
// a wrong answer, or is lost twice.
class Load {
 public:
  struct Event {
    Clock::time_point At;
    std::string What;
  };

  Load(uint16_t port, int clients, std::string dn = aliceDN, std::string password = "wonderland")
      : addr_(fmt::format("127.0.0.1:{}", port)), dn_(std::move(dn)), password_(std::move(password)) {
    for (int i = 0; i < clients; ++i)
      boost::asio::co_spawn(io_, client(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Load() { Stop(); }

  // Lets the sessions in progress finish, then returns.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t Sessions() const { return sessions_; }
  std::vector<Event> Losses() const {
    std::lock_guard lock(mu_);
    return losses_;
  }
  std::vector<Event> Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  static constexpr int64_t maxSessions = 200'000;

  struct Outcome {
    bool Lost = false;
    std::string Failure;  // empty with success
  };

  boost::asio::awaitable<void> client() {
    while (!stop_ && sessions_ < maxSessions) {
      Outcome outcome = co_await session();
      if (outcome.Lost) {
        note(losses_, outcome.Failure);
        outcome = co_await session();
        if (outcome.Lost) outcome.Failure = "lost twice: " + outcome.Failure;
      }
      ++sessions_;
      if (!outcome.Failure.empty()) note(failures_, outcome.Failure);
    }
  }

  void note(std::vector<Event>& events, std::string what) {
    std::lock_guard lock(mu_);
    events.push_back({Clock::now(), std::move(what)});
  }

  static Outcome failed(std::string_view step, const ldap::Error& err) {
    return {err.ResultCode() == ldap::ResultNetwork, fmt::format("{}: {}", step, err.Text())};
  }

  boost::asio::awaitable<Outcome> session() {
    auto conn = co_await ldap::Conn::Dial("tcp", addr_);
    if (!conn) co_return Outcome{false, "dial: " + conn.error().Text()};
    Outcome outcome;
    auto bound = co_await (*conn)->Bind(dn_, password_);
    if (!bound) {
      outcome = failed("bind", bound.error());
    } else {
      ldap::SearchRequest request;
      request.BaseDN = baseDN;
      request.Scope = 2;
      request.Filter = "(&(objectClass=posixAccount)(uid=alice))";
      auto found = co_await (*conn)->Search(request);
      if (found.Err)
        outcome = failed("search", *found.Err);
      else if (!found.Result || found.Result->Entries.size() != 1)
        outcome.Failure = "search: not exactly one entry";
    }
    // The unbind has no answer to wait for: the session is done either way.
    if (outcome.Failure.empty())
      (void)co_await (*conn)->Unbind();
    else
      co_await (*conn)->Close();
    co_return outcome;
  }

  const std::string addr_;
  const std::string dn_, password_;
  boost::asio::io_context io_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sessions_{0};
  mutable std::mutex mu_;
  std::vector<Event> losses_;
  std::vector<Event> failures_;
  std::thread thread_;
};

// True once `instance` has answered at least `binds` binds, polling until the deadline.
bool waitForBinds(const Instance& instance, int64_t binds, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    if (instance.Binds() >= binds) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string describe(const std::vector<Load::Event>& failures, Clock::time_point since) {
  std::string out;
  for (size_t i = 0; i < failures.size() && i < 5; ++i)
    out += fmt::format("\n  +{} ms: {}",
                       std::chrono::duration_cast<std::chrono::milliseconds>(failures[i].At - since).count(),
                       failures[i].What);
  return out;
}

std::vector<Load::Event> since(const std::vector<Load::Event>& events, Clock::time_point from) {
  std::vector<Load::Event> out;
  for (const auto& e : events)
    if (e.At > from) out.push_back(e);
  return out;
}

int64_t millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TEST(HAProxyScaleOut, LoadSpreadsAndSurvivesAStopAndAKill) {
  Instance a, b;
  a.Start();
  b.Start();
  ASSERT_TRUE(a.Ready()) << a.Process->Process().Stderr();
  ASSERT_TRUE(b.Ready()) << b.Process->Process().Stderr();
  Front front(a, b);
  ASSERT_TRUE(front.Ready()) << front.Process.Stderr();

  const auto start = Clock::now();
  Load load(front.Port, 4);

  // Round robin spreads the sessions over both instances.
  EXPECT_TRUE(waitForBinds(a, 50, 20s)) << "a answered " << a.Binds() << " binds";
  EXPECT_TRUE(waitForBinds(b, 50, 20s)) << "b answered " << b.Binds() << " binds";

  // SIGTERM: a closes its listener, answers what is in flight and closes its
  // connections; HAProxy sends new sessions to b. Not one session may fail.
  ASSERT_EQ(::kill(a.Process->Process().Pid(), SIGTERM), 0);
  EXPECT_EQ(a.Process->Process().Wait(15s), std::optional<int>(0)) << a.Process->Process().Stderr();
  const int64_t afterStop = load.Sessions();
  std::this_thread::sleep_for(1s);
  EXPECT_GT(load.Sessions(), afterStop) << "the load stalled after the stop";
  const auto stopFailures = load.Failures();
  const size_t stopLosses = load.Losses().size();
  EXPECT_TRUE(stopFailures.empty()) << stopFailures.size() << " sessions failed around the stop:"
                                    << describe(stopFailures, start);

  // a comes back and takes its share again.
  a.Start();
  ASSERT_TRUE(a.Process->WaitListening()) << a.Process->Process().Stderr();
  EXPECT_TRUE(waitForBinds(a, 50, 20s)) << "a answered " << a.Binds() << " binds after its restart";

  // SIGKILL: sessions in flight on b are lost, and so may new ones be until
  // HAProxy's checks have taken b out; after that, none is lost or fails.
  const auto killedAt = Clock::now();
  ASSERT_EQ(::kill(b.Process->Process().Pid(), SIGKILL), 0);
  EXPECT_EQ(b.Process->Process().Wait(10s), std::optional<int>(128 + SIGKILL));
  const int64_t afterKill = load.Sessions();
  std::this_thread::sleep_for(detectionTime + 1s);
  EXPECT_GT(load.Sessions(), afterKill + 50) << "the load stalled after the kill";
  load.Stop();

  const auto killLosses = since(load.Losses(), killedAt);
  const auto killFailures = since(load.Failures(), killedAt);
  const auto late = since(killLosses, killedAt + detectionTime);
  const auto lateFailures = since(killFailures, killedAt + detectionTime);
  const int64_t detectionMs = millisecondsBetween(killedAt, killedAt + detectionTime);
  EXPECT_TRUE(late.empty()) << late.size() << " sessions lost later than " << detectionMs
                            << " ms after the kill:" << describe(late, killedAt);
  EXPECT_TRUE(lateFailures.empty()) << lateFailures.size() << " sessions failed later than "
                                    << detectionMs << " ms after the kill:"
                                    << describe(lateFailures, killedAt);
  std::cout << fmt::format(
      "sessions {}; at the stop: {} lost and started again, {} failed; "
      "at the kill: {} lost, {} failed (last loss after {} ms)\n",
      load.Sessions(), stopLosses, stopFailures.size(), killLosses.size(), killFailures.size(),
      killLosses.empty() ? 0 : millisecondsBetween(killedAt, killLosses.back().At));
}

}  // namespace
}  // namespace veyrun::integration

namespace veyrun::integration {
namespace {

// True once `instance`'s /healthz answers `status`, polling until the deadline.
bool waitForHealth(const Instance& instance, long status, std::chrono::milliseconds timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if (instance.Health() == status) return true;
  return false;
}

TEST(HAProxyScaleOut, ProxyWhoseUpstreamGoesIsTakenOutAndComesBack) {
  testsupport::Slapd upstreamA, upstreamB;
  Instance a, b;
  a.StartProxy(upstreamA.Port());
  b.StartProxy(upstreamB.Port());
  ASSERT_TRUE(a.Ready()) << a.Process->Process().Stderr();
  ASSERT_TRUE(b.Ready()) << b.Process->Process().Stderr();
  Front front(a, b);
  ASSERT_TRUE(front.Ready()) << front.Process.Stderr();

  Load load(front.Port, 4, std::string(testsupport::Slapd::AliceDN),
            std::string(testsupport::Slapd::AlicePassword));
  EXPECT_TRUE(waitForBinds(a, 50, 20s)) << "a answered " << a.Binds() << " binds";
  EXPECT_TRUE(waitForBinds(b, 50, 20s)) << "b answered " << b.Binds() << " binds";

  struct Fault {
    const char* name;
    std::function<void()> down, back;
  };
  // A frozen upstream is seen only once an operation or a measurement times
  // out (OperationTimeout, then ConnectTimeout): 1 s each here.
  const Fault faults[] = {
      {"killed", [&] { upstreamA.Kill(); }, [&] { upstreamA.Restart(); }},
      {"frozen", [&] { upstreamA.Freeze(); }, [&] { upstreamA.Thaw(); }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const auto downAt = Clock::now();
    f.down();
    ASSERT_TRUE(waitForHealth(a, 503, 10s));
    const auto seenAt = Clock::now();
    std::this_thread::sleep_for(detectionTime + 2s);
    const int64_t during = load.Sessions();
    std::this_thread::sleep_for(1s);
    EXPECT_GT(load.Sessions(), during + 50) << "the load stalled while a's upstream was down";
    // A session begun before a said so may still wait out OperationTimeout.
    const auto late = since(load.Failures(), seenAt + detectionTime + 1s);
    EXPECT_TRUE(late.empty()) << late.size() << " sessions failed after HAProxy saw a's /healthz:"
                              << describe(late, downAt);
    EXPECT_FALSE(a.Process->Process().Wait(0ms)) << "a ended: " << a.Process->Process().Stderr();

    const int64_t binds = a.Binds();
    const auto backAt = Clock::now();
    f.back();
    ASSERT_TRUE(waitForHealth(a, 200, 20s)) << a.Process->Process().Stderr();
    EXPECT_TRUE(waitForBinds(a, binds + 50, 20s)) << "a took no share after its upstream came back";
    const auto afterBack = since(load.Failures(), backAt);
    EXPECT_TRUE(afterBack.empty()) << afterBack.size() << " sessions failed once a's upstream was back:"
                                   << describe(afterBack, backAt);
    std::cout << fmt::format("{}: a said 503 after {} ms; {} sessions failed in all so far\n", f.name,
                             millisecondsBetween(downAt, seenAt), load.Failures().size());
  }
  load.Stop();
}

}  // namespace
}  // namespace veyrun::integration
