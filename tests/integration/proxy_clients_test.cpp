// The built binary as a proxy in front of a real slapd, driven by real clients:
// its answers must be slapd's own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "tests/integration/veyrun_process.h"
#include "tests/support/port.h"
#include "tests/support/slapd/slapd.h"
#include "tests/webapi/http_client.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;
using testsupport::Slapd;

// One slapd and one proxy serve the whole suite, so a test here must leave both running and the
// directory unchanged. Tests that stop slapd use ProxyUpstreamDown.
class ProxyClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::SlapdOptions options;
    options.SizeLimit = 2;
    slapd_ = new Slapd(options);
    dir_ = new testsupport::TempDir();
    port_ = testsupport::FreePort();
    // Both schemes to the same slapd; the LDAPS one checks slapd's certificate
    // against the test CA, made the system's for this process.
    const std::string path = dir_->Write("veyrun.toml", fmt::format(R"(
[Frontend]
TLS = false
Listen = "127.0.0.1:{}"

[Backend]
Datastore = "ldap"
Servers = ["ldaps://localhost:{}", "LDAP://127.0.0.1:{}"]
ConnectTimeout = 2
OperationTimeout = 10
)",
                                                                   port_, slapd_->TLSPort(), slapd_->Port()));
    auto env = NoCredentials();
    env.push_back("SSL_CERT_FILE=" + slapd_->Certificates().CAFile);
    veyrun_ = new testsupport::ChildProcess({VeyrunBinary(), "-c", path}, env);
    // Later tests rely on the port being open; a wait that times out shows the proxy's own error
    // output.
    ASSERT_TRUE(testsupport::WaitForPort(port_, 20s)) << veyrun_->Stderr();
  }
  static void TearDownTestSuite() {
    // The proxy goes first, while its upstream and its configuration still exist. If the set-up
    // stopped early, the pointers not yet assigned are null, and deleting those does nothing.
    delete veyrun_;
    delete dir_;
    delete slapd_;
  }

  static std::string proxyURI() { return fmt::format("ldap://127.0.0.1:{}", port_); }
  static std::string slapdURI() { return fmt::format("ldap://127.0.0.1:{}", slapd_->Port()); }
  static testsupport::ProcessResult ldapsearch(const std::string& uri, std::vector<std::string> args) {
    // Plain LDIF without comments, version line or folded lines, so that two runs can be compared
    // as strings. The caller's arguments follow the URI, options before the filter and attributes.
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", uri};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProcess(argv, {}, 30s);
  }

  static inline Slapd* slapd_ = nullptr;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::ChildProcess* veyrun_ = nullptr;
  static inline uint16_t port_ = 0;
};

TEST_F(ProxyClients, LdapwhoamiBindsOrIsRefused) {
  auto ok = testsupport::RunProcess({"ldapwhoami", "-x", "-H", proxyURI(), "-D",
                                     std::string(Slapd::AliceDN), "-w", std::string(Slapd::AlicePassword)},
                                    {}, 30s);
  // The bind is what is proxied; the Who Am I? that follows is the frontend's.
  EXPECT_EQ(ok.ExitCode, 0) << ok.Stderr;
  EXPECT_EQ(ok.Stdout, "dn:" + std::string(Slapd::AliceDN) + "\n");
  auto bad = testsupport::RunProcess(
      {"ldapwhoami", "-x", "-H", proxyURI(), "-D", std::string(Slapd::AliceDN), "-w", "wrong"}, {}, 30s);
  // The OpenLDAP tools exit with the LDAP result code, so 49 is invalidCredentials and the 53
  // below is unwillingToPerform.
  EXPECT_EQ(bad.ExitCode, 49) << bad.Stderr;
  EXPECT_NE(bad.Stderr.find("ldap_bind: Invalid credentials (49)"), std::string::npos) << bad.Stderr;
  // A name without a password: the upstream's refusal reaches the client as it was.
  auto unauthenticated = testsupport::RunProcess(
      {"ldapwhoami", "-x", "-H", proxyURI(), "-D", std::string(Slapd::AliceDN), "-w", ""}, {}, 30s);
  EXPECT_EQ(unauthenticated.ExitCode, 53) << unauthenticated.Stderr;
}

