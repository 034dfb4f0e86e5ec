#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ldap/filter/filter.h"
#include "ldap/ldap.h"
#include "logging/logging.h"
#include "service/config_handler.h"
#include "service/password.h"
#include "service/service_maps.h"
#include "stats/stats.h"

namespace veyrun {
namespace {

std::string hexDigest(std::string_view password, bool upper = false) {
  std::string out;
  for (uint8_t b : ComputeSHA256(password)) out += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
  return out;
}

class FakeConn : public ldap::ServerConn {
 public:
  uint64_t ID() const override { return 7; }
  std::string RemoteAddress() const override { return "127.0.0.1:4242"; }
  void Close() override {}
};

template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(aw), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

config testConfig() {
  config cfg;
  cfg.Backend.BaseDN = "dc=example,dc=com";
  cfg.Groups = {{"staff", 5501}, {"Staff2", 5502}, {"lonely", 5503}, {"twin", 5504}, {"twin-b", 5504}};
  cfg.Users = {
      {"alice", {5502, 5501}, hexDigest("alicepw"), 5501, {"ssh-ed25519 AAAA1 alice", "ssh-rsa BBBB alice"}, 5001},
      {"Bob", {}, hexDigest("bobpw", /*upper=*/true), 5502, {}, 5002},
      {"dup", {}, hexDigest("first"), 5501, {}, 5003},
      {"dup", {}, hexDigest("second"), 5501, {}, 5004},
      {"short", {}, "abc", 5501, {}, 5005},
      {"orphan", {5504}, hexDigest("x"), 9999, {}, 5006},
  };
  return cfg;
}

class ConfigHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitStats(); }
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    handler_ = std::make_unique<configHandler>(cfg_);
    startupLog_ = ::testing::internal::GetCapturedStderr();
  }
  int64_t counter(const char* key) { return stats_frontend().Get(key); }

  config cfg_ = testConfig();
  std::unique_ptr<configHandler> handler_;
  std::string startupLog_;
  FakeConn conn_;
};

TEST_F(ConfigHandlerTest, WarnsAtStartAboutDigestsThatCanNeverMatch) {
  EXPECT_NE(startupLog_.find("WARN"), std::string::npos);
  EXPECT_NE(startupLog_.find("User short has a PassSHA256 that is not 64 hexadecimal digits"),
            std::string::npos)
      << startupLog_;
  EXPECT_EQ(startupLog_.find("alice"), std::string::npos);
}

