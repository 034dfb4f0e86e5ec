// The status page in a real browser: headless Chromium, driven by
// browser_check.mjs, against a served web API.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/port.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

TEST(StatusPage, RendersRefreshesAndReportsErrorsInChromium) {
  if (!executable("/usr/bin/chromium") || !executable("/usr/bin/node"))
    GTEST_SKIP() << "needs Debian's chromium and nodejs (scripts/deps.sh installs them)";
  const uint16_t port = testsupport::FreePort();
  // Markup in a host name must reach the page as text.
  const std::string servers =
      R"([{"Scheme":"ldaps","Hostname":"ldap1.example.org","Port":636,"Status":1,"Ping":1234567},)"
      R"({"Scheme":"ldap","Hostname":"<b>x</b><img src=y>","Port":389,"Status":0,"Ping":0}])";
  testsupport::ChildProcess server({std::string(VEYRUN_BINARY_DIR) + "/tests/webapi/webapi_test_server",
                                    "127.0.0.1:" + std::to_string(port), "--servers", servers});
  ASSERT_TRUE(testsupport::WaitForPort(port, 10s)) << server.Stderr();
  const std::string pid = std::to_string(server.Pid());
  const std::string screenshot = std::string(VEYRUN_BINARY_DIR) + "/webapi_status_page.png";
  std::filesystem::remove(screenshot);

  const nlohmann::json cfg = {
      {"chromium", "/usr/bin/chromium"},
      {"url", "http://127.0.0.1:" + std::to_string(port) + "/"},
      {"screenshot", screenshot},
      {"counter", "bind_reqs"},
      {"bump", {"kill", "-USR1", pid}},
      {"stop", {"kill", "-TERM", pid}},
  };
  const auto run = testsupport::RunProcess(
      {"node", "--experimental-websocket", "--no-warnings",
       std::string(VEYRUN_SOURCE_DIR) + "/tests/webapi/browser_check.mjs", cfg.dump()},
      {}, 90s);
  ASSERT_EQ(run.ExitCode, 0) << run.Stdout << run.Stderr;
  const auto seen = nlohmann::json::parse(run.Stdout.substr(run.Stdout.rfind('{')));

  EXPECT_EQ(seen["title"], "Veyrun Status");
  EXPECT_EQ(seen["panel"], "proxy.version:0.1");
  EXPECT_EQ(seen["stats"], nlohmann::json::array({"proxy_frontend.bind_reqs:", "proxy_frontend.bind_successes:",
                                                  "proxy_frontend.bind_errors:", "proxy_frontend.search_reqs:",
                                                  "proxy_frontend.search_successes:", "proxy_frontend.search_errors:",
                                                  "proxy_frontend.closes:"}));
  EXPECT_EQ(seen["counterBefore"], "0");
  EXPECT_EQ(seen["counterAfter"], "1");
  EXPECT_LT(seen["refreshMs"].get<int>(), 5000);  // the next fetch comes 2 s after the last
  EXPECT_EQ(seen["servers"], nlohmann::json::array({"ldaps://ldap1.example.org:6361.23 msup",
                                                    "ldap://<b>x</b><img src=y>:389\u2014down"}));
  EXPECT_EQ(seen["injected"], 0);
  EXPECT_EQ(seen["panelAfterStop"], "Error!");
  EXPECT_TRUE(std::filesystem::file_size(screenshot) > 10000) << screenshot;
}

}  // namespace