// The throttle is the frontend's: the upstream's 49s count as the config backend's do.
TEST_F(ProxyClients, RepeatedWrongPasswordsAreThrottled) {
  // No other test in this suite binds as bob, so the failures counted against this DN are the ones
  // made here.
  const std::string bob = "uid=bob,ou=people,dc=example,dc=com";
  auto whoami = [&bob](const std::string& password) {
    return testsupport::RunProcess({"ldapwhoami", "-x", "-H", proxyURI(), "-D", bob, "-w", password}, {}, 30s)
        .ExitCode;
  };
  // Five failures are still passed on as 49. The sixth attempt sends another password and gets 51
  // (busy), which shows that the count decides and not the password.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(whoami("wrong"), 49);
  EXPECT_EQ(whoami("bob-secret"), 51) << "refused without asking the upstream";
  // The log is waited for, since the line may reach the test after the client has already exited.
  EXPECT_TRUE(veyrun_->WaitForOutput("Bind throttled after repeated failures as " + bob + " from 127.0.0.1:", 5s))
      << veyrun_->Stderr();
}

TEST_F(ProxyClients, LdapsearchAnswersAsSlapdDoes) {
  const std::string alice(Slapd::AliceDN), password(Slapd::AlicePassword);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // No expected answers are written down: each search also runs directly against slapd, and that
  // result is the expectation.
  const Case cases[] = {
      {"one account, every attribute", {"-b", "ou=people,dc=example,dc=com", "(uid=alice)"}},
      {"nslcd's shape", {"-b", "ou=people,dc=example,dc=com", "(&(objectClass=posixAccount)(uid=alice))",
                         "uid", "uidNumber", "gidNumber", "homeDirectory"}},
      {"bound, DNs only", {"-D", alice, "-w", password, "-b", "ou=people,dc=example,dc=com", "(uid=bob)", "1.1"}},
      {"group", {"-b", "ou=groups,dc=example,dc=com", "(&(objectClass=posixGroup)(memberUid=alice))", "cn",
                 "gidNumber"}},
      {"size limit hit upstream", {"-b", "ou=people,dc=example,dc=com", "-z", "1", "(objectClass=posixAccount)",
                                   "uid"}},
      {"operational attributes", {"-b", "ou=people,dc=example,dc=com", "(uid=alice)", "+"}},
      {"operational attributes, filtered on others",
       {"-b", "ou=people,dc=example,dc=com", "(&(objectClass=posixAccount)(uid=alice))", "uidNumber", "+"}},
      {"every attribute and the operational ones", {"-b", "ou=people,dc=example,dc=com", "(uid=alice)", "*", "+"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto direct = ldapsearch(slapdURI(), c.args);
    auto proxied = ldapsearch(proxyURI(), c.args);
    // Compared with the direct run rather than with 0, because a search cut off by the size limit
    // exits with 4 even though it printed entries.
    EXPECT_EQ(proxied.ExitCode, direct.ExitCode) << proxied.Stderr;
    // The text is compared as it stands, so the order of entries, attributes and values counts
    // too.
    EXPECT_EQ(proxied.Stdout, direct.Stdout);
    // Without this, two searches that both found nothing would pass as equal.
    EXPECT_FALSE(direct.Stdout.empty());
  }
}

TEST_F(ProxyClients, LdapcompareAnswersAsSlapdDoes) {
  // alice's uidNumber is 5001, so the first assertion matches and the second does not. ldapcompare
  // exits with 6 for true and 5 for false, so even a successful compare is not 0.
  for (const char* assertion : {"uid:alice", "uidNumber:1", "description:x"}) {
    SCOPED_TRACE(assertion);
    auto run = [&](const std::string& uri) {
      return testsupport::RunProcess({"ldapcompare", "-x", "-H", uri, std::string(Slapd::AliceDN), assertion},
                                     {}, 30s);
    };
    auto direct = run(slapdURI()), proxied = run(proxyURI());
    EXPECT_EQ(proxied.ExitCode, direct.ExitCode) << proxied.Stderr;
    EXPECT_EQ(proxied.Stdout, direct.Stdout);
  }
}

TEST_F(ProxyClients, Python3Ldap3BindsAndSearches) {
  // With auto_bind a failed bind raises an exception. For the first connection that ends the
  // script with a non-zero status; for the second, made with a wrong password, it is caught and
  // printed as "refused".
  const char* script = R"(
import sys, ldap3
server = ldap3.Server('127.0.0.1', port=int(sys.argv[1]))
conn = ldap3.Connection(server, user=sys.argv[2], password=sys.argv[3], auto_bind=True)
conn.search('ou=people,dc=example,dc=com', '(&(objectClass=posixAccount)(uid=alice))',
            attributes=['uid', 'uidNumber'])
for e in conn.entries:
    print(e.entry_dn, e.uid.value, e.uidNumber.value, sorted(e.entry_attributes))
try:
    ldap3.Connection(server, user=sys.argv[2], password='wrong', auto_bind=True)
except ldap3.core.exceptions.LDAPBindError:
    print('refused')
)";
  auto run = testsupport::RunProcess({"/usr/bin/python3", "-c", script, std::to_string(port_),
                                      std::string(Slapd::AliceDN), std::string(Slapd::AlicePassword)},
                                     {}, 30s);
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  // The attribute list holds just the two requested names: objectClass, used in the filter alone,
  // must not appear in the entry.
  EXPECT_EQ(run.Stdout, fmt::format("{} alice 5001 ['uid', 'uidNumber']\nrefused\n", Slapd::AliceDN));
}

// A proxy of its own in front of one slapd that the test kills and restarts.
class ProxyUpstreamDown : public ::testing::Test {
 protected:
  // Runs after the members below are initialised, so slapd is already there and both ports are
  // chosen when the configuration is written. The single server leaves the proxy nothing to fall
  // back on.
  ProxyUpstreamDown() {
    const std::string path = dir_.Write("veyrun.toml", fmt::format(R"(
[Frontend]
TLS = false
Listen = "127.0.0.1:{}"

[API]
Enabled = true
Listen = "127.0.0.1:{}"
HealthCheckOpen = true

[Backend]
Datastore = "ldap"
Servers = ["ldap://127.0.0.1:{}"]
ConnectTimeout = 2
OperationTimeout = 5
)",
                                                                  port_, apiPort_, slapd_.Port()));
    veyrun_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{VeyrunBinary(), "-c", path},
                                                          NoCredentials());
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(testsupport::WaitForPort(port_, 20s)) << veyrun_->Stderr();
  }

  std::string uri() const { return fmt::format("ldap://127.0.0.1:{}", port_); }
  long healthz() const { return fetch(fmt::format("http://127.0.0.1:{}/healthz", apiPort_)).Status; }
  // Polls every 100 ms for up to 20 seconds, since the health status need not change at the moment
  // slapd goes or returns. False means the status was never seen in that time.
  bool waitHealthz(long status) const {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
      if (healthz() == status) return true;
    return false;
  }
  testsupport::ProcessResult whoami() const {
    return testsupport::RunProcess({"ldapwhoami", "-x", "-H", uri(), "-D", std::string(Slapd::AliceDN), "-w",
                                    std::string(Slapd::AlicePassword)},
                                   {}, 30s);
  }

  Slapd slapd_;
  testsupport::TempDir dir_;
  uint16_t port_ = testsupport::FreePort();
  uint16_t apiPort_ = testsupport::FreePort();
  // Declared last and so destroyed first: the proxy ends before its directory and slapd do.
  std::unique_ptr<testsupport::ChildProcess> veyrun_;
};