TEST_F(ConfigHandlerTest, BindOutcomesAndTheirLogLines) {
  struct Case {
    const char* name;
    std::string dn, password;
    uint64_t code;
    std::string logged;  // the WARNING text, empty on success
  } cases[] = {
      {"success", "cn=alice,ou=staff,dc=example,dc=com", "alicepw", 0, ""},
      {"DN letter case ignored", "CN=Alice,OU=Staff,DC=Example,DC=Com", "alicepw", 0, ""},
      {"configured name with capitals", "cn=bob,ou=staff2,dc=example,dc=com", "bobpw", 0, ""},
      {"no prefixes", "alice,staff,dc=example,dc=com", "alicepw", 0, ""},
      {"last duplicate wins", "cn=dup,ou=staff,dc=example,dc=com", "second", 0, ""},
      {"earlier duplicate loses", "cn=dup,ou=staff,dc=example,dc=com", "first", 49,
       "Bind Error: invalid credentials as cn=dup,ou=staff,dc=example,dc=com from 127.0.0.1:4242"},
      {"wrong password", "cn=alice,ou=staff,dc=example,dc=com", "nope", 49,
       "Bind Error: invalid credentials as cn=alice,ou=staff,dc=example,dc=com from 127.0.0.1:4242"},
      {"empty password", "cn=alice,ou=staff,dc=example,dc=com", "", 49,
       "Bind Error: invalid credentials as cn=alice,ou=staff,dc=example,dc=com from 127.0.0.1:4242"},
      {"digest not 64 hex digits", "cn=short,ou=staff,dc=example,dc=com", "abc", 49,
       "Bind Error: invalid credentials as cn=short,ou=staff,dc=example,dc=com from 127.0.0.1:4242"},
      {"blank after comma", "cn=alice, ou=staff,dc=example,dc=com", "alicepw", 49,
       "Bind Error: Group  ou=staff not found."},
      {"three parts", "cn=alice,ou=staff,o=x,dc=example,dc=com", "alicepw", 49,
       "Bind Error: BindDN cn=alice,ou=staff,o=x,dc=example,dc=com should have only one or two parts (has 3)"},
      {"the base itself", "dc=example,dc=com", "alicepw", 49,
       "Bind Error: BindDN dc=example,dc=com not our BaseDN dc=example,dc=com"},
      {"other suffix", "cn=alice,ou=staff,dc=example,dc=org", "alicepw", 49,
       "Bind Error: BindDN cn=alice,ou=staff,dc=example,dc=org not our BaseDN dc=example,dc=com"},
      {"suffix without comma", "cn=alice,ou=staffdc=example,dc=com", "alicepw", 49,
       "Bind Error: BindDN cn=alice,ou=staffdc=example,dc=com not our BaseDN dc=example,dc=com"},
      {"anonymous", "", "", 49, "Bind Error: BindDN  not our BaseDN dc=example,dc=com"},
      {"unknown user", "cn=nobody,ou=staff,dc=example,dc=com", "x", 49, "Bind Error: User nobody not found."},
      {"unknown group", "cn=alice,ou=nogroup,dc=example,dc=com", "alicepw", 49,
       "Bind Error: Group nogroup not found."},
      {"not the primary group", "cn=alice,ou=staff2,dc=example,dc=com", "alicepw", 49,
       "Bind Error: User alice primary group is not staff2."},
      {"one part has an empty group", "cn=alice,dc=example,dc=com", "alicepw", 49,
       "Bind Error: Group  not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t reqs = counter("bind_reqs"), successes = counter("bind_successes");
    ::testing::internal::CaptureStderr();
    ldap::BindOutcome got = run(handler_->Bind(c.dn, c.password, conn_));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.ResultCode, c.code);
    EXPECT_FALSE(got.Err.has_value());
    EXPECT_EQ(counter("bind_reqs"), reqs + 1);
    EXPECT_EQ(counter("bind_successes"), successes + (c.code == 0 ? 1 : 0));
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");  // DEBUG lines stay below the threshold
    } else {
      EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
      EXPECT_TRUE(logged.ends_with(" " + c.logged + "\n")) << logged;
    }
    // Neither the password nor a digest ever reaches a log line.
    if (!c.password.empty()) {
      EXPECT_EQ(logged.find(" " + c.password), std::string::npos);
    }
    EXPECT_EQ(logged.find(hexDigest(c.password)), std::string::npos);
  }
}

TEST_F(ConfigHandlerTest, OnePartDNNeedsAGroupWithAnEmptyName) {
  cfg_.Groups.push_back({"", 5501});
  configHandler h(cfg_);
  EXPECT_EQ(h.bind("cn=alice,dc=example,dc=com", "alicepw", "p").ResultCode, 0u);
  EXPECT_EQ(h.bind("cn=bob,dc=example,dc=com", "bobpw", "p").ResultCode, 49u);
}

