// What a bind with a password must pass in the built binary: TLS where
// RequireTLS asks for it, and the throttle of repeated failures, whose lines
// (collapsed or not) the fail2ban filter in packaging/ finds every source in.
#include <sched.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/client_directory.h"
#include "tests/support/unpacked_clients.h"
#include "tests/integration/veyrun_process.h"
#include "tests/support/certs.h"
#include "tests/support/port.h"
#include "tests/webapi/http_client.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

const std::string aliceDN = directory::AliceDN;
const std::string alicePassword = directory::AlicePassword;

std::string configText(const std::string& frontend, const std::string& api = "") {
  return fmt::format("[Frontend]\n{}\n{}\n{}", frontend, api, DirectoryConfig());
}

// ldapwhoami's exit status is the bind's result code.
int whoami(const std::string& url, const std::string& dn, const std::string& password,
           std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {"ldapwhoami", "-x", "-H", url};
  if (!dn.empty()) argv.insert(argv.end(), {"-D", dn, "-w", password});
  argv.insert(argv.end(), extra.begin(), extra.end());
  return testsupport::RunProcess(argv, env, 20s).ExitCode;
}

TEST(BindGuards, RequireTLSRefusesPasswordsOnlyWithoutTLS) {
  testsupport::TempDir dir;
  const auto certs = testsupport::MakeTestCertificates(dir.Path());
  const std::string files = fmt::format("Cert = \"{}\"\nKey = \"{}\"\nRequireTLS = true", certs.CertFile, certs.KeyFile);
  const uint16_t plainPort = testsupport::FreePort(), ldapsPort = testsupport::FreePort();
  RunningVeyrun plain(dir, configText(fmt::format("Listen = \"127.0.0.1:{}\"\nTLS = false\n{}", plainPort, files)),
                      "plain.toml");
  RunningVeyrun ldaps(dir, configText(fmt::format("Listen = \"127.0.0.1:{}\"\nTLS = true\n{}", ldapsPort, files)),
                      "ldaps.toml");
  ASSERT_TRUE(plain.WaitListening()) << plain.Process().Stderr();
  ASSERT_TRUE(ldaps.WaitListening()) << ldaps.Process().Stderr();
  const std::vector<std::string> trust = {"LDAPTLS_CACERT=" + certs.CAFile, "LDAPTLS_REQCERT=demand"};
  const std::string plainURL = fmt::format("ldap://127.0.0.1:{}", plainPort);
  const std::string ldapsURL = fmt::format("ldaps://127.0.0.1:{}", ldapsPort);
  struct Case {
    const char* name;
    std::string url, dn, password;
    std::vector<std::string> extra;
    int code;
  };
  const Case cases[] = {
      {"plain, right password", plainURL, aliceDN, alicePassword, {}, 13},
      {"plain, wrong password", plainURL, aliceDN, "wrong", {}, 13},
      {"plain, anonymous", plainURL, "", "", {}, 0},
      {"StartTLS", plainURL, aliceDN, alicePassword, {"-ZZ"}, 0},
      {"StartTLS, wrong password", plainURL, aliceDN, "wrong", {"-ZZ"}, 49},
      {"LDAPS", ldapsURL, aliceDN, alicePassword, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whoami(c.url, c.dn, c.password, c.extra, trust), c.code);
  }
  EXPECT_NE(plain.Process().Stderr().find("Bind refused: a password on a connection without TLS as " + aliceDN),
            std::string::npos);
  EXPECT_EQ(plain.Process().Stderr().find(alicePassword), std::string::npos);
}

