// The proxy backend against real slapd instances, with a relay of our own
// where the network has to be slow, silent or cut.
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/run_blocking.h"
#include "ldap/ldap.h"
#include "service/proxy/ldap_handler.h"
#include "service/statistics/service_maps.h"
#include "tests/support/port.h"
#include "tests/support/slapd/slapd.h"
#include "tests/support/tcp_relay.h"

namespace veyrun {
namespace {

using namespace std::chrono_literals;
using testsupport::RelayMode;
using testsupport::Slapd;
using testsupport::TcpRelay;

// The handler's view of a frontend client. Close() only sets a flag, which lets a test see that
// the handler closed the connection and lets the fixture skip it when cleaning up.
class fakeConn final : public ldap::ServerConn {
 public:
  explicit fakeConn(uint64_t id) : id_(id) {}
  [[nodiscard]] uint64_t ID() const override { return id_; }
  [[nodiscard]] std::string RemoteAddress() const override {
    return fmt::format("127.0.0.1:{}", 40000 + id_);
  }
  [[nodiscard]] std::string LocalAddress() const override { return "127.0.0.1:3893"; }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  uint64_t id_;
};

std::string url(std::string_view scheme, uint16_t port) {
  return fmt::format("{}://127.0.0.1:{}", scheme, port);
}

// With no attributes given, the request asks for all user attributes, as LDAP defines it. That
// makes the entry larger, which SearchLimits depends on.
ldap::SearchRequest peopleSearch(std::string filter, std::vector<std::string> attributes = {}) {
  ldap::SearchRequest r;
  r.BaseDN = "ou=people,dc=example,dc=com";
  r.Scope = ldap::ScopeWholeSubtree;
  r.Filter = std::move(filter);
  r.Attributes = std::move(attributes);
  return r;
}

// A worker context for the frontend connections and a main context for the
// monitor, each on a thread of its own, as in the service.
class ProxyTest : public testing::Test {
 protected:
  // The threads start in the body, when every member is already constructed, so run() finds the
  // work guards in place and does not return for lack of work.
  ProxyTest() {
    cfg.Backend.Datastore = "ldap";
    cfg.Backend.ConnectTimeout = 2s;
    cfg.Backend.OperationTimeout = 5s;
    mainThread = std::thread([this] { mainIO.run(); });
    workerThread = std::thread([this] { workerIO.run(); });
  }
  // The order matters. Closing a connection needs a live handler and a running worker context, so
  // that comes first. Then the monitor stops and the handler goes, and only after that do the
  // guards let both run() calls return. Joining before the guards are reset would wait forever.
  ~ProxyTest() override {
    for (auto& c : conns)
      if (!c->closed) close(*c);
    if (handler) handler->StopMonitor();
    handler.reset();
    mainGuard.reset();
    workerGuard.reset();
    mainThread.join();
    workerThread.join();
  }

