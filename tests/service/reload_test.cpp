// Reloading while serving: what a reload may change and what it refuses, the
// swap behind the backend, sessions bound before it, and the reload's outcome
// counters.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ldap/ldap.h"
#include "service/config_backend/password.h"
#include "service/config_backend/reloadable_backend.h"
#include "service/config/config_load.h"
#include "service/program/reload.h"
#include "service/program/reload_refusals.h"
#include "service/statistics/service_maps.h"
#include "stats/stats.h"
#include "tests/server/server_test_util.h"
#include "tests/support/password_digest.h"

namespace veyrun {
namespace {

// The address matters: it appears in the log line that the StillBound test expects. Close() has
// nothing to do, as these tests talk to the backend directly.
class FakeConn : public ldap::ServerConn {
 public:
  uint64_t ID() const override { return 9; }
  std::string RemoteAddress() const override { return "127.0.0.1:4242"; }
  void Close() override {}
};

// Builds the smallest configuration in which one user can log in: the primary group 5501 is staff,
// so alice's DN is cn=alice,ou=staff,dc=example,dc=com. The unix ID is 5001. Tests start from it
// and change one thing at a time.
config withUser(const std::string& name, const std::string& password) {
  config cfg;
  cfg.Backend.BaseDN = "dc=example,dc=com";
  cfg.Groups = {{"staff", 5501}};
  cfg.Users = {{name, {}, testsupport::PassSHA256Of(password), 5501, {}, 5001}};
  return cfg;
}

// Names the user below ou=staff, so it fits only users whose primary group has that name. An
// unknown user and a wrong password both give invalid credentials.
uint64_t bindCode(reloadableConfigBackend& backend, const std::string& name,
                  const std::string& password) {
  FakeConn conn;
  return servertest::RunSync(backend.Bind("cn=" + name + ",ou=staff,dc=example,dc=com", password, conn)).ResultCode;
}

TEST(RestartOnlyChanges, NamesEachSettingThatOnlyStartUpReads) {
  // All defaults, so each case has to set a value that differs from the default, or there would be
  // no change to name.
  const config running;
  struct Case {
    const char* want;
    // A plain function pointer is enough, because none of the lambdas captures anything.
    void (*change)(config&);
  } cases[] = {
      {"[Frontend] Listen", [](config& c) { c.Frontend.Listen = ":1"; }},
      {"[Frontend] TLS", [](config& c) { c.Frontend.TLS = false; }},
      {"[Frontend] Cert", [](config& c) { c.Frontend.Cert = "c.pem"; }},
      {"[Frontend] Key", [](config& c) { c.Frontend.Key = "k.pem"; }},
      {"[Backend] Datastore", [](config& c) { c.Backend.Datastore = "ldap"; }},
      {"[Frontend] IdleTimeout", [](config& c) { c.Frontend.IdleTimeout = std::chrono::seconds(5); }},
      {"[Frontend] MaxConnections", [](config& c) { c.Frontend.MaxConnections = 5; }},
      {"[Frontend] RequireTLS", [](config& c) { c.Frontend.RequireTLS = true; }},
      {"[Frontend] MaxBindFailures", [](config& c) { c.Frontend.MaxBindFailures = 0; }},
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
    // Compares the whole list, so a second name reported along with the expected one fails too.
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
  // The users, the BaseDN and Debug differ as well, but a reload can apply those, so only the
  // address is named.
  EXPECT_EQ(RestartOnlyChanges(running, next), std::vector<std::string>{"[Frontend] Listen"});
  // The merge takes the first three from next and the listening address from running.
  const config merged = MergeReloadable(running, next);
  EXPECT_EQ(merged.Users.at(0).Name, "bob");
  EXPECT_EQ(merged.Backend.BaseDN, "dc=other");
  EXPECT_TRUE(merged.Debug);
  EXPECT_EQ(merged.Frontend.Listen, running.Frontend.Listen);
}

class ReloaderTest : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp() reads a counter.
  static void SetUpTestSuite() { InitStats(); }
  // The counters are shared by the whole process, so each test remembers where they stood and
  // looks only at the difference.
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
  // The loader refers to next rather than copying it, so assigning to next below decides what the
  // following Reload() reads.
  configReloader reloader([&next] { return next; }, &backend, running);
  int reloaded = 0;  // the program forgets failed binds there
  // Counts the calls: two reloads follow, and only the one that succeeds may make it.
  reloader.Reloaded = [&reloaded] { ++reloaded; };
  ASSERT_EQ(bindCode(backend, "alice", "a"), ldap::LDAPResultSuccess);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reloader.Reload());
  // Stands for a file that cannot be parsed. Reload() has to report it and leave the backend
  // untouched.
  next = tl::unexpected(std::string("toml: line 3: broken"));
  EXPECT_FALSE(reloader.Reload());
  const std::string logged = ::testing::internal::GetCapturedStderr();