// Lines of the log that name a bind and are at WARNING.
std::vector<std::string> bindWarnings(const std::string& log) {
  std::vector<std::string> out;
  static const std::regex line(R"(WARN \w+ Bind (Error|throttled)[^\n]*)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

TEST(BindGuards, RepeatedFailuresAreThrottledLoggedCollapsedAndFoundByTheFail2banFilter) {
  const std::string unpacked = testsupport::UnpackedClients();
  testsupport::TempDir dir;
  const uint16_t port = testsupport::FreePort(), apiPort = testsupport::FreePort();
  RunningVeyrun veyrun(
      dir, configText(fmt::format("Listen = \"127.0.0.1:{}\"\nTLS = false\nMaxBindFailures = 3", port),
                      fmt::format("[API]\nEnabled = true\nListen = \"127.0.0.1:{}\"\nTLS = false", apiPort)));
  ASSERT_TRUE(veyrun.WaitListening()) << veyrun.Process().Stderr();
  const std::string url = fmt::format("ldap://127.0.0.1:{}", port);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(whoami(url, aliceDN, "wrong"), 49);
  EXPECT_EQ(whoami(url, aliceDN, alicePassword), 51) << "throttled: the right password is not checked";
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(whoami(url, aliceDN, alicePassword), 0) << "the back-off of 1 s is over";
  // A flood from one address for a name that does not exist.
  for (int i = 0; i < 20; ++i) (void)whoami(url, "cn=mallory,ou=wizards,dc=example,dc=com", "guess");
  ASSERT_TRUE(veyrun.Process().WaitForOutput("more like this suppressed", 15s)) << veyrun.Process().Stderr();

  const auto doc = nlohmann::json::parse(fetch(fmt::format("http://127.0.0.1:{}/debug/vars", apiPort)).Body);
  const auto& frontend = doc["proxy_frontend"];
  // How many of mallory's binds end a back-off depends on the machine's speed.
  const int throttled = frontend.value("bind_throttled", 0), errors = frontend.value("bind_errors", 0);
  EXPECT_EQ(throttled + errors, 4 + 20);
  EXPECT_GE(throttled, 1 + 10);
  EXPECT_EQ(frontend.value("bind_successes", 0), 1);

  const std::string log = veyrun.Process().Stderr();
  EXPECT_EQ(log.find(alicePassword), std::string::npos);
  EXPECT_EQ(log.find("guess"), std::string::npos);
  const std::vector<std::string> lines = bindWarnings(log);
  // Written: alice's first failure and first throttled bind, mallory's, and
  // at least one line with the count of mallory's held back.
  EXPECT_GE(lines.size(), 5u) << log;
  EXPECT_LT(lines.size(), 12u) << "20 failures collapsed into a few lines\n" << log;
  const std::string logFile = dir.Write("veyrun.log", log);
  const std::string root = unpacked + "/usr";
  const auto run = testsupport::RunProcess(
      {"python3", root + "/bin/fail2ban-regex", logFile, VEYRUN_SOURCE_DIR "/packaging/fail2ban/veyrun.conf"},
      {"PYTHONPATH=" + root + "/lib/python3/dist-packages"}, 60s);
  ASSERT_EQ(run.ExitCode, 0) << run.Stdout << run.Stderr;
  // Every bind line is matched, the collapsed ones too, and no other line.
  EXPECT_NE(run.Stdout.find(fmt::format("ignored, {} matched", lines.size())), std::string::npos)
      << run.Stdout << log;
}


// Names and passwords may have changed: a reload forgets every failure.
TEST(BindGuards, AReloadEndsTheThrottling) {
  testsupport::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  RunningVeyrun veyrun(dir,
                       configText(fmt::format("Listen = \"127.0.0.1:{}\"\nTLS = false\nMaxBindFailures = 2", port)));
  ASSERT_TRUE(veyrun.WaitListening()) << veyrun.Process().Stderr();
  const std::string url = fmt::format("ldap://127.0.0.1:{}", port);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(whoami(url, aliceDN, "wrong"), 49);
  std::this_thread::sleep_for(1100ms);
  // A failure after the first back-off doubles it to 2 s, longer than the reload takes.
  EXPECT_EQ(whoami(url, aliceDN, "wrong"), 49);
  EXPECT_EQ(whoami(url, aliceDN, alicePassword), 51);
  ASSERT_EQ(::kill(veyrun.Process().Pid(), SIGHUP), 0);
  ASSERT_TRUE(veyrun.Process().WaitForOutput("Configuration reloaded", 10s)) << veyrun.Process().Stderr();
  EXPECT_EQ(whoami(url, aliceDN, alicePassword), 0) << veyrun.Process().Stderr();
}


// A bind refused because the hashes queued before it take longer than
// OperationTimeout says nothing about its password: no fail2ban match.
TEST(BindGuards, BindsBusyForWantOfHashingTimeAreNoGuesses) {
  const std::string unpacked = testsupport::UnpackedClients();
  testsupport::TempDir dir;
  const uint16_t port = testsupport::FreePort();
  // argon2id, 64 MiB and 10 passes: about half a second, for "slow pw".
  const std::string config = fmt::format(
      "[Frontend]\nListen = \"127.0.0.1:{}\"\nTLS = false\n[Backend]\nBaseDN = \"dc=example,dc=com\"\n"
      "OperationTimeout = 1\n[[Users]]\nName = \"slow\"\nUnixID = 6000\nPrimaryGroup = 5501\n"
      "PassHash = '$argon2id$v=19$m=65536,t=10,p=1$BvmzBY3cKf74YxR78DjlXQ$fdJ+tWrrhPR9/GCPVF6DTQ'\n"
      "[[Groups]]\nName = \"staff\"\nUnixID = 5501\n",
      port);
  // On one core the pool has one thread, so the binds queue behind each other.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  testsupport::ChildProcess veyrun({"taskset", "-c", std::to_string(cpu), VeyrunBinary(), "-c",
                                    dir.Write("veyrun.toml", config)},
                                   NoCredentials());
  ASSERT_TRUE(veyrun.WaitForOutput("server listening on", 20s)) << veyrun.Stderr();

  const std::string url = fmt::format("ldap://127.0.0.1:{}", port);
  std::vector<int> codes(12);
  std::vector<std::thread> clients;
  for (int& code : codes)
    clients.emplace_back([&] { code = whoami(url, "cn=slow,ou=staff,dc=example,dc=com", "slow pw"); });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0) + std::count(codes.begin(), codes.end(), 51), 12);
  EXPECT_GE(std::count(codes.begin(), codes.end(), 0), 1);
  ASSERT_GE(std::count(codes.begin(), codes.end(), 51), 1);

  veyrun.Stop();
  const std::string log = veyrun.Stderr();
  ASSERT_FALSE(bindWarnings(log).empty()) << log;
  const std::string root = unpacked + "/usr";
  const auto run = testsupport::RunProcess(
      {"python3", root + "/bin/fail2ban-regex", dir.Write("veyrun.log", log),
       VEYRUN_SOURCE_DIR "/packaging/fail2ban/veyrun.conf"},
      {"PYTHONPATH=" + root + "/lib/python3/dist-packages"}, 60s);
  ASSERT_EQ(run.ExitCode, 0) << run.Stdout << run.Stderr;
  EXPECT_NE(run.Stdout.find(", 0 matched"), std::string::npos) << run.Stdout << log;
}

}  // namespace
}  // namespace veyrun::integration