TEST_F(ProxyUpstreamDown, AnsweredUnavailableUntilTheUpstreamIsBack) {
  // The baseline: without it, a health check stuck at 503 would satisfy the first wait below.
  ASSERT_EQ(healthz(), 200);
  slapd_.Kill();
  // The clock covers the bind and the search together. Both must be refused within 5 seconds, the
  // length of one OperationTimeout, so neither may sit out that timeout.
  auto started = std::chrono::steady_clock::now();
  auto refused = whoami();
  EXPECT_EQ(refused.ExitCode, 52) << refused.Stderr;
  EXPECT_NE(refused.Stderr.find("Server is unavailable (52)"), std::string::npos) << refused.Stderr;
  auto searched = testsupport::RunProcess(
      {"ldapsearch", "-x", "-H", uri(), "-b", "ou=people,dc=example,dc=com", "(uid=alice)", "uid"}, {}, 30s);
  EXPECT_EQ(searched.ExitCode, 52) << searched.Stderr;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(waitHealthz(503));
  // A zero wait only asks whether the process has exited; the proxy must outlive its upstream.
  EXPECT_FALSE(veyrun_->Wait(0ms)) << "the proxy ended: " << veyrun_->Stderr();

  // The configuration names a fixed port, so recovery depends on slapd listening on the same one
  // again. The proxy itself is not restarted.
  slapd_.Restart();
  EXPECT_TRUE(waitHealthz(200));
  auto back = whoami();
  EXPECT_EQ(back.ExitCode, 0) << back.Stderr;
  EXPECT_NE(veyrun_->Stderr().find("No upstream server is up"), std::string::npos) << veyrun_->Stderr();
}