  // Checked after both reloads: alice went with the first, and the failed second one must not
  // bring her back.
  EXPECT_EQ(bindCode(backend, "alice", "a"), ldap::LDAPResultInvalidCredentials);
  EXPECT_EQ(bindCode(backend, "bob", "b"), ldap::LDAPResultSuccess) << "the failed reload kept bob";
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(errors(), 1);
  EXPECT_EQ(reloaded, 1);
  EXPECT_NE(logged.find("NOTI"), std::string::npos) << logged;
  EXPECT_NE(logged.find("ERRO"), std::string::npos) << logged;
  EXPECT_NE(logged.find("toml: line 3: broken"), std::string::npos) << logged;
}

TEST_F(ReloaderTest, RefusesWholeWithOneErrorAndKeepsTheServedUsers) {
  const config running = withUser("alice", "a");
  reloadableConfigBackend backend(running);
  config next = withUser("bob", "b");
  // This one setting needs a restart, and that is enough to refuse the new users along with it.
  next.Frontend.Listen = "127.0.0.1:1";
  configReloader reloader([&next] { return next; }, &backend, running);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(reloader.Reload());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(bindCode(backend, "alice", "a"), ldap::LDAPResultSuccess) << "bob was not applied halfway";
  EXPECT_EQ(bindCode(backend, "bob", "b"), ldap::LDAPResultInvalidCredentials);
  EXPECT_EQ(errors(), 1);
  EXPECT_EQ(reloads(), 0);
  // The first and the last match are at the same place, so there is no second ERRO in the log.
  ASSERT_EQ(logged.find("ERRO"), logged.rfind("ERRO")) << "one ERROR line: " << logged;
  EXPECT_NE(logged.find("Configuration reload refused, keeping the running one: [Frontend] Listen change "
                        "only with a restart: restart to apply them"),
            std::string::npos)
      << logged;

  // The users served are what later reloads are judged against, not the start-up record.
  next = withUser("bob", "b");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reloader.Reload());
  // Bob is served since the reload just above, so an empty user list would now lock him out and
  // has to be refused.
  next.Users.clear();
  EXPECT_FALSE(reloader.Reload());
  const std::string emptied = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(emptied.find("it has no users, where 1 are served now"), std::string::npos) << emptied;
  EXPECT_EQ(bindCode(backend, "bob", "b"), ldap::LDAPResultSuccess);
}