  // Tests read the health and the server statuses as soon as this returns, so they depend on the
  // first measurement being finished by then. A null handler, returned as false, means the start
  // failed. Calling it again replaces the handler, so a test that starts more than once stops the
  // old monitor first.
  bool start(std::vector<std::string> urls) {
    cfg.Backend.Servers = std::move(urls);
    // Fatal messages are collected instead of ending the process. The lock is there because the
    // callback need not run on the test's thread.
    handler = ldapHandler::newLdapHandler(cfg, mainIO, [this](const std::string& text) {
      std::lock_guard lock(fatalMutex);
      fatals.push_back(text);
    });
    return handler != nullptr;
  }
  // IDs count from 1, as the size is read before the new element is added. The reference stays
  // valid while the vector grows, because the vector moves only the owning pointers.
  fakeConn& conn() { return *conns.emplace_back(std::make_unique<fakeConn>(conns.size() + 1)); }
  // The operation runs on the worker's executor while the test thread waits for it, so the
  // operations of one test follow each other strictly.
  uint64_t bind(fakeConn& c, std::string_view dn, std::string_view password) {
    return testsupport::RunBlocking(workerIO.get_executor(),
                             handler->Bind(std::string(dn), std::string(password), c))
        .ResultCode;
  }
  // boundDN: the frontend's view of the connection, non-empty once a bind succeeded.
  ldap::SearchOutcome search(fakeConn& c, ldap::SearchRequest r, std::string boundDN = "") {
    return testsupport::RunBlocking(workerIO.get_executor(), handler->Search(boundDN, std::move(r), c));
  }
  // Asks whether alice's uid is "alice", which is true upstream, so any other answer comes from
  // the state of the connection or the servers.
  ldap::CompareOutcome compare(fakeConn& c, std::string boundDN = "") {
    ldap::CompareRequest r{std::string(Slapd::AliceDN), "uid", "alice"};
    return testsupport::RunBlocking(workerIO.get_executor(), handler->Compare(boundDN, r, c));
  }
  // Polls every 20 ms because the monitor changes the state on its own thread. False means that
  // the state was not seen before the time ran out.
  bool waitHealthy(bool healthy, std::chrono::milliseconds timeout = 15s) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
      if (handler->Healthy() == healthy) return true;
    return false;
  }
  void close(fakeConn& c) { testsupport::RunBlocking(workerIO.get_executor(), handler->Close(c)); }
  // Returns a copy, so that the caller can inspect it without holding the lock.
  std::vector<std::string> fatalTexts() {
    std::lock_guard lock(fatalMutex);
    return fatals;
  }
  // Waits until the monitor has marked server i with this status.
  bool waitStatus(size_t i, int64_t status, std::chrono::milliseconds timeout = 10s) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms))
      if (handler->Servers().at(i).Status == status) return true;
    return false;
  }

  // A test changes this before start(), which passes it to the new handler; what it changes later
  // counts only for the next start().
  config cfg;
  boost::asio::io_context mainIO, workerIO;
  // Must be declared after the io_contexts: members are initialised in the order of declaration,
  // and the guards take their executors from them.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mainGuard{
      mainIO.get_executor()};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workerGuard{
      workerIO.get_executor()};
  std::thread mainThread, workerThread;
  std::shared_ptr<ldapHandler> handler;
  std::vector<std::unique_ptr<fakeConn>> conns;
  // Guards fatals, which the handler's callback fills and the test reads.
  std::mutex fatalMutex;
  std::vector<std::string> fatals;
};

