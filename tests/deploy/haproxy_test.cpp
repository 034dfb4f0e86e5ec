// Two veyrun instances behind HAProxy (mode tcp, HTTP check of /healthz), all on
// 127.0.0.1: binds and searches through HAProxy reach both; one instance stopped
// with SIGTERM costs no operation, and one killed costs none once HAProxy's
// checks have seen it go.
#include <signal.h>

#include <atomic>
#include <chrono>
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

std::string veyrunConfig(uint16_t ldapPort, uint16_t apiPort) {
  // alice's password is "wonderland".
  return fmt::format(R"(
[Frontend]
Listen = "127.0.0.1:{}"
TLS = false

[API]
Enabled = true
Listen = "127.0.0.1:{}"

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
                     ldapPort, apiPort, baseDN);
}

struct Instance {
  uint16_t LdapPort = testsupport::FreePort();
  uint16_t ApiPort = testsupport::FreePort();
  testsupport::TempDir Dir;
  std::unique_ptr<RunningVeyrun> Process;

  void Start() { Process = std::make_unique<RunningVeyrun>(Dir, veyrunConfig(LdapPort, ApiPort)); }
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

// Sessions of connect, bind, search, unbind through one address, by a few
// clients at once on a thread of their own, until stopped or a cap is reached.
class Load {
 public:
  struct Failure {
    Clock::time_point At;
    std::string What;
  };

  Load(uint16_t port, int clients) : addr_(fmt::format("127.0.0.1:{}", port)) {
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
  std::vector<Failure> Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  static constexpr int64_t maxSessions = 200'000;

  boost::asio::awaitable<void> client() {
    while (!stop_ && sessions_ < maxSessions) {
      std::string failure = co_await session();
      ++sessions_;
      if (!failure.empty()) {
        std::lock_guard lock(mu_);
        failures_.push_back({Clock::now(), std::move(failure)});
      }
    }
  }

  // Empty on success, else what went wrong.
  boost::asio::awaitable<std::string> session() {
    auto conn = co_await ldap::Conn::Dial("tcp", addr_);
    if (!conn) co_return "dial: " + conn.error().Text();
    std::string failure;
    auto bound = co_await (*conn)->Bind(aliceDN, "wonderland");
    if (!bound) {
      failure = "bind: " + bound.error().Text();
    } else {
      ldap::SearchRequest request;
      request.BaseDN = baseDN;
      request.Scope = 2;
      request.Filter = "(&(objectClass=posixAccount)(uid=alice))";
      auto found = co_await (*conn)->Search(request);
      if (found.Err)
        failure = "search: " + found.Err->Text();
      else if (!found.Result || found.Result->Entries.size() != 1)
        failure = "search: not exactly one entry";
    }
    if (failure.empty()) {
      auto unbound = co_await (*conn)->Unbind();
      if (!unbound) failure = "unbind: " + unbound.error().Text();
    } else {
      co_await (*conn)->Close();
    }
    co_return failure;
  }

  const std::string addr_;
  boost::asio::io_context io_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sessions_{0};
  mutable std::mutex mu_;
  std::vector<Failure> failures_;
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

std::string describe(const std::vector<Load::Failure>& failures, Clock::time_point since) {
  std::string out;
  for (size_t i = 0; i < failures.size() && i < 5; ++i)
    out += fmt::format("\n  +{} ms: {}",
                       std::chrono::duration_cast<std::chrono::milliseconds>(failures[i].At - since).count(),
                       failures[i].What);
  return out;
}

TEST(HAProxyScaleOut, LoadSpreadsAndSurvivesAStopAndAKill) {
  Instance a, b;
  a.Start();
  b.Start();
  ASSERT_TRUE(a.Process->WaitListening()) << a.Process->Process().Stderr();
  ASSERT_TRUE(b.Process->WaitListening()) << b.Process->Process().Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(a.LdapPort, 10s));
  ASSERT_TRUE(testsupport::WaitForPort(b.LdapPort, 10s));

  testsupport::TempDir haproxyDir;
  const uint16_t frontPort = testsupport::FreePort();
  const std::string cfg = haproxyDir.Write("haproxy.cfg", haproxyConfig(frontPort, a, b));
  testsupport::ChildProcess haproxy({"haproxy", "-db", "-f", cfg});
  ASSERT_TRUE(testsupport::WaitForPort(frontPort, 10s)) << haproxy.Stderr();
  // Both servers up in HAProxy's view before any load: rise 2 checks each.
  std::this_thread::sleep_for(checkInterval * 4);

  const auto start = Clock::now();
  Load load(frontPort, 4);

  // Round robin spreads the sessions over both instances.
  EXPECT_TRUE(waitForBinds(a, 50, 20s)) << "a answered " << a.Binds() << " binds";
  EXPECT_TRUE(waitForBinds(b, 50, 20s)) << "b answered " << b.Binds() << " binds";

  // SIGTERM: a closes its listener and finishes what is in flight; HAProxy sends
  // new sessions to b. Not one session may fail.
  ASSERT_EQ(::kill(a.Process->Process().Pid(), SIGTERM), 0);
  EXPECT_EQ(a.Process->Process().Wait(15s), std::optional<int>(0)) << a.Process->Process().Stderr();
  const int64_t afterStop = load.Sessions();
  std::this_thread::sleep_for(1s);
  EXPECT_GT(load.Sessions(), afterStop) << "the load stalled after the stop";
  auto failures = load.Failures();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed sessions around the SIGTERM stop:"
                                << describe(failures, start);

  // a comes back and takes its share again.
  a.Start();
  ASSERT_TRUE(a.Process->WaitListening()) << a.Process->Process().Stderr();
  EXPECT_TRUE(waitForBinds(a, 50, 20s)) << "a answered " << a.Binds() << " binds after its restart";

  // SIGKILL: sessions in flight on b fail, and so may new ones until HAProxy's
  // checks have taken b out; after that, none.
  const size_t failuresBeforeKill = load.Failures().size();
  const auto killedAt = Clock::now();
  ASSERT_EQ(::kill(b.Process->Process().Pid(), SIGKILL), 0);
  EXPECT_EQ(b.Process->Process().Wait(10s), std::optional<int>(128 + SIGKILL));
  const int64_t afterKill = load.Sessions();
  std::this_thread::sleep_for(detectionTime + 1s);
  EXPECT_GT(load.Sessions(), afterKill + 50) << "the load stalled after the kill";
  load.Stop();

  failures = load.Failures();
  std::vector<Load::Failure> late;
  for (size_t i = failuresBeforeKill; i < failures.size(); ++i)
    if (failures[i].At > killedAt + detectionTime) late.push_back(failures[i]);
  EXPECT_TRUE(late.empty()) << late.size() << " sessions failed later than "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(detectionTime).count()
                            << " ms after the kill:" << describe(late, killedAt);
  std::cout << fmt::format("sessions {}, failed right after the kill {}\n", load.Sessions(),
                           failures.size() - failuresBeforeKill - late.size());
}

}  // namespace
}  // namespace veyrun::integration
