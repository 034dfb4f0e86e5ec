// Reloading while serving: what a reload may change, the swap behind the
// backend, and the reload's outcome counters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ldap/ldap.h"
#include "service/config_backend/password.h"
#include "service/config_backend/reloadable_backend.h"
#include "service/program/reload.h"
#include "service/statistics/service_maps.h"
#include "stats/stats.h"
#include "tests/server/server_test_util.h"
#include "tests/support/password_digest.h"

namespace veyrun {
namespace {

class FakeConn : public ldap::ServerConn {
 public:
  uint64_t ID() const override { return 9; }
  std::string RemoteAddress() const override { return "127.0.0.1:4242"; }
  void Close() override {}
};

config withUser(const std::string& name, const std::string& password) {
  config cfg;
  cfg.Backend.BaseDN = "dc=example,dc=com";
  cfg.Groups = {{"staff", 5501}};
  cfg.Users = {{name, {}, testsupport::PassSHA256Of(password), 5501, {}, 5001}};
  return cfg;
}

uint64_t bindCode(reloadableConfigBackend& backend, const std::string& name,
                  const std::string& password) {
  FakeConn conn;
  return servertest::RunSync(backend.Bind("cn=" + name + ",ou=staff,dc=example,dc=com", password, conn)).ResultCode;
}

TEST(RestartOnlyChanges, NamesEachSettingThatOnlyStartUpReads) {
  const config running;
  struct Case {
    const char* want;
    void (*change)(config&);
  } cases[] = {
      {"[Frontend] Listen", [](config& c) { c.Frontend.Listen = ":1"; }},
      {"[Frontend] TLS", [](config& c) { c.Frontend.TLS = false; }},
      {"[Frontend] Cert", [](config& c) { c.Frontend.Cert = "c.pem"; }},
      {"[Frontend] Key", [](config& c) { c.Frontend.Key = "k.pem"; }},
      {"[Backend] Datastore", [](config& c) { c.Backend.Datastore = "ldap"; }},
      {"[Frontend] IdleTimeout", [](config& c) { c.Frontend.IdleTimeout = std::chrono::seconds(5); }},
      {"[Frontend] MaxConnections", [](config& c) { c.Frontend.MaxConnections = 5; }},
      {"[Backend] Servers", [](config& c) { c.Backend.Servers = {"ldap://x"}; }},
      {"[Backend] OperationTimeout",
       [](config& c) { c.Backend.OperationTimeout = std::chrono::seconds(5); }},
      {"[API] Listen", [](config& c) { c.API.Listen = ":2"; }},
      {"[API] SecretToken", [](config& c) { c.API.SecretToken = "t"; }},
      {"Syslog", [](config& c) { c.Syslog = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    config next = running;
    c.change(next);
    EXPECT_EQ(RestartOnlyChanges(running, next), std::vector<std::string>{c.want});
    // The merged configuration keeps the running value.
    EXPECT_TRUE(RestartOnlyChanges(running, MergeReloadable(running, next)).empty());
  }
}

TEST(RestartOnlyChanges, UsersGroupsBaseDNAndDebugTakeEffect) {
  config running = withUser("alice", "a");
  config next = withUser("bob", "b");
  next.Backend.BaseDN = "dc=other";
  next.Debug = true;
  next.Frontend.Listen = ":9";
  EXPECT_EQ(RestartOnlyChanges(running, next), std::vector<std::string>{"[Frontend] Listen"});
  const config merged = MergeReloadable(running, next);
  EXPECT_EQ(merged.Users.at(0).Name, "bob");
  EXPECT_EQ(merged.Backend.BaseDN, "dc=other");
  EXPECT_TRUE(merged.Debug);
  EXPECT_EQ(merged.Frontend.Listen, running.Frontend.Listen);
}

class ReloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitStats(); }
  void SetUp() override {
    reloads0_ = stats_general().Get("reloads");
    errors0_ = stats_general().Get("reload_errors");
  }
  int64_t reloads() const { return stats_general().Get("reloads") - reloads0_; }
  int64_t errors() const { return stats_general().Get("reload_errors") - errors0_; }

  int64_t reloads0_ = 0, errors0_ = 0;
};

TEST_F(ReloaderTest, SwapsInTheNewUsersAndKeepsTheOldOnFailure) {
  const config running = withUser("alice", "a");
  reloadableConfigBackend backend(running);
  base::Expected<config, std::string> next = withUser("bob", "b");
  configReloader reloader([&next] { return next; }, &backend, running);
  ASSERT_EQ(bindCode(backend, "alice", "a"), ldap::LDAPResultSuccess);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reloader.Reload());
  next = tl::unexpected(std::string("toml: line 3: broken"));
  EXPECT_FALSE(reloader.Reload());
  const std::string logged = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(bindCode(backend, "alice", "a"), ldap::LDAPResultInvalidCredentials);
  EXPECT_EQ(bindCode(backend, "bob", "b"), ldap::LDAPResultSuccess) << "the failed reload kept bob";
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(errors(), 1);
  EXPECT_NE(logged.find("NOTI"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ERRO"), std::string::npos) << logged;
  EXPECT_NE(logged.find("toml: line 3: broken"), std::string::npos) << logged;
}

TEST_F(ReloaderTest, WarnsAboutRestartOnlySettingsAndKeepsThem) {
  const config running = withUser("alice", "a");
  reloadableConfigBackend backend(running);
  config next = withUser("alice", "a");
  next.Frontend.Listen = "127.0.0.1:1";
  configReloader reloader([&next] { return next; }, &backend, running);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reloader.Reload());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[Frontend] Listen"), std::string::npos) << logged;
  EXPECT_EQ(backend.Current()->Frontend.Listen, running.Frontend.Listen);
}

TEST(ReloadableBackend, AnOperationInProgressKeepsItsSnapshot) {
  reloadableConfigBackend backend(withUser("alice", "a"));
  std::shared_ptr<const config> before = backend.Current();
  config next = withUser("bob", "b");
  next.Groups[0].Name = "crew";
  backend.Replace(std::move(next));
  // The replaced configuration lives on for whoever still holds it.
  EXPECT_EQ(before->Groups.at(0).Name, "staff");
  EXPECT_EQ(backend.Current()->Groups.at(0).Name, "crew");
  // Its users live on in its entries only.
  EXPECT_TRUE(backend.Current()->Users.empty());
}

}  // namespace
}  // namespace veyrun