TEST_F(ConfigHandlerTest, DebugLinesOfABind) {
  log.SetDebug(true);
  ::testing::internal::CaptureStderr();
  (void)handler_->bind("CN=Alice,ou=staff,dc=example,dc=com", "alicepw", "127.0.0.1:9");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  log.SetDebug(false);
  EXPECT_NE(logged.find(" Bind request as cn=alice,ou=staff,dc=example,dc=com from 127.0.0.1:9\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" Bind success as cn=alice,ou=staff,dc=example,dc=com from 127.0.0.1:9\n"),
            std::string::npos)
      << logged;
}

ldap::SearchRequest request(std::string base, std::string filter) {
  ldap::SearchRequest r;
  r.BaseDN = std::move(base);
  r.Scope = ldap::ScopeWholeSubtree;
  r.Filter = std::move(filter);
  return r;
}

TEST_F(ConfigHandlerTest, SearchRefusals) {
  const std::string bound = "cn=alice,ou=staff,dc=example,dc=com";
  struct Case {
    const char* name;
    std::string bound, base, filter;
    uint64_t code;
    std::string error;
  } cases[] = {
      {"anonymous", "", "dc=example,dc=com", "(uid=alice)", 50, "Search Error: Anonymous BindDN not allowed "},
      {"base outside", bound, "dc=com", "(uid=alice)", 50,
       "Search Error: search BaseDN dc=com is not in our BaseDN dc=example,dc=com"},
      {"base lower-cased in the text", bound, "DC=Org", "(uid=alice)", 50,
       "Search Error: search BaseDN dc=org is not in our BaseDN dc=example,dc=com"},
      {"filter cannot be read", bound, "dc=example,dc=com", "(uid=alice", 1,
       "Search Error: error parsing filter: (uid=alice"},
      {"other object class", bound, "dc=example,dc=com", "(objectClass=person)", 1,
       "Search Error: unhandled filter type: person [(objectClass=person)]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t reqs = counter("search_reqs"), successes = counter("search_successes");
    ldap::SearchOutcome got = run(handler_->Search(c.bound, request(c.base, c.filter), conn_));
    ASSERT_TRUE(got.Err.has_value());
    EXPECT_EQ(got.Err->Text(), c.error);
    EXPECT_EQ(got.Result.ResultCode, c.code);
    EXPECT_TRUE(got.Result.Entries.empty());
    EXPECT_EQ(counter("search_reqs"), reqs + 1);
    EXPECT_EQ(counter("search_successes"), successes);
  }
}

std::vector<std::string> dns(const std::vector<SharedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->DN);
  return out;
}

TEST_F(ConfigHandlerTest, SearchChoosesAccountsOrGroups) {
  const std::string bound = "cn=alice,ou=staff,dc=example,dc=com";
  const std::vector<std::string> accounts = {
      "cn=alice,ou=staff,dc=example,dc=com", "cn=Bob,ou=Staff2,dc=example,dc=com",
      "cn=dup,ou=staff,dc=example,dc=com",   "cn=dup,ou=staff,dc=example,dc=com",
      "cn=short,ou=staff,dc=example,dc=com", "cn=orphan,ou=,dc=example,dc=com"};
  const std::vector<std::string> groups = {
      "cn=staff,ou=groups,dc=example,dc=com", "cn=Staff2,ou=groups,dc=example,dc=com",
      "cn=lonely,ou=groups,dc=example,dc=com", "cn=twin,ou=groups,dc=example,dc=com",
      "cn=twin-b,ou=groups,dc=example,dc=com"};
  struct Case {
    std::string base, filter;
    std::vector<std::string> dns;
  } cases[] = {
      {"dc=example,dc=com", "(objectClass=posixAccount)", accounts},
      {"DC=Example,DC=com", "(objectclass=*)", accounts},
      {"ou=staff,dc=example,dc=com", "(&(objectClass=posixAccount)(cn=*))", accounts},
      {"dc=example,dc=com", "(objectClass=PosixGroup)", groups},
      {"dc=example,dc=com", "(|(objectClass=posixGroup)(uid=x))", groups},
      // From the index: only the candidates of the equality test.
      {"dc=example,dc=com", "(uid=alice)", {accounts[0]}},
      {"dc=example,dc=com", "(&(objectClass=posixAccount)(uid=ALICE))", {accounts[0]}},
      {"dc=example,dc=com", "(&(objectClass=posixAccount)(uidNumber=5002))", {accounts[1]}},
      {"dc=example,dc=com", "(&(objectClass=posixAccount)(gidNumber=5501)(cn=dup))", {accounts[2], accounts[3]}},
      {"dc=example,dc=com", "(&(objectClass=posixGroup)(memberUid=alice))", {groups[0], groups[1]}},
      {"dc=example,dc=com", "(&(objectClass=posixGroup)(gidNumber=5504))", {groups[3], groups[4]}},
      {"dc=example,dc=com", "(uid=nobody)", {}},
      // Not answerable from the index: every entry is offered.
      {"dc=example,dc=com", "(|(uid=alice)(uid=Bob))", accounts},
      {"dc=example,dc=com", "(!(uid=alice))", accounts},
      {"dc=example,dc=com", "(&(uid=alice)(cn=a*))", accounts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const int64_t reqs = counter("search_reqs"), successes = counter("search_successes");
    ldap::SearchOutcome got = run(handler_->Search(bound, request(c.base, c.filter), conn_));
    ASSERT_FALSE(got.Err.has_value()) << got.Err->Text();
    EXPECT_EQ(got.Result.ResultCode, 0u);
    EXPECT_EQ(dns(got.Result.Entries), c.dns);
    EXPECT_EQ(counter("search_reqs"), reqs + 1);
    EXPECT_EQ(counter("search_successes"), successes + 1);
  }
}

// What the server sends: the entries that the filter keeps, in order.
std::vector<std::string> matching(const std::vector<SharedEntry>& entries, const std::string& filter,
                                  uint64_t& code) {
  auto compiled = ldap::CompileFilter(filter);
  std::vector<std::string> out;
  code = 0;
  for (const auto& e : entries) {
    ldap::FilterMatch m = ldap::ServerApplyFilter(**compiled, *e);
    if (m.ResultCode != 0) {
      code = m.ResultCode;
      break;
    }
    if (m.Matches) out.push_back(e->DN);
  }
  return out;
}

TEST_F(ConfigHandlerTest, IndexedCandidatesMatchLikeTheFullWalk) {
  const char* filters[] = {
      "(uid=alice)", "(UID=Alice)", "(cn=bob)", "(uidNumber=5001)", "(gidNumber=5501)",
      "(&(uid=dup)(uidNumber=5004))", "(&(uid=alice)(!(gidNumber=5502)))", "(&(uid=alice)(|(cn=x)(cn=alice)))",
      "(&(&(objectClass=posixAccount)(uid=orphan))(ou=*))", "(&(uid=orphan)(ou>=a))", "(&(uid=nobody)(cn=a*))", "(&(uid=alice)(uid=Bob))",
      "(&(objectClass=posixGroup)(memberUid=dup))", "(&(objectClass=posixGroup)(cn=twin))",
      "(&(objectClass=posixGroup)(gidNumber=5504)(memberUid=orphan))", "(memberUid=alice)",
  };
  const std::string bound = "cn=alice,ou=staff,dc=example,dc=com";
  for (const char* f : filters) {
    SCOPED_TRACE(f);
    auto type = ldap::GetFilterType(f);
    ASSERT_TRUE(type);
    const EntrySet& all = *type == "posixgroup" ? handler_->Groups() : handler_->Accounts();
    ldap::SearchOutcome got = handler_->search(bound, request("dc=example,dc=com", f), "p");
    ASSERT_FALSE(got.Err.has_value());
    uint64_t fullCode = 0, indexCode = 0;
    auto full = matching(all.All(), f, fullCode);
    auto indexed = matching(got.Result.Entries, f, indexCode);
    EXPECT_EQ(indexed, full);
    EXPECT_EQ(indexCode, fullCode);
  }
}

struct Attr {
  std::string name;
  std::vector<std::string> values;
  bool operator==(const Attr&) const = default;
};
std::vector<Attr> attrs(const ldap::Entry& e) {
  std::vector<Attr> out;
  for (const auto& a : e.Attributes) out.push_back({a->Name, a->Values});
  return out;
}

TEST_F(ConfigHandlerTest, AccountEntriesAttributeByAttribute) {
  const auto& accounts = handler_->Accounts().All();
  ASSERT_EQ(accounts.size(), 6u);
  EXPECT_EQ(accounts[0]->DN, "cn=alice,ou=staff,dc=example,dc=com");
  EXPECT_EQ(attrs(*accounts[0]),
            (std::vector<Attr>{
                {"cn", {"alice"}},
                {"uid", {"alice"}},
                {"ou", {"staff"}},
                {"uidNumber", {"5001"}},
                {"accountStatus", {"active"}},
                {"objectClass", {"posixAccount"}},
                {"homeDirectory", {"/home/alice"}},
                {"loginShell", {"/bin/bash"}},
                {"description", {"alice via LDAP"}},
                {"gecos", {"alice via LDAP"}},
                {"gidNumber", {"5501"}},
                // Other groups only; the primary group named again appears once.
                {"memberOf", {"cn=Staff2,ou=groups,dc=example,dc=com", "cn=staff,ou=groups,dc=example,dc=com"}},
                {"sshPublicKey", {"ssh-ed25519 AAAA1 alice", "ssh-rsa BBBB alice"}},
            }));
  // No keys: no sshPublicKey; no other groups: an empty memberOf.
  EXPECT_EQ(attrs(*accounts[1]).back(), (Attr{"memberOf", {}}));
  EXPECT_EQ(attrs(*accounts[1]).size(), 12u);
  // Primary group not configured: empty ou; both twins in memberOf.
  EXPECT_EQ(accounts[5]->DN, "cn=orphan,ou=,dc=example,dc=com");
  EXPECT_EQ(attrs(*accounts[5])[2], (Attr{"ou", {""}}));
  EXPECT_EQ(attrs(*accounts[5])[10], (Attr{"gidNumber", {"9999"}}));
  EXPECT_EQ(attrs(*accounts[5])[11],
            (Attr{"memberOf", {"cn=twin,ou=groups,dc=example,dc=com", "cn=twin-b,ou=groups,dc=example,dc=com"}}));
}

TEST_F(ConfigHandlerTest, GroupEntriesAttributeByAttribute) {
  const auto& groups = handler_->Groups().All();
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0]->DN, "cn=staff,ou=groups,dc=example,dc=com");
  EXPECT_EQ(attrs(*groups[0]),
            (std::vector<Attr>{
                {"cn", {"staff"}},
                {"description", {"staff via LDAP"}},
                {"gidNumber", {"5501"}},
                {"objectClass", {"posixGroup"}},
                // alice once although she names it twice; dup once for two users.
                {"uniqueMember",
                 {"cn=alice,ou=staff,dc=example,dc=com", "cn=dup,ou=staff,dc=example,dc=com",
                  "cn=short,ou=staff,dc=example,dc=com"}},
                {"memberUid", {"alice", "dup", "short"}},
            }));
  EXPECT_EQ(attrs(*groups[2]),
            (std::vector<Attr>{{"cn", {"lonely"}},
                               {"description", {"lonely via LDAP"}},
                               {"gidNumber", {"5503"}},
                               {"objectClass", {"posixGroup"}},
                               {"uniqueMember", {}},
                               {"memberUid", {}}}));
  EXPECT_EQ(attrs(*groups[1])[5], (Attr{"memberUid", {"Bob", "alice"}}));
}