TEST_F(ProxyTest, BindsAndSearchesShareOneUpstreamConnection) {
  Slapd slapd;
  // Every upstream connection passes through the relay, so its count of accepted connections shows
  // how many the handler opened.
  TcpRelay relay(RelayMode::Forward, slapd.Port());
  ASSERT_TRUE(start({url("ldap", relay.Port())}));
  ASSERT_EQ(relay.WaitAccepted(1), 1);  // the first measurement
  // The counters outlive a single test, so each is read before and after and only the difference
  // is checked.
  auto& fe = stats_frontend();
  const int64_t reqs = fe.Get("bind_reqs"), ok = fe.Get("bind_successes"), bad = fe.Get("bind_errors"),
                searches = fe.Get("search_reqs"), found = fe.Get("search_successes"),
                feCloses = fe.Get("closes"), beCloses = stats_backend().Get("closes");

  fakeConn& c = conn();
  EXPECT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  // A refused password must not cost the connection its session: the next bind, as another user,
  // still runs on the same one.
  EXPECT_EQ(bind(c, Slapd::AliceDN, "wrong"), ldap::LDAPResultInvalidCredentials);
  EXPECT_EQ(bind(c, "uid=bob,ou=people,dc=example,dc=com", "bob-secret"), ldap::LDAPResultSuccess);
  // nslcd's shape: the filter's objectClass is not among the attributes asked for.
  auto got = search(c, peopleSearch("(&(objectClass=posixAccount)(uid=alice))", {"uid", "uidNumber"}));
  ASSERT_FALSE(got.Err) << got.Err->Text();
  ASSERT_EQ(got.Result.Entries.size(), 1u);
  EXPECT_EQ(got.Result.Entries[0]->DN, Slapd::AliceDN);
  EXPECT_EQ(got.Result.Entries[0]->GetAttributeValue("uid"), "alice");
  // It comes back although only uid and uidNumber were asked for. Without it, the filter could not
  // be matched again on the returned entry.
  EXPECT_FALSE(got.Result.Entries[0]->GetAttributeValues("objectClass").empty());
  // One connection is the first measurement and the other is c's session.
  EXPECT_EQ(relay.Accepted(), 2);  // one session for all four operations
  EXPECT_EQ(handler->SessionCount(), 1u);

  // A client that searches without binding gets an anonymous upstream session.
  fakeConn& anonymous = conn();
  EXPECT_EQ(search(anonymous, peopleSearch("(uid=bob)")).Result.Entries.size(), 1u);
  fakeConn& idle = conn();
  close(c);
  close(anonymous);
  close(idle);  // never had a session: counted all the same
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(handler->SessionCount(), 0u);

  // Three binds were sent, of which the wrong password is the one error. The two searches came
  // from c and the anonymous client, and the three closes include the idle one.
  EXPECT_EQ(fe.Get("bind_reqs") - reqs, 3);
  EXPECT_EQ(fe.Get("bind_successes") - ok, 2);
  EXPECT_EQ(fe.Get("bind_errors") - bad, 1);
  EXPECT_EQ(fe.Get("search_reqs") - searches, 2);
  EXPECT_EQ(fe.Get("search_successes") - found, 2);
  EXPECT_EQ(fe.Get("closes") - feCloses, 3);
  EXPECT_EQ(stats_backend().Get("closes") - beCloses, 3);
}

TEST_F(ProxyTest, ComparesUpstream) {
  Slapd slapd;
  ASSERT_TRUE(start({url("ldap", slapd.Port())}));
  const int64_t reqs = stats_frontend().Get("compare_reqs"), ok = stats_frontend().Get("compare_successes");
  fakeConn& c = conn();
  struct Case {
    std::string dn, attribute, value;
    uint64_t want;
  };
  // The wanted codes are LDAP's compareTrue (6), compareFalse (5) and noSuchObject (32).
  const Case cases[] = {
      {std::string(Slapd::AliceDN), "uid", "alice", 6},
      {std::string(Slapd::AliceDN), "uidNumber", "5002", 5},
      {"uid=nobody,ou=people,dc=example,dc=com", "uid", "nobody", 32},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.dn + " " + k.attribute);
    auto got = testsupport::RunBlocking(workerIO.get_executor(),
                                 handler->Compare("", ldap::CompareRequest{k.dn, k.attribute, k.value}, c));
    EXPECT_EQ(got.ResultCode, k.want);
  }
  EXPECT_EQ(stats_frontend().Get("compare_reqs") - reqs, 3);
  // True and false are both answers, so both count as successes. Only the missing entry does not,
  // which leaves 2 of 3.
  EXPECT_EQ(stats_frontend().Get("compare_successes") - ok, 2);
}