// ldap3 bound as alice while slapd restarts: its next search is refused and the
// connection told to go (the Notice of Disconnection), never answered
// anonymously; a new connection binds and is served.
TEST_F(ProxyUpstreamDown, BoundClientIsToldToReconnect) {
  // The script's signal to continue: it polls for this path, which does not exist until the test
  // writes it.
  const std::string go = (dir_.Path() / "go").string();
  // The first line is flushed so that the test sees it through the pipe while the script is still
  // running. The script then waits at most 300 times 0.1 s, about 30 seconds, and goes on even
  // without the signal.
  const char* script = R"(
import os, sys, time, ldap3
server = ldap3.Server('127.0.0.1', port=int(sys.argv[1]))
def connect():
    return ldap3.Connection(server, user=sys.argv[2], password=sys.argv[3], auto_bind=True)
def search(conn):
    conn.search('ou=people,dc=example,dc=com', '(uid=alice)', attributes=['mail'])
    return conn.result['result'], [str(e.mail) for e in conn.entries]
conn = connect()
print('before', *search(conn), flush=True)
for _ in range(300):
    if os.path.exists(sys.argv[4]): break
    time.sleep(0.1)
try:
    print('after', *search(conn))
except ldap3.core.exceptions.LDAPException as e:
    print('after', type(e).__name__)
print('closed' if conn.closed else 'open')
print('again', *search(connect()))
)";
  testsupport::ChildProcess client({"/usr/bin/python3", "-c", script, std::to_string(port_),
                                    std::string(Slapd::AliceDN), std::string(Slapd::AlicePassword), go});
  // The client must have bound and searched before slapd is killed, or there would be no session
  // to lose.
  ASSERT_TRUE(client.WaitForOutput("before", 30s)) << client.Stderr();
  slapd_.Kill();
  slapd_.Restart();
  // Written only after the restart, so the second search meets a running upstream. What fails is
  // the old bound session, not the lack of a server.
  dir_.Write("go", "");
  ASSERT_EQ(client.Wait(60s), 0) << client.Stderr();
  EXPECT_EQ(client.Stdout(),
            "before 0 ['alice@example.com']\nafter LDAPSessionTerminatedByServerError\nclosed\n"
            "again 0 ['alice@example.com']\n");
}

TEST(ProxyStart, EndsWithStatus1) {
  struct Case {
    const char* name;
    // A TOML array, put into the configuration as it stands.
    std::string servers;
    std::string logged;
  };
  // The first case names a valid address on a port picked as free, so it fails on connecting. The
  // others fail on the URI: 65536 is one above the highest port, and the message must name the
  // limit, 65535.
  const Case cases[] = {
      {"no server up", fmt::format(R"(["ldap://127.0.0.1:{}"])", testsupport::FreePort()),
       "No healthy servers"},
      {"port out of range", R"(["ldap://127.0.0.1:65536"])", "65535"},
      {"unknown scheme", R"(["http://127.0.0.1"])", "Unknown LDAP scheme: http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.Write(
        "veyrun.toml", fmt::format("[Frontend]\nTLS = false\nListen = \"127.0.0.1:{}\"\n[Backend]\n"
                                   "Datastore = \"ldap\"\nServers = {}\n",
                                   testsupport::FreePort(), c.servers));
    auto result = RunVeyrun({"-c", path});
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Stderr.find(c.logged), std::string::npos) << result.Stderr;
  }
}

}  // namespace
}  // namespace veyrun::integration