TEST(ReloadRefusals, WhatLocksUsersOutOrNeedsARestart) {
  const config running = withUser("alice", "a");
  struct Case {
    const char* name;
    void (*change)(config&);
    // Part of the single refusal expected, not its whole text.
    const char* refusal;  // "": accepted
  } cases[] = {
      {"users and groups replaced", [](config& c) { c = withUser("bob", "b"); }, ""},
      {"a user added without a password",
       [](config& c) { c.Users.push_back({"svc", {}, "", 5501, {}, 5002}); }, ""},
      {"alice disabled", [](config& c) { c.Users[0].Disabled = true; }, ""},
      {"alice's password changed", [](config& c) { c.Users[0].PassSHA256 = testsupport::PassSHA256Of("n"); }, ""},
      {"alice's digest moved to a stored hash",
       [](config& c) {
         // The digest is cleared and a stored hash put in its place. Alice still has a valid
         // password of one kind, so nobody is locked out.
         c.Users[0].PassSHA256.clear();
         c.Users[0].PassHash = "{SSHA}OedxRTmy1AxSravs7BQ4UpAN6L1qvxAK";
       },
       ""},
      {"a proxy has no users",
       [](config& c) {
         // Clearing the users as well must not add a second refusal: the only complaint is the
         // changed Datastore.
         c.Backend.Datastore = "ldap";
         c.Users.clear();
       },
       "[Backend] Datastore change only with a restart"},
      {"no users", [](config& c) { c.Users.clear(); }, "it has no users, where 1 are served now"},
      {"empty BaseDN", [](config& c) { c.Backend.BaseDN.clear(); }, "[Backend] BaseDN is empty"},
      {"BaseDN not a DN", [](config& c) { c.Backend.BaseDN = "example"; }, "[Backend] BaseDN example is not a DN"},
      {"primary group gone", [](config& c) { c.Groups.clear(); },
       "1 users who can log in now would have a PrimaryGroup that no group has: alice (5501)"},
      {"a new user without a group",
       [](config& c) { c.Users.push_back({"eve", {}, testsupport::PassSHA256Of("e"), 77, {}, 5009}); }, ""},
      {"a user table cut before its Name", [](config& c) { c.Users.emplace_back(); },
       "1 [[Users]] tables have no Name: the file looks cut off"},
      {"cut inside a line", [](config& c) { c.Origin.EndsMidLine = true; }, "the file looks cut off"},
      {"alice's password lost", [](config& c) { c.Users[0].PassSHA256 = "5e88"; },
       "1 users who can log in now would have no valid PassSHA256 or PassHash: alice (Disabled = true locks an account)"},
      {"two restart-only settings",
       [](config& c) {
         c.Frontend.Listen = ":1";
         c.API.TLS = true;
       },
       "[Frontend] Listen, [API] TLS change only with a restart: restart to apply them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config next = running;
    c.change(next);
    // The served users are passed separately from the configuration, since the question is who can
    // log in now and would no longer be able to.
    const std::vector<std::string> refusals = ReloadRefusals(running, ServedUsersOf(running), next);
    if (*c.refusal == '\0') {
      // GoogleTest evaluates the streamed message only on failure, so at(0) is not reached when
      // the list is empty.
      EXPECT_TRUE(refusals.empty()) << refusals.at(0);
      continue;
    }
    // Exactly one, so a single cause must not also be reported through its consequences.
    ASSERT_EQ(refusals.size(), 1u) << fmt::format("{}", fmt::join(refusals, " | "));
    EXPECT_NE(refusals[0].find(c.refusal), std::string::npos) << refusals[0];
  }
  // Faults the running configuration has already change nobody's login.
  config none;
  none.Backend.BaseDN = "dc=example,dc=com";
  EXPECT_TRUE(ReloadRefusals(none, ServedUsersOf(none), none).empty()) << "no users where there were none";
  // Here alice's group 5501 does not exist and the BaseDN is empty. Reloading the same
  // configuration makes that no worse, so it is accepted.
  config orphanedOnNoBase = withUser("alice", "a");
  orphanedOnNoBase.Backend.BaseDN.clear();
  orphanedOnNoBase.Groups.clear();
  EXPECT_TRUE(ReloadRefusals(orphanedOnNoBase, ServedUsersOf(orphanedOnNoBase), orphanedOnNoBase).empty());
  // What a start warns of, and --check reports, is what the configuration has.
  EXPECT_EQ(LockoutRisks(none), std::vector<std::string>{"it has no users"});
  // With no running configuration to compare against, both faults are listed.
  EXPECT_EQ(LockoutRisks(orphanedOnNoBase),
            (std::vector<std::string>{"[Backend] BaseDN is empty", "1 users have a PrimaryGroup that no group has: alice (5501)"}));
}

// users, then groups: a cut anywhere leaves users without their group, a line
// without its end, or text that is not TOML. Groups first, only a cut just
// after a user's last line reads as fewer users.
TEST(ReloadRefusals, AFileCutAnywhereIsRefused) {
  std::string users, groups = "[[Groups]]\nName = \"staff\"\nUnixID = 5501\n[[Groups]]\nName = \"ops\"\nUnixID = 5502\n";
  // Alternates the primary groups: u0 and u2 belong to 5501, u1 and u3 to 5502. Losing either
  // group table therefore leaves users without a group.
  for (int i = 0; i < 4; ++i)
    users += fmt::format("[[Users]]\nName = \"u{}\"\nUnixID = {}\nPrimaryGroup = {}\nPassSHA256 = \"{}\"\n", i,
                         5001 + i, 5501 + i % 2, testsupport::PassSHA256Of("p"));
  const std::string head = "[Backend]\nBaseDN = \"dc=example,dc=com\"\n";
  for (const bool groupsFirst : {false, true}) {
    SCOPED_TRACE(groupsFirst ? "groups first" : "users first");
    const std::string text = groupsFirst ? head + groups + users : head + users + groups;
    config running;
    ASSERT_TRUE(DecodeConfig(text, running));
    ASSERT_TRUE(ReloadRefusals(running, ServedUsersOf(running), running).empty());
    size_t accepted = 0;
    // Tries every proper prefix of the text, from the empty one to the one that lacks just the
    // last character.
    for (size_t cut = 0; cut < text.size(); ++cut) {
      config next;
      // A cut counts as refused if the text no longer decodes or if the decoded result is turned
      // down.
      if (!DecodeConfig(text.substr(0, cut), next) || !ReloadRefusals(running, ServedUsersOf(running), next).empty())
        continue;
      ++accepted;
      EXPECT_TRUE(groupsFirst) << "accepted a cut at " << cut << ": " << text.substr(0, cut);
      // "[[Users]]\n" is 10 characters long. An accepted cut has to lie directly before such a
      // header, where the text reads as a complete file with fewer users.
      EXPECT_EQ(text.compare(cut, 10, "[[Users]]\n"), 0) << "cut at " << cut << " is not at the end of a user";
    }
    // With groups first, the cuts before u1, u2 and u3 leave one, two and three whole users. The
    // cut before u0 leaves none and is refused, so 3 are accepted.
    EXPECT_EQ(accepted, groupsFirst ? 3u : 0u) << "groups first: the cuts before each [[Users]] but the first";
  }
}

TEST(ReloadableBackend, ASessionHoldsWhileItsAccountKeepsItsCredentials) {
  const config running = withUser("alice", "a");
  struct Case {
    const char* name;
    void (*change)(config&);
    // Whether the session stays bound after the change.
    bool holds;
  } cases[] = {
      {"nothing changed", [](config&) {}, true},
      {"another user added", [](config& c) { c.Users.push_back({"bob", {}, "", 5501, {}, 5002}); }, true},
      {"the digest in capitals", [](config& c) { c.Users[0].PassSHA256 = testsupport::PassSHA256Of("a", true); }, true},
      {"removed", [](config& c) { c.Users.clear(); }, false},
      {"disabled", [](config& c) { c.Users[0].Disabled = true; }, false},
      {"password changed", [](config& c) { c.Users[0].PassSHA256 = testsupport::PassSHA256Of("b"); }, false},
      {"a second factor added", [](config& c) { c.Users[0].TOTPSecret = "JBDUJ6KNLOQU7WGFHDTLU1RE"; }, false},
      {"an app password added",
       [](config& c) { c.Users[0].AppPasswords.push_back({"mail", "{SSHA}UhZM0tg+CqjW109qpcypZhEMa7X+dGfL"}); }, false},
      {"primary group renamed", [](config& c) { c.Groups[0].Name = "team"; }, false},
      {"another BaseDN", [](config& c) { c.Backend.BaseDN = "dc=example,dc=org"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reloadableConfigBackend backend(running);
    FakeConn conn;
    const std::string dn = "cn=alice,ou=staff,dc=example,dc=com";
    const uint64_t before = backend.Generation();
    // The outcome carries the Credentials that StillBound() is later given, to tell whether the
    // account is still the one that was bound.
    ldap::BindOutcome bound = servertest::RunSync(backend.Bind(dn, "a", conn));
    ASSERT_EQ(bound.ResultCode, ldap::LDAPResultSuccess);
    EXPECT_TRUE(backend.StillBound(dn, bound.Credentials, conn));
    config next = running;
    c.change(next);
    // Goes straight to the backend, past the refusals of a reload, so that even removing the only
    // user takes effect.
    backend.Replace(next);
    // Differs after every Replace(), even in the case where nothing changed, so a new generation
    // alone does not mean that a session has ended.
    EXPECT_NE(backend.Generation(), before);
    ::testing::internal::CaptureStderr();
    // The DN counts as well as the password: once staff is renamed or the BaseDN changes, alice's
    // old DN no longer names her account. The same digest in capitals is still the same password.
    EXPECT_EQ(backend.StillBound(dn, bound.Credentials, conn), c.holds);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (c.holds) {
      // A session that holds is not worth a log line. Only one that ends is reported, with its DN
      // and address.
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(" NOTI "), std::string::npos) << logged;
      EXPECT_NE(logged.find("Session of cn=alice,ou=staff,dc=example,dc=com from 127.0.0.1:4242 is anonymous again"),
                std::string::npos)
          << logged;
    }
  }
}

TEST(ReloadableBackend, AnOperationInProgressKeepsItsSnapshot) {
  reloadableConfigBackend backend(withUser("alice", "a"));
  // Holding this pointer is what an operation in progress does. Replace() puts a new snapshot in
  // place without changing the old one.
  std::shared_ptr<const std::vector<ServedUser>> before = backend.Served();
  backend.Replace(withUser("bob", "b"));
  // The replaced snapshot lives on for whoever still holds it.
  EXPECT_EQ(before->at(0).Name, "alice");
  EXPECT_EQ(backend.Served()->at(0).Name, "bob");
  EXPECT_TRUE(backend.Current()->Users.empty()) << "the full records go once the entries are built";
}

}  // namespace
}  // namespace veyrun