TEST_F(ConfigHandlerTest, MembershipHelpers) {
  EXPECT_EQ(handler_->getGroupName(5501), "staff");
  EXPECT_EQ(handler_->getGroupName(5504), "twin");  // the first of two
  EXPECT_EQ(handler_->getGroupName(9999), "");
  EXPECT_EQ(handler_->getGroupDNs({5504, 5501, 5504}),
            (std::vector<std::string>{"cn=staff,ou=groups,dc=example,dc=com", "cn=twin,ou=groups,dc=example,dc=com",
                                      "cn=twin-b,ou=groups,dc=example,dc=com"}));
  EXPECT_TRUE(handler_->getGroupDNs({42}).empty());
  EXPECT_EQ(handler_->getGroupMembers(5502),
            (std::vector<std::string>{"cn=Bob,ou=Staff2,dc=example,dc=com", "cn=alice,ou=staff,dc=example,dc=com"}));
  EXPECT_EQ(handler_->getGroupMemberIDs(5501), (std::vector<std::string>{"alice", "dup", "short"}));
  EXPECT_EQ(handler_->getGroupMemberIDs(9999), std::vector<std::string>{"orphan"});
  EXPECT_TRUE(handler_->getGroupMembers(5503).empty());
}

TEST_F(ConfigHandlerTest, CloseCountsEachConnection) {
  const int64_t closes = counter("closes");
  run(handler_->Close(conn_));
  run(handler_->Close(conn_));
  EXPECT_EQ(counter("closes"), closes + 2);
}

TEST_F(ConfigHandlerTest, SearchesShareTheBuiltEntries) {
  const std::string bound = "cn=alice,ou=staff,dc=example,dc=com";
  auto a = handler_->search(bound, request("dc=example,dc=com", "(uid=alice)"), "p");
  auto b = handler_->search(bound, request("dc=example,dc=com", "(objectClass=posixAccount)"), "p");
  ASSERT_EQ(a.Result.Entries.size(), 1u);
  EXPECT_EQ(a.Result.Entries[0].get(), b.Result.Entries[0].get());
  EXPECT_EQ(a.Result.Entries[0].get(), handler_->Accounts().All()[0].get());
}

}  // namespace
}  // namespace veyrun