TEST_F(ProxyTest, PublishesServersAndPrefersTheFasterOne) {
  Slapd fast, slow;
  // Every TLS handshake record through this relay waits: the measurement is slower.
  TcpRelay slowRelay(RelayMode::Forward, slow.TLSPort(), 40ms);
  cfg.Backend.Insecure = true;
  // The slow server is listed first, so choosing the other one cannot be a matter of list order.
  ASSERT_TRUE(start({url("ldaps", slowRelay.Port()), url("ldap", fast.Port())}));
  EXPECT_TRUE(handler->Healthy());

  auto doc = nlohmann::json::parse(stats::RenderVars());
  const auto& servers = doc["proxy_backend"]["servers"];
  // The published list keeps the configured order: index 0 is the relay with the delay and index 1
  // the direct server.
  ASSERT_EQ(servers.size(), 2u) << servers;
  EXPECT_EQ(servers[0]["Scheme"], "ldaps");
  EXPECT_EQ(servers[0]["Port"], slowRelay.Port());
  EXPECT_EQ(servers[1]["Scheme"], "ldap");
  EXPECT_EQ(servers[1]["Hostname"], "127.0.0.1");
  for (const auto& s : servers) {
    EXPECT_EQ(s["Status"], 1);
    EXPECT_GT(s["Ping"].get<int64_t>(), 0);
  }
  EXPECT_GT(servers[0]["Ping"].get<int64_t>(), servers[1]["Ping"].get<int64_t>());
  // Both servers are up here, so only the measured ping can decide between them.
  auto best = handler->getBestServer();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->Port, fast.Port());
}

