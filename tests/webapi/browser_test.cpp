// The status page in a real browser: headless Chromium, driven by
// browser_check.mjs, against the built veyrun binary and against the web API
// alone with upstream servers to show.
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/veyrun_process.h"
#include "tests/support/port.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test calls this first and skips itself unless both programs are present and executable.
bool haveBrowser() { return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/node", X_OK) == 0; }

// Runs browser_check.mjs: loads the page, runs `bump`, waits for the refresh that
// shows `counter` moved, saves the screenshot, runs `stop`, waits for "Error!".
json checkInBrowser(uint16_t apiPort, const std::string& counter, std::vector<std::string> bump,
                    std::vector<std::string> stop, const std::string& screenshot) {
  // A picture left by an earlier run must not pass for this one's. Removing a file that does not
  // exist is no error here.
  std::filesystem::remove(screenshot);
  const json cfg = {
      {"chromium", "/usr/bin/chromium"},
      {"url", fmt::format("http://127.0.0.1:{}/", apiPort)},
      {"screenshot", screenshot},
      {"counter", counter},
      {"bump", bump},
      {"stop", stop},
  };
  // The configuration travels as one JSON argument in an argument list, so the commands and host
  // names inside it need no shell quoting.
  const auto run = testsupport::RunProcess(
      {"node", "--experimental-websocket", "--no-warnings",
       std::string(VEYRUN_SOURCE_DIR) + "/tests/webapi/browser_check.mjs", cfg.dump()},
      {}, 90s);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // has to return one.
  EXPECT_EQ(run.ExitCode, 0) << run.Stdout << run.Stderr;
  // The result is the last line that starts with a brace; lines before it may be other output. For
  // "log\n{}" the match is at 3 and parsing starts at 4; with no match it starts at 0.
  const size_t at = run.Stdout.rfind("\n{");
  // With exceptions off, malformed output gives a discarded value, which the callers' is_object
  // check turns into a test failure.
  return json::parse(run.Stdout.substr(at == std::string::npos ? 0 : at + 1), nullptr, false);
}

// JSON arrays compare position by position, so the page must show exactly these labels in this
// order.
const json frontendLabels = {"proxy_frontend.bind_reqs:",        "proxy_frontend.bind_successes:",
                             "proxy_frontend.bind_errors:",      "proxy_frontend.bind_throttled:",
                             "proxy_frontend.search_reqs:",
                             "proxy_frontend.search_successes:", "proxy_frontend.search_errors:",
                             "proxy_frontend.closes:"};

// Follows one real bind through the whole program: ldapwhoami binds to the LDAP port, the frontend
// counts it, and the page has to show the new count by refreshing itself. Stopping the process
// then has to bring up the error text.
TEST(StatusPage, BuiltBinaryPageRefreshesAfterABind) {
  if (!haveBrowser()) GTEST_SKIP() << "needs Debian's chromium and nodejs (scripts/deps.sh installs them)";
  testsupport::TempDir dir;
  const uint16_t ldapPort = testsupport::FreePort(), apiPort = testsupport::FreePort();
  // PrimaryGroup 5501 is the UnixID of the staff group, which is why the bind DN further down
  // contains ou=staff.
  const std::string config = dir.Write("veyrun.toml", fmt::format(R"(
[Frontend]
Listen = "127.0.0.1:{}"
TLS = false
[API]
Enabled = true
Listen = "127.0.0.1:{}"
[Backend]
BaseDN = "dc=example,dc=com"
[[Users]]
Name = "alice"
UnixID = 5001
PrimaryGroup = 5501
PassSHA256 = "a71a7c7011f53a1bab3642ec2ce12593f05230ace8de1e3e7645f69efac1443d"
[[Groups]]
Name = "staff"
UnixID = 5501
)",
                                                                  ldapPort, apiPort));
  testsupport::ChildProcess veyrun({veyrun::integration::VeyrunBinary(), "-c", config},
                                   veyrun::integration::NoCredentials());
  // Both listeners are awaited: the page needs the API port, the bind needs the LDAP port. On a
  // timeout the child's stderr is printed to show why.
  ASSERT_TRUE(testsupport::WaitForPort(apiPort, 20s)) << veyrun.Stderr();
  ASSERT_TRUE(testsupport::WaitForPort(ldapPort, 20s)) << veyrun.Stderr();

  const auto seen = checkInBrowser(
      apiPort, "bind_successes",
      {"ldapwhoami", "-x", "-H", fmt::format("ldap://127.0.0.1:{}", ldapPort), "-D",
       "cn=alice,ou=staff,dc=example,dc=com", "-w", "wonderland"},
      {"kill", "-TERM", std::to_string(veyrun.Pid())}, std::string(VEYRUN_BINARY_DIR) + "/webapi_status_page.png");
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["title"], "Veyrun Status");
  EXPECT_EQ(seen["panel"], "proxy.version:0.1");
  EXPECT_EQ(seen["stats"], frontendLabels);
  // Counters are compared as strings because they are read as the text the page displays. One
  // ldapwhoami run binds once, hence 0 and then 1.
  EXPECT_EQ(seen["counterBefore"], "0");
  EXPECT_EQ(seen["counterAfter"], "1");
  EXPECT_LT(seen["refreshMs"].get<int>(), 5000);  // the next fetch comes 2 s after the last
  EXPECT_EQ(seen["servers"], json::array());
  EXPECT_EQ(seen["panelAfterStop"], "Error!");
}

