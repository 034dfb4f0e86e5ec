/*
 * Checks that CheckConfig turns mistakes in the users and groups into readable findings: repeated
 * names, shared IDs and references to groups that are not there. user and withBase build the
 * configurations, the table compares the findings word for word and in order, and the last test
 * covers how a long list is cut.
 */
#include <gtest/gtest.h>

#include "service/config/config_check.h"

namespace veyrun {
namespace {

configUser user(std::string name, int64_t id, int64_t primary, std::vector<int64_t> others = {}) {
  return {.Name = std::move(name), .OtherGroups = std::move(others), .PassSHA256 = "", .PrimaryGroup = primary,
          .SSHKeys = {}, .UnixID = id};
}

config withBase(std::vector<configUser> users, std::vector<configGroup> groups) {
  config cfg;
  cfg.Backend.BaseDN = "dc=x";
  cfg.Backend.Datastore = "config";
  cfg.Users = std::move(users);
  cfg.Groups = std::move(groups);
  return cfg;
}

TEST(CheckConfig, FindingsNameTheRecordsAndTheOutcome) {
  const std::vector<configGroup> groups = {{.Name = "team", .UnixID = 10}, {.Name = "ops", .UnixID = 11}};
  // This service account has the same UnixID 1 as user a. The sound case holds both and expects no
  // finding, so service accounts are left out of the shared IDs.
  configUser service = user("app", 1, 10);
  service.Service = true;
  // Two equal users would be reported under the config datastore; under ldap nothing may be.
  config proxy = withBase({user("a", 1, 99), user("a", 1, 99)}, {});
  proxy.Backend.Datastore = "ldap";
  struct Case {
    const char* name;
    config cfg;
    // Records are numbered from one in file order, so a, b and A share a name as #1 and #3.
    std::vector<std::string> findings;
  } cases[] = {
      {"sound", withBase({user("a", 1, 10, {11}), user("b", 2, 11), service}, groups), {}},
      {"a name twice, letter case aside", withBase({user("a", 1, 10), user("b", 2, 10), user("A", 3, 11)}, groups),
       {"[[Users]] #1, #3 share the name a: a bind checks #3, the last of them; a search finds each"}},
      {"user IDs", withBase({user("a", 1, 10), user("b", 1, 10), user("c", 1, 10)}, groups),
       {"UnixID 1 is shared by [[Users]] #1 a, #2 b, #3 c"}},
      {"group IDs", withBase({}, {{.Name = "team", .UnixID = 10}, {.Name = "ops", .UnixID = 10}}),
       {"UnixID 10 is shared by [[Groups]] #1 team, #2 ops: a user's PrimaryGroup of it names the first"}},
      {"groups that are not there",
       withBase({user("a", 1, 11, {11, 13})}, {{.Name = "ops", .UnixID = 11, .MemberGroups = {14}}}),
       {"[[Users]] #1 a: OtherGroups 13 matches no group", "[[Groups]] #1 ops: MemberGroups 14 matches no group"}},
      {"the proxy reads no users", proxy, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckConfig(c.cfg), c.findings);
  }
}

// A file of thousands of users with no UnixID gives one line, not one of that length.
TEST(CheckConfig, ALongListNamesItsFirstFew) {
  std::vector<configUser> users;
  for (int i = 0; i < 1000; ++i) users.push_back(user("u" + std::to_string(i), 0, 10));
  // PrimaryGroup 10 exists, which leaves the shared ID as the only finding.
  const auto findings = CheckConfig(withBase(std::move(users), {{.Name = "team", .UnixID = 10}}));
  // Five users are named and the other 1000 - 5 = 995 are counted.
  EXPECT_EQ(findings,
            std::vector<std::string>{"UnixID 0 is shared by [[Users]] #1 u0, #2 u1, #3 u2, #4 u3, #5 u4 and 995 more"});
}

}  // namespace
}  // namespace veyrun