TEST_F(ProxyTest, CertificateCheckedUnlessInsecure) {
  Slapd slapd;
  const std::string server = fmt::format("ldaps://localhost:{}", slapd.TLSPort());
  {
    SCOPED_TRACE("the test CA is not trusted");
    ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
    EXPECT_FALSE(start({server}));
    // Exactly one fatal message is expected, and the process goes on, because the callback only
    // records the text.
    ASSERT_EQ(fatalTexts().size(), 1u);
    EXPECT_EQ(fatalTexts()[0], "No healthy servers");
  }
  {
    SCOPED_TRACE("Insecure skips the check");
    cfg.Backend.Insecure = true;
    EXPECT_TRUE(start({server}));
    // The next start() replaces this handler, and the destructor stops only the monitor of the
    // last one.
    handler->StopMonitor();
  }
  {
    SCOPED_TRACE("trusted through the system's CA file");
    cfg.Backend.Insecure = false;
    ::setenv("SSL_CERT_FILE", slapd.Certificates().CAFile.c_str(), 1);
    // The check is on again, so this start succeeds only through the CA file named in the
    // environment, which has to be set before the handler is created.
    EXPECT_TRUE(start({server}));
    fakeConn& c = conn();
    EXPECT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(ProxyTest, KilledUpstreamIsMarkedDownAndSessionsMoveOn) {
  Slapd first, second;
  // The delay gives the second server the longer ping, so that the first bind goes to the server
  // that is killed below.
  TcpRelay slower(RelayMode::Forward, second.TLSPort(), 20ms);
  cfg.Backend.Insecure = true;
  ASSERT_TRUE(start({url("ldap", first.Port()), url("ldaps", slower.Port())}));
  fakeConn& c = conn();
  ASSERT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  const int64_t sessionErrors = stats_frontend().Get("bind_ldapSession_errors");

  first.Kill();
  // The old session is dead; the next opening dials the killed server (which
  // still looks best), fails, asks the monitor to measure at once and goes on
  // to the second server for this very bind. Only a bind sent before the
  // session saw the close may fail, and then as unavailable.
  std::vector<uint64_t> codes;
  // Stops at the first success. Codes of 52 and then 0 pass, while a 49 at any point fails below,
  // since a dead server must never look like a wrong password.
  for (int i = 0; i < 3 && (codes.empty() || codes.back() != 0); ++i)
    codes.push_back(bind(c, Slapd::AliceDN, Slapd::AlicePassword));
  ASSERT_EQ(codes.back(), ldap::LDAPResultSuccess) << fmt::format("{}", fmt::join(codes, " "));
  for (uint64_t code : codes) EXPECT_TRUE(code == 0 || code == ldap::LDAPResultUnavailable) << code;
  // Moving on to the second server within one bind is not counted as a failure to get a session.
  EXPECT_EQ(stats_frontend().Get("bind_ldapSession_errors"), sessionErrors);
  // Marked down by the failed dial itself, before any measurement.
  EXPECT_EQ(handler->Servers()[0].Status, backendDown);
  EXPECT_EQ(handler->Servers()[0].Ping, std::chrono::nanoseconds(0));
  EXPECT_TRUE(handler->Healthy()) << "the second server is still up";
  // A connection without any earlier session has to reach the remaining server too.
  fakeConn& later = conn();
  EXPECT_EQ(bind(later, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  EXPECT_TRUE(fatalTexts().empty());
}

TEST_F(ProxyTest, RestartedUpstreamIsNotAWrongPassword) {
  Slapd slapd;
  TcpRelay relay(RelayMode::Forward, slapd.Port());
  ASSERT_TRUE(start({url("ldap", relay.Port())}));
  fakeConn& c = conn();
  ASSERT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  relay.CutAll();  // every upstream connection ends, as when slapd restarts
  // Gives the client side time to notice the close, so the bind below meets a session already
  // known to have ended rather than one that breaks under it.
  std::this_thread::sleep_for(200ms);
  // The handler replaces the ended session within this bind, so the client sees neither 49 nor 52.
  EXPECT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  EXPECT_EQ(search(c, peopleSearch("(uid=alice)")).Result.Entries.size(), 1u);
  EXPECT_EQ(relay.Accepted(), 3);  // measurement, first session, its replacement
}

TEST_F(ProxyTest, HungUpstreamTimesOutAndIsMarkedDown) {
  Slapd first, second;
  TcpRelay hanging(RelayMode::Forward, first.Port());
  TcpRelay slower(RelayMode::Forward, second.TLSPort(), 20ms);
  cfg.Backend.Insecure = true;
  // Shorter than the fixture's 5 s, so that the limits of 3 s below show that this setting is the
  // one applied.
  cfg.Backend.OperationTimeout = 1s;
  ASSERT_TRUE(start({url("ldap", hanging.Port()), url("ldaps", slower.Port())}));
  fakeConn& c = conn();
  fakeConn& d = conn();
  ASSERT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  ASSERT_EQ(bind(d, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  // The connections stay open but nothing is answered any more. No close arrives to end the wait,
  // so only the operation time-out can.
  hanging.SetMode(RelayMode::BlackHole);  // both sessions are on it
  const int64_t bindErrors = stats_frontend().Get("bind_errors");

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(stats_frontend().Get("bind_errors") - bindErrors, 1);
  // The session that timed out is dropped, while d's, which has not been used since, is still
  // counted.
  EXPECT_EQ(handler->SessionCount(), 1u);

  // The bound client's session ends under its search: 52 (never the client
  // library's 200), and the frontend is told to disconnect it.
  started = std::chrono::steady_clock::now();
  // Passing alice's DN marks the client as bound. That is what turns the lost session into a
  // disconnect instead of a quiet replacement.
  auto got = search(d, peopleSearch("(uid=alice)"), std::string(Slapd::AliceDN));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Result.ResultCode, ldap::LDAPResultUnavailable);
  EXPECT_TRUE(got.Disconnect);
  EXPECT_TRUE(got.Result.Entries.empty());

  // The failures asked for a measurement; its connect succeeds, its bind gets no answer.
  EXPECT_TRUE(waitStatus(0, backendDown));
  EXPECT_EQ(handler->Servers()[1].Status, backendUp);
  // The same client gets a new session on the second server, so a time-out does not spoil the
  // connection for later binds.
  EXPECT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  // This time the bound DN is empty, so d counts as unbound and may be given a new anonymous
  // session.
  EXPECT_EQ(search(d, peopleSearch("(uid=alice)")).Result.Entries.size(), 1u);
  EXPECT_TRUE(fatalTexts().empty());
}

TEST_F(ProxyTest, BoundClientIsDisconnectedWhenItsSessionEndsAnUnboundOneMovesOn) {
  Slapd slapd;
  TcpRelay relay(RelayMode::Forward, slapd.Port());
  ASSERT_TRUE(start({url("ldap", relay.Port())}));
  const std::string alice(Slapd::AliceDN);
  // Each client has an upstream session of its own. Two are bound as alice, to try search and
  // compare separately, and the third never binds.
  fakeConn& searching = conn();
  fakeConn& comparing = conn();
  fakeConn& anonymous = conn();
  ASSERT_EQ(bind(searching, alice, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  ASSERT_EQ(bind(comparing, alice, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  ASSERT_EQ(search(anonymous, peopleSearch("(uid=bob)")).Result.Entries.size(), 1u);
  relay.CutAll();  // as when slapd restarts: every session ends between operations
  std::this_thread::sleep_for(200ms);
  // Read after the cut, so that any session opened for the two bound clients would raise the
  // count.
  const int accepted = relay.Accepted();

  // A fresh anonymous session would answer as someone else than alice.
  auto found = search(searching, peopleSearch("(uid=alice)"), alice);
  EXPECT_EQ(found.Result.ResultCode, ldap::LDAPResultUnavailable);
  EXPECT_TRUE(found.Disconnect);
  EXPECT_TRUE(found.Result.Entries.empty());
  auto compared = compare(comparing, alice);
  EXPECT_EQ(compared.ResultCode, ldap::LDAPResultUnavailable);
  EXPECT_TRUE(compared.Disconnect);
  EXPECT_EQ(relay.Accepted(), accepted) << "no session was opened for them";

  // An unbound client loses no identity when its session is replaced, so its search simply goes on
  // with a new one.
  auto again = search(anonymous, peopleSearch("(uid=bob)"));
  EXPECT_FALSE(again.Disconnect);
  EXPECT_EQ(again.Result.Entries.size(), 1u);
  // The client binds again on a new connection, as the notice tells it to.
  fakeConn& reconnected = conn();
  EXPECT_EQ(bind(reconnected, alice, Slapd::AlicePassword), ldap::LDAPResultSuccess);
  EXPECT_EQ(search(reconnected, peopleSearch("(uid=alice)"), alice).Result.Entries.size(), 1u);
}

// Every upstream down after the start, killed or frozen: the process stays,
// every operation is answered 52 within the operation time-out, /healthz says
// no, and the monitor finds the servers again once they are back.
TEST_F(ProxyTest, OutlivesEveryUpstreamGoingDown) {
  cfg.Backend.ConnectTimeout = 1s;
  cfg.Backend.OperationTimeout = 1s;
  struct Case {
    const char* name;
    bool freeze;
  };
  for (const Case& k : {Case{"killed", false}, Case{"frozen", true}}) {
    SCOPED_TRACE(k.name);
    Slapd first, second;
    ASSERT_TRUE(start({url("ldap", first.Port()), url("ldap", second.Port())}));
    // The two ways of being down take different paths: a killed server leaves nothing to connect
    // to, while a frozen one gives no answer and makes the caller wait for a time-out.
    for (Slapd* s : {&first, &second}) k.freeze ? s->Freeze() : s->Kill();

    fakeConn& c = conn();
    for (int round = 0; round < 2; ++round) {  // before and after the monitor saw it
      SCOPED_TRACE(round);
      // Covers all three operations of the round: with a time-out of 1 s, the limit below comes to
      // 3 × 1 s + 1 s = 4 s.
      auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultUnavailable);
      EXPECT_EQ(search(c, peopleSearch("(uid=alice)")).Result.ResultCode, ldap::LDAPResultUnavailable);
      EXPECT_EQ(compare(c).ResultCode, ldap::LDAPResultUnavailable);
      // Each may wait once for the operation time-out, on a frozen server.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * cfg.Backend.OperationTimeout + 1s);
      // The first round runs while the servers may still be marked up. Waiting here makes sure
      // that the second runs when the handler already knows that none is.
      if (round == 0) {
        ASSERT_TRUE(waitHealthy(false));
      }
    }
    for (Slapd* s : {&first, &second}) k.freeze ? s->Thaw() : s->Restart();
    // The monitor has to find the servers by itself, as no operation is sent meanwhile. Two retry
    // intervals and 5 s leave room for an attempt that just missed the restart.
    ASSERT_TRUE(waitHealthy(true, 2 * ldapHandler::retryInterval + 5s));
    // Uses the connection whose operations all failed before, so those failures must leave nothing
    // behind that blocks it.
    EXPECT_EQ(bind(c, Slapd::AliceDN, Slapd::AlicePassword), ldap::LDAPResultSuccess);
    // Losing every server is fatal only at the start. Later it must not reach the callback.
    EXPECT_TRUE(fatalTexts().empty());
    // Closed here because the next case replaces the handler. The flag this sets also keeps the
    // destructor from closing the connection through a handler that never knew it.
    close(c);
    handler->StopMonitor();
  }
}

TEST_F(ProxyTest, StalledHandshakeDoesNotStallTheMonitor) {
  Slapd slapd;
  // Accepts the TCP connection but never answers the TLS handshake, so a connect time-out that
  // covered only the TCP part would not end the wait.
  TcpRelay stalled(RelayMode::BlackHole);
  cfg.Backend.ConnectTimeout = 1s;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start({url("ldaps", stalled.Port()), url("ldap", slapd.Port())}));
  // The stalled server may cost its time-out of 1 s, but must not hold up start() beyond that or
  // hide the healthy one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(handler->Servers()[0].Status, backendDown);
  EXPECT_EQ(handler->Servers()[1].Status, backendUp);
}

TEST_F(ProxyTest, SearchLimits) {
  testsupport::SlapdOptions options;
  options.SizeLimit = 1;
  Slapd slapd(options);
  // Chosen to lie between the two searches: an entry with only uid stays below it, and alice's
  // entry with all its attributes goes above it.
  cfg.Backend.MaxSearchBytes = 120;
  ASSERT_TRUE(start({url("ldap", slapd.Port())}));
  fakeConn& c = conn();
  {
    SCOPED_TRACE("size limit: the entry and code 4, no error");
    // More than one account matches, so slapd stops after the first entry with code 4. That
    // partial result is passed on as it is.
    auto got = search(c, peopleSearch("(objectClass=posixAccount)", {"uid"}));
    EXPECT_FALSE(got.Err);
    EXPECT_EQ(got.Result.ResultCode, ldap::LDAPResultSizeLimitExceeded);
    EXPECT_EQ(got.Result.Entries.size(), 1u);
  }
  {
    SCOPED_TRACE("more than MaxSearchBytes: code 11, nothing held, session dropped");
    // Unlike the server's own limit, this one is the handler's, so the entries received so far are
    // discarded as well.
    auto got = search(c, peopleSearch("(uid=alice)"));
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Result.ResultCode, ldap::LDAPResultAdminLimitExceeded);
    EXPECT_TRUE(got.Result.Entries.empty());
    EXPECT_EQ(handler->SessionCount(), 0u);
  }
}

TEST_F(ProxyTest, NoServerUpAtStart) {
  TcpRelay silent(RelayMode::BlackHole);
  // Bounds the third case below, where no connect time-out ends the attempt.
  cfg.Backend.OperationTimeout = 1s;
  struct Case {
    const char* name;
    uint16_t port;
    std::chrono::seconds connectTimeout;
  };
  const Case cases[] = {{"nothing listens", testsupport::FreePort(), 1s},
                        {"accepts and never answers", silent.Port(), 1s},
                        // The measurement's bind then ends at the operation time-out.
                        {"accepts and never answers, no connect time-out", silent.Port(), 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Backend.ConnectTimeout = c.connectTimeout;
    // Each case then finds only its own message in the list.
    fatals.clear();
    EXPECT_FALSE(start({url("ldap", c.port)}));
    ASSERT_EQ(fatalTexts().size(), 1u);
    EXPECT_EQ(fatalTexts()[0], "No healthy servers");
  }
}

}  // namespace
}  // namespace veyrun