// Runs the web API without an LDAP frontend, so the server list comes straight from the command
// line. The three entries cover a fractional ping, a server that is down with markup as its host
// name, and a ping of whole milliseconds.
TEST(StatusPage, UpstreamServersShownAsText) {
  if (!haveBrowser()) GTEST_SKIP() << "needs Debian's chromium and nodejs (scripts/deps.sh installs them)";
  const uint16_t port = testsupport::FreePort();
  // Markup in a host name must reach the page as text.
  const std::string servers =
      R"([{"Scheme":"ldaps","Hostname":"ldap1.example.org","Port":636,"Status":1,"Ping":1234567},)"
      R"({"Scheme":"ldap","Hostname":"<b>x</b><img src=y>","Port":389,"Status":0,"Ping":0},)"
      R"({"Scheme":"ldaps","Hostname":"ldap3.example.org","Port":636,"Status":1,"Ping":143000000}])";
  testsupport::ChildProcess server({std::string(VEYRUN_BINARY_DIR) + "/tests/webapi/webapi_test_server",
                                    fmt::format("127.0.0.1:{}", port), "--servers", servers});
  ASSERT_TRUE(testsupport::WaitForPort(port, 10s)) << server.Stderr();
  const std::string pid = std::to_string(server.Pid());

  // SIGUSR1 makes the test server add one to bind_reqs, standing in for a real bind.
  const auto seen = checkInBrowser(port, "bind_reqs", {"kill", "-USR1", pid}, {"kill", "-TERM", pid},
                                   std::string(VEYRUN_BINARY_DIR) + "/webapi_status_page_servers.png");
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["counterBefore"], "0");
  EXPECT_EQ(seen["counterAfter"], "1");
  // Each string is a row's cells run together: address, ping, state. A Ping of 1234567 nanoseconds
  // reads 1.23 ms and 143000000 reads 143 ms, while the server that is down shows a dash.
  EXPECT_EQ(seen["servers"], json::array({"ldaps://ldap1.example.org:6361.23 msup",
                                          "ldap://<b>x</b><img src=y>:389\u2014down",
                                          "ldaps://ldap3.example.org:636143 msup"}));
  EXPECT_EQ(seen["injected"], 0);
  EXPECT_EQ(seen["panelAfterStop"], "Error!");
}

}  // namespace
