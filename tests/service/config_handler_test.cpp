/*
 * Tests configHandler, which answers LDAP binds, searches, compares and closes from a
 * configuration. The fixtures build a handler and capture what it logs at the start; tests then
 * run its coroutine methods through RunToEnd with a fake connection, or call bind, search and
 * compare directly with a peer string. A search gives candidates, not the final answer: the server
 * applies the filter afterwards, a step that matching repeats here. Counters and log outlive a
 * single test, so tests compare counter differences and set the debug level back.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ber/read.h"
#include "ldap/filter/filter.h"
#include "ldap/server/detail/search_encode.h"
#include "ldap/ldap.h"
#include "logging/logging.h"
#include "service/config_backend/config_handler.h"
#include "service/config_backend/operational_attributes.h"
#include "service/config_backend/password.h"
#include "service/statistics/service_maps.h"
#include "stats/stats.h"
#include "tests/support/hex.h"
#include "tests/service/handler_calls.h"
#include "tests/support/password_digest.h"

namespace veyrun {
namespace {

// Every entry a search offers the server, those it makes as they are sent too.
std::vector<SharedEntry> offered(const ldap::ServerSearchResult& result) {
  std::vector<SharedEntry> out = result.Entries;
  // Later may be null, and At(i) may give a null entry, which is left out. Its entries follow
  // those of Entries, so the order in which the server would send them is kept.
  for (size_t i = 0; result.Later && i < result.Later->Size(); ++i)
    if (SharedEntry e = result.Later->At(i)) out.push_back(std::move(e));
  return out;
}

// Goes by index, which follows the order of the users in the configuration; tests rely on that
// when they take entry 0 for alice and entry 5 for orphan.
std::vector<SharedEntry> accountsOf(const configHandler& h) {
  std::vector<SharedEntry> out;
  for (uint32_t i = 0; i < h.Entries().Accounts(); ++i) out.push_back(h.Entries().Account(i));
  return out;
}

std::vector<SharedEntry> groupsOf(const configHandler& h) {
  std::vector<SharedEntry> out;
  for (uint32_t i = 0; i < h.Entries().Groups(); ++i) out.push_back(h.Entries().Group(i));
  return out;
}


using testsupport::FakeConn;
using testsupport::RunToEnd;

// The records are chosen for their oddities: twin and twin-b share ID 5504, alice names her
// primary group 5501 again, Bob's digest is in capitals, dup occurs twice with different
// passwords, the digest of short is too short, and the primary group 9999 of orphan does not
// exist. Later tests address the entries by position, so a new record belongs at the end, and even
// there the expected lists change.
config testConfig() {
  config cfg;
  cfg.Backend.BaseDN = "dc=example,dc=com";
  // This is 2026-03-14 15:09:26 UTC, which the tests of operational attributes expect as
  // 20260314150926Z.
  cfg.Origin.Modified = std::chrono::system_clock::time_point(std::chrono::seconds(1773500966));
  cfg.Groups = {{"staff", 5501}, {"Staff2", 5502}, {"lonely", 5503}, {"twin", 5504}, {"twin-b", 5504}};
  // The fields are, in order: name, other groups, password digest, primary group, SSH keys and
  // UnixID.
  cfg.Users = {
      {"alice", {5502, 5501}, testsupport::PassSHA256Of("alicepw"), 5501, {"ssh-ed25519 AAAA1 alice", "ssh-rsa BBBB alice"}, 5001},
      {"Bob", {}, testsupport::PassSHA256Of("bobpw", /*upper=*/true), 5502, {}, 5002},
      {"dup", {}, testsupport::PassSHA256Of("first"), 5501, {}, 5003},
      {"dup", {}, testsupport::PassSHA256Of("second"), 5501, {}, 5004},
      {"short", {}, "abc", 5501, {}, 5005},
      {"orphan", {5504}, testsupport::PassSHA256Of("x"), 9999, {}, 5006},
  };
  return cfg;
}

class ConfigHandlerTest : public ::testing::Test {
 protected:
  // The counters live outside the handler. They are set up once for the suite and go on growing
  // from test to test.
  static void SetUpTestSuite() { InitStats(); }
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    // The capture spans the constructor alone, since that is where the warnings about the
    // configuration are written. Tests that capture again later then see only their own lines.
    handler_ = std::make_unique<configHandler>(cfg_);
    startupLog_ = ::testing::internal::GetCapturedStderr();
  }
  int64_t counter(const char* key) { return stats_frontend().Get(key); }


  // handler_ is built from this in SetUp. A test that changes it afterwards has to build a handler
  // of its own, as DisabledUserCannotBind does.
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
  // A digest that decodes must not bring its user's name into the log.
  EXPECT_EQ(startupLog_.find("alice"), std::string::npos);
}

// The client gets 49, invalid credentials, for an unknown user, a wrong group and a wrong password
// alike, so the code does not tell which it was; the reason stands only in the log. The one other
// refusal is 53, unwillingToPerform, for a name without a password: LDAP calls that an
// unauthenticated bind, and a client that took its success for a login would let in anyone who
// leaves the password empty.
TEST_F(ConfigHandlerTest, BindOutcomesAndTheirLogLines) {
  struct Case {
    const char* name;
    // A full DN is the user, the primary group and the base. In the row with \61lice the escape is
    // the hexadecimal code of the letter a, which gives alice. In the row with the escaped comma
    // the backslash makes the comma part of the value, so alice\,ou=staff is one part and is
    // looked up as one user name.
    std::string dn, password;
    uint64_t code;
    std::string logged;  // the WARNING text, empty on success
  } cases[] = {
      {"success", "cn=alice,ou=staff,dc=example,dc=com", "alicepw", 0, ""},
      {"DN letter case ignored", "CN=Alice,OU=Staff,DC=Example,DC=Com", "alicepw", 0, ""},
      {"configured name with capitals", "cn=bob,ou=staff2,dc=example,dc=com", "bobpw", 0, ""},
      {"blanks around separators", "cn = alice , ou=staff ,dc=example, DC = com", "alicepw", 0, ""},
      {"hex escape in the name", "cn=\\61lice,ou=staff,dc=example,dc=com", "alicepw", 0, ""},
      {"last duplicate wins", "cn=dup,ou=staff,dc=example,dc=com", "second", 0, ""},
      {"earlier duplicate loses", "cn=dup,ou=staff,dc=example,dc=com", "first", 49,
       "Bind Error: invalid credentials as cn=dup,ou=staff,dc=example,dc=com from 127.0.0.1:4242"},
      {"wrong password", "cn=alice,ou=staff,dc=example,dc=com", "nope", 49,
       "Bind Error: invalid credentials as cn=alice,ou=staff,dc=example,dc=com from 127.0.0.1:4242"},
      {"name without a password", "cn=alice,ou=staff,dc=example,dc=com", "", 53,
       "Bind Error: unauthenticated bind (a name without a password) as cn=alice,ou=staff,dc=example,dc=com from "
       "127.0.0.1:4242"},
      {"digest not 64 hex digits", "cn=short,ou=staff,dc=example,dc=com", "abc", 49,
       "Bind Error: invalid credentials as cn=short,ou=staff,dc=example,dc=com from 127.0.0.1:4242"},
      {"blank after comma", "cn=alice, ou=staff,dc=example,dc=com", "alicepw", 0, ""},
      {"not a DN", "alice,staff,dc=example,dc=com", "alicepw", 49,
       "Bind Error: BindDN alice,staff,dc=example,dc=com not our BaseDN dc=example,dc=com from 127.0.0.1:4242"},
      {"user named by another type", "uid=alice,ou=staff,dc=example,dc=com", "alicepw", 49,
       "Bind Error: User uid=alice not found from 127.0.0.1:4242"},
      {"escaped comma is not a separator", "cn=alice\\,ou=staff,dc=example,dc=com", "alicepw", 49,
       "Bind Error: User alice\\,ou=staff not found from 127.0.0.1:4242"},
      {"three parts", "cn=alice,ou=staff,o=x,dc=example,dc=com", "alicepw", 49,
       "Bind Error: BindDN cn=alice,ou=staff,o=x,dc=example,dc=com should have only one or two parts (has 3) from 127.0.0.1:4242"},
      {"the base itself", "dc=example,dc=com", "alicepw", 49,
       "Bind Error: BindDN dc=example,dc=com not our BaseDN dc=example,dc=com from 127.0.0.1:4242"},
      {"other suffix", "cn=alice,ou=staff,dc=example,dc=org", "alicepw", 49,
       "Bind Error: BindDN cn=alice,ou=staff,dc=example,dc=org not our BaseDN dc=example,dc=com from 127.0.0.1:4242"},
      {"suffix without comma", "cn=alice,ou=staffdc=example,dc=com", "alicepw", 49,
       "Bind Error: BindDN cn=alice,ou=staffdc=example,dc=com not our BaseDN dc=example,dc=com from 127.0.0.1:4242"},
      {"anonymous", "", "", 0, ""},
      {"no name but a password", "", "x", 49, "Bind Error: BindDN  not our BaseDN dc=example,dc=com from 127.0.0.1:4242"},
      {"unknown user", "cn=nobody,ou=staff,dc=example,dc=com", "x", 49, "Bind Error: User nobody not found from 127.0.0.1:4242"},
      {"unknown group", "cn=alice,ou=nogroup,dc=example,dc=com", "alicepw", 49,
       "Bind Error: Group nogroup not found from 127.0.0.1:4242"},
      {"not the primary group", "cn=alice,ou=staff2,dc=example,dc=com", "alicepw", 49,
       "Bind Error: User alice primary group is not staff2 from 127.0.0.1:4242"},
      {"one part has an empty group", "cn=alice,dc=example,dc=com", "alicepw", 49,
       "Bind Error: Group  not found from 127.0.0.1:4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The values before the call are kept so that the row can check the step: one more request,
    // and one more success or one more error, but not both.
    const int64_t reqs = counter("bind_reqs"), successes = counter("bind_successes"),
                  errors = counter("bind_errors");
    ::testing::internal::CaptureStderr();
    ldap::BindOutcome got = RunToEnd(handler_->Bind(c.dn, c.password, conn_));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.ResultCode, c.code);
    // A refusal is an ordinary answer with a result code. Err stays unset even where the bind
    // fails.
    EXPECT_FALSE(got.Err.has_value());
    EXPECT_EQ(counter("bind_reqs"), reqs + 1);
    EXPECT_EQ(counter("bind_successes"), successes + (c.code == 0 ? 1 : 0));
    EXPECT_EQ(counter("bind_errors"), errors + (c.code == 0 ? 0 : 1));
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");  // DEBUG lines stay below the threshold
    } else {
      EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
      // The text is matched with the blank before it and the newline after it, so nothing may
      // follow it on the line, while whatever the logger puts in front is left open.
      EXPECT_TRUE(logged.ends_with(" " + c.logged + "\n")) << logged;
    }
    // Neither the password nor a digest ever reaches a log line.
    if (!c.password.empty()) {
      // The blank keeps a short password from matching inside a word: the password x would
      // otherwise be found in dc=example.
      EXPECT_EQ(logged.find(" " + c.password), std::string::npos);
    }
    EXPECT_EQ(logged.find(testsupport::PassSHA256Of(c.password)), std::string::npos);
  }
}

// A disabled user stays listed but cannot log in, with the right password or not.
TEST_F(ConfigHandlerTest, DisabledUserCannotBind) {
  // The flag goes into cfg_ first and a second handler is built from it, because handler_ was
  // already made in SetUp.
  cfg_.Users[0].Disabled = true;
  configHandler h(cfg_);
  // From two addresses: the same line twice in a row would be collapsed.
  for (const auto& [password, peer] : {std::pair{"alicepw", "127.0.0.1:4242"}, std::pair{"nope", "127.0.0.2:4242"}}) {
    SCOPED_TRACE(password);
    ::testing::internal::CaptureStderr();
    // The right and the wrong password give the same code and the same text, so neither the client
    // nor the log learns whether the password was right.
    EXPECT_EQ(h.bind("cn=alice,ou=staff,dc=example,dc=com", password, peer).ResultCode, 49u);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.ends_with(
        fmt::format(" Bind Error: account disabled as cn=alice,ou=staff,dc=example,dc=com from {}\n", peer)))
        << logged;
  }
  // Disabling alice leaves the other users as they were.
  EXPECT_EQ(h.bind("cn=bob,ou=staff2,dc=example,dc=com", "bobpw", "p").ResultCode, 0u);
}

// With one part before the base there is no group part, and the group name looked up is empty. A
// group with an empty name and ID 5501 makes that lookup succeed, and alice gets in because her
// primary group is 5501. Bob's is 5502, so he is still refused although his password is right.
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
  // The log is shared by the tests in this process. Left on, debug lines would break those that
  // expect an empty log after a successful bind.
  log.SetDebug(false);
  // The DN is logged in lower case although the client sent CN=Alice. The blank in front and the
  // newline behind make this a match up to the end of the line.
  EXPECT_NE(logged.find(" Bind request as cn=alice,ou=staff,dc=example,dc=com from 127.0.0.1:9\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" Bind success as cn=alice,ou=staff,dc=example,dc=com from 127.0.0.1:9\n"),
            std::string::npos)
      << logged;
}

// Asks for the whole subtree; a test that needs another scope sets it on the result. Only the
// filter's text is filled in, not CompiledFilter, so the handler has to parse it itself.
ldap::SearchRequest request(std::string base, std::string filter) {
  ldap::SearchRequest r;
  r.BaseDN = std::move(base);
  r.Scope = ldap::ScopeWholeSubtree;
  r.Filter = std::move(filter);
  return r;
}

// A refused search sets Err and a result code together: 50, insufficientAccessRights, for who asks
// or where, and 1, operationsError, for a filter that cannot be parsed. An empty base is special
// only with base scope, where it names the root DSE. In the two root rows the scope is the whole
// subtree, so the base is treated like any other that lies outside ours.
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
      {"base not a DN", bound, "example,dc=com", "(uid=alice)", 50,
       "Search Error: search BaseDN example,dc=com is not in our BaseDN dc=example,dc=com"},
      {"base is a text suffix only", bound, "dc=myexample,dc=com", "(uid=alice)", 50,
       "Search Error: search BaseDN dc=myexample,dc=com is not in our BaseDN dc=example,dc=com"},
      {"root, subtree, anonymous", "", "", "(objectClass=*)", 50, "Search Error: Anonymous BindDN not allowed "},
      {"root, subtree, bound", bound, "", "(objectClass=*)", 50,
       "Search Error: search BaseDN  is not in our BaseDN dc=example,dc=com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t reqs = counter("search_reqs"), successes = counter("search_successes");
    ldap::SearchOutcome got = RunToEnd(handler_->Search(c.bound, request(c.base, c.filter), conn_));
    // Asserted, because the text is read through Err on the next line.
    ASSERT_TRUE(got.Err.has_value());
    EXPECT_EQ(got.Err->Text(), c.error);
    EXPECT_EQ(got.Result.ResultCode, c.code);
    EXPECT_TRUE(offered(got.Result).empty());
    EXPECT_EQ(counter("search_reqs"), reqs + 1);
    // A refusal counts as a request but not as a success.
    EXPECT_EQ(counter("search_successes"), successes);
  }
}

std::vector<std::string> dns(const std::vector<SharedEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->DN);
  return out;
}

// What the server sends: the entries that the filter keeps, in order.
std::vector<std::string> matching(const std::vector<SharedEntry>& entries, const std::string& filter,
                                  uint64_t& code) {
  // The filter has to compile, since the result is dereferenced directly. ServerApplyFilter is the
  // library's own function, so the outcome is what a client would get.
  auto compiled = ldap::CompileFilter(filter);
  std::vector<std::string> out;
  code = 0;
  for (const auto& e : entries) {
    ldap::FilterMatch m = ldap::ServerApplyFilter(**compiled, *e);
    // An entry the filter cannot be applied to ends the search with that code. The entries found
    // before it stay in the result, and the caller checks the code separately.
    if (m.ResultCode != 0) {
      code = m.ResultCode;
      break;
    }
    if (m.Matches) out.push_back(e->DN);
  }
  return out;
}

// a is taken by value, so the caller's list is not changed by the insert.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ConfigSearchTest : public ConfigHandlerTest {
 protected:
  // Binds as alice, because the handler refuses an anonymous search. The result holds the
  // candidates; matching still has to apply the filter to them.
  ldap::SearchOutcome search(const std::string& filter, std::string base = "dc=example,dc=com") {
    return RunToEnd(handler_->Search(bound_, request(std::move(base), filter), conn_));
  }
  // Every entry with all it may be asked for.
  std::vector<SharedEntry> everything() const {
    auto out = accountsOf(*handler_);
    const auto groups = groupsOf(*handler_);
    out.insert(out.end(), groups.begin(), groups.end());
    const OperationalAttributes operational(cfg_.Origin.Modified);
    // The stored entries carry no operational attributes. Without this step the rows that filter
    // on entryUUID and hasSubordinates would find nothing in the full list and differ from what
    // the index gives.
    for (SharedEntry& e : out) e = operational.With(*e);
    return out;
  }

  const std::string bound_ = "cn=alice,ou=staff,dc=example,dc=com";
  // The DNs stand in configuration order. Both dup users have the same DN, so a[2] and a[3] are
  // equal strings, and orphan has an empty ou because its primary group is not configured.
  const std::vector<std::string> accounts_ = {
      "cn=alice,ou=staff,dc=example,dc=com", "cn=Bob,ou=Staff2,dc=example,dc=com",
      "cn=dup,ou=staff,dc=example,dc=com",   "cn=dup,ou=staff,dc=example,dc=com",
      "cn=short,ou=staff,dc=example,dc=com", "cn=orphan,ou=,dc=example,dc=com"};
  const std::vector<std::string> groups_ = {
      "cn=staff,ou=groups,dc=example,dc=com", "cn=Staff2,ou=groups,dc=example,dc=com",
      "cn=lonely,ou=groups,dc=example,dc=com", "cn=twin,ou=groups,dc=example,dc=com",
      "cn=twin-b,ou=groups,dc=example,dc=com"};
};

// The filter decides, not its object class: what a client receives, the same
// through the index as through every entry.
TEST_F(ConfigSearchTest, TheFilterDecidesWhatIsFound) {
  const auto& a = accounts_;
  const auto& g = groups_;
  struct Case {
    std::string filter;
    // Some rows traced: uidNumber>=5004 keeps the second dup (5004), short (5005) and orphan
    // (5006). gidNumber=5501 finds accounts and the group staff, as both kinds have the attribute.
    // The row with (!(gidNumber=5502)) still finds alice: 5502 is only one of her other groups,
    // and her gidNumber is 5501.
    std::vector<std::string> found;
  } cases[] = {
      {"(objectClass=posixAccount)", a},
      {"(objectClass=PosixGroup)", g},
      {"(objectclass=*)", concat(a, g)},
      {"(|(objectclass=posixGroup)(objectclass=groupOfNames))", g},
      {"(|(objectclass=groupOfNames)(objectclass=posixGroup))", g},
      {"(|(objectClass=posixGroup)(objectClass=posixAccount))", concat(a, g)},
      {"(uniqueMember=CN=Alice,OU=Staff,DC=Example,DC=com)", {g[0], g[1]}},
      {"(memberOf=cn=staff,ou=groups,dc=example,dc=com)", {a[0], a[2], a[3], a[4]}},
      {"(&(objectClass=sudoRole)(|(sudoHost=ALL)(sudoHost=host)))", {}},
      {"(&(objectClass=shadowAccount)(uid=alice))", {}},
      {"(objectClass=person)", a},
      {"(&(objectClass=inetOrgPerson)(objectClass=organizationalPerson)(uid=alice))", {a[0]}},
      {"(&(member=cn=alice,ou=staff,dc=example,dc=com)(objectClass=groupOfNames))", {g[0], g[1]}},
      {"(entryUUID=F2A3F197-239F-580C-9A4E-29D9BAAAD531)", {a[0]}},
      {"(&(objectClass=posixAccount)(hasSubordinates=FALSE))", a},
      {"(uid=alice)", {a[0]}},
      {"(UID=Alice)", {a[0]}},
      {"(cn=staff)", {g[0]}},
      {"(cn=twin*)", {g[3], g[4]}},
      {"(uid=*r*)", {a[4], a[5]}},
      {"(&(objectClass=posixAccount)(uidNumber>=5004))", {a[3], a[4], a[5]}},
      {"(&(objectClass=posixGroup)(gidNumber<=5501))", {g[0]}},
      {"(&(uid=dup)(uidNumber=5004))", {a[3]}},
      {"(&(uid=alice)(!(gidNumber=5502)))", {a[0]}},
      {"(&(uid=alice)(|(cn=x)(cn=alice)))", {a[0]}},
      {"(&(&(objectClass=posixAccount)(uid=orphan))(ou=*))", {a[5]}},
      {"(&(uid=alice)(uid=Bob))", {}},
      {"(&(objectClass=posixGroup)(memberUid=dup))", {g[0]}},
      {"(&(objectClass=posixGroup)(gidNumber=5504)(memberUid=orphan))", {g[3], g[4]}},
      {"(memberUid=alice)", {g[0], g[1]}},
      {"(gidNumber=5501)", {a[0], a[2], a[3], a[4], g[0]}},
      {"(uid~=BOB)", {a[1]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const int64_t reqs = counter("search_reqs"), successes = counter("search_successes");
    ldap::SearchOutcome got = search(c.filter);
    ASSERT_FALSE(got.Err.has_value()) << got.Err->Text();
    EXPECT_EQ(got.Result.ResultCode, 0u);
    uint64_t code = 0, fullCode = 0;
    // The filter is applied twice, here to the candidates and below to every entry. Equal results
    // show that the index leaves out nothing that would match and keeps the order. Without the
    // second check, a wrong expectation in the table could not be told from a wrong index.
    EXPECT_EQ(matching(offered(got.Result), c.filter, code), c.found);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(matching(everything(), c.filter, fullCode), c.found);
    EXPECT_EQ(counter("search_reqs"), reqs + 1);
    EXPECT_EQ(counter("search_successes"), successes + 1);
  }
}

// An indexed equality under And narrows the candidates; anything else offers all.
TEST_F(ConfigSearchTest, TheIndexNarrowsTheCandidates) {
  const auto& a = accounts_;
  const auto& g = groups_;
  const auto all = concat(a, g);
  struct Case {
    std::string filter;
    // What the handler offers before the filter is applied, which may be more than what matches:
    // the Or of alice and Bob offers all 11 entries although two match. An indexed value that
    // nobody has, as in (uid=nobody), offers none. The approximate match uid~= narrows like an
    // equality.
    std::vector<std::string> candidates;
  } cases[] = {
      {"(uid=alice)", {a[0]}},
      {"(&(objectClass=posixAccount)(uid=ALICE))", {a[0]}},
      {"(objectClass=posixAccount)", a},
      {"(&(objectClass=posixAccount)(uidNumber=5002))", {a[1]}},
      {"(&(objectClass=posixAccount)(gidNumber=5501)(cn=dup))", {a[2], a[3]}},
      {"(&(objectClass=posixGroup)(memberUid=alice))", {g[0], g[1]}},
      {"(&(objectClass=posixGroup)(gidNumber=5504))", {g[3], g[4]}},
      {"(objectClass=sudoRole)", {}},
      {"(uniqueMember=cn=alice,ou=staff,dc=example,dc=com)", {g[0], g[1]}},
      {"(&(uid=alice)(cn=a*))", {a[0]}},
      {"(&(uid~=alice)(uidNumber>=1))", {a[0]}},
      {"(uid=nobody)", {}},
      {"(|(uid=alice)(uid=Bob))", all},
      {"(!(uid=alice))", all},
      {"(&(description=x)(homeDirectory=/home/alice))", all},  // not indexed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ldap::SearchOutcome got = search(c.filter);
    ASSERT_FALSE(got.Err.has_value()) << got.Err->Text();
    // Compared without applying the filter, unlike in the test above. Too many candidates would
    // still give the client the right answer, but they would show that the index was not used.
    EXPECT_EQ(dns(offered(got.Result)), c.candidates);
  }
  // The filter the server compiled is the one used; the text is only logged.
  ldap::SearchRequest compiled = request("dc=example,dc=com", "(uid=Bob)");
  // Text and compiled filter disagree here, Bob against alice, so the entry offered tells which of
  // them was read.
  compiled.CompiledFilter = std::make_shared<const ldap::SearchFilter>(*ldap::ParseFilter("(uid=alice)"));
  EXPECT_EQ(dns(offered(handler_->search(bound_, compiled, "p").Result)), std::vector<std::string>{a[0]});
  // Any base within ours is accepted; the server applies the scope. A base
  // that names entries offers those alone, whatever the filter.
  struct Base {
    const char* dn;
    int scope;
    // ou=staff is not an entry itself but has entries below it. With subtree scope the filter's
    // index therefore decides and gives alice; with base scope the base would have to be an entry,
    // and nothing is offered. The DN of dup names two entries, and both are offered.
    std::vector<std::string> candidates;
  } bases[] = {
      {"DC=Example,DC=com", ldap::ScopeWholeSubtree, {a[0]}},
      {"ou=staff, dc=example,dc=com", ldap::ScopeWholeSubtree, {a[0]}},
      {"cn=bob,ou=staff2,dc=example,dc=com", ldap::ScopeWholeSubtree, {a[1]}},
      {"CN=Dup, ou=staff,dc=example,dc=com", ldap::ScopeBaseObject, {a[2], a[3]}},
      {"cn=staff,ou=groups,dc=example,dc=com", ldap::ScopeBaseObject, {g[0]}},
      {"ou=staff,dc=example,dc=com", ldap::ScopeBaseObject, {}},
      {"cn=nobody,ou=staff,dc=example,dc=com", ldap::ScopeBaseObject, {}},
  };
  for (const auto& b : bases) {
    SCOPED_TRACE(b.dn);
    ldap::SearchRequest req = request(b.dn, "(uid=alice)");
    req.Scope = b.scope;
    EXPECT_EQ(dns(offered(handler_->search(bound_, req, "p").Result)), b.candidates);
  }
}

// An attribute as plain values, so that one comparison of two lists covers names, values and the
// order of both. GoogleTest needs operator== for that.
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
  const auto accounts = accountsOf(*handler_);
  ASSERT_EQ(accounts.size(), 6u);
  EXPECT_EQ(accounts[0]->DN, "cn=alice,ou=staff,dc=example,dc=com");
  // The whole list is compared, so the order of the attributes counts as well. The checks further
  // down go by position: 2 is ou, 5 objectClass, 10 gidNumber and 11 memberOf. An attribute
  // inserted early shifts them all.
  EXPECT_EQ(attrs(*accounts[0]),
            (std::vector<Attr>{
                {"cn", {"alice"}},
                {"uid", {"alice"}},
                {"ou", {"staff"}},
                {"uidNumber", {"5001"}},
                {"accountStatus", {"active"}},
                {"objectClass",
                 {"posixAccount", "top", "person", "organizationalPerson", "inetOrgPerson", "ldapPublicKey"}},
                {"homeDirectory", {"/home/alice"}},
                {"loginShell", {"/bin/bash"}},
                {"description", {"alice via LDAP"}},
                {"gecos", {"alice via LDAP"}},
                {"gidNumber", {"5501"}},
                // The primary group named again appears once.
                {"memberOf", {"cn=Staff2,ou=groups,dc=example,dc=com", "cn=staff,ou=groups,dc=example,dc=com"}},
                {"sshPublicKey", {"ssh-ed25519 AAAA1 alice", "ssh-rsa BBBB alice"}},
                {"sn", {"alice"}},
                {"displayName", {"alice"}},
            }));
  // The number of operational attributes at the end of the entry; an entry as the handler stores
  // it has none.
  EXPECT_EQ(accounts[0]->Operational, 0u);
  // No keys: no sshPublicKey nor ldapPublicKey; no other groups: the primary one in memberOf.
  EXPECT_EQ(attrs(*accounts[1])[5].values.back(), "inetOrgPerson");
  EXPECT_EQ(attrs(*accounts[1])[11], (Attr{"memberOf", {"cn=Staff2,ou=groups,dc=example,dc=com"}}));
  // For alice, sn stands at position 13. Without keys sshPublicKey is left out altogether, not
  // kept empty, so sn moves up to 12.
  EXPECT_EQ(attrs(*accounts[1])[12], (Attr{"sn", {"Bob"}}));
  // Primary group not configured: empty ou; both twins in memberOf.
  EXPECT_EQ(accounts[5]->DN, "cn=orphan,ou=,dc=example,dc=com");
  EXPECT_EQ(attrs(*accounts[5])[2], (Attr{"ou", {""}}));
  // The configured number is given even though no group has it. memberOf comes from the other
  // group, 5504, and names both groups with that ID.
  EXPECT_EQ(attrs(*accounts[5])[10], (Attr{"gidNumber", {"9999"}}));
  EXPECT_EQ(attrs(*accounts[5])[11],
            (Attr{"memberOf", {"cn=twin,ou=groups,dc=example,dc=com", "cn=twin-b,ou=groups,dc=example,dc=com"}}));
}

TEST_F(ConfigHandlerTest, GroupEntriesAttributeByAttribute) {
  const auto groups = groupsOf(*handler_);
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0]->DN, "cn=staff,ou=groups,dc=example,dc=com");
  // Membership goes by group numbers alone. short is a member although its digest can never match
  // a password, and Bob is missing because his primary group is 5502. alice counts through her
  // primary group as well as through her other groups.
  EXPECT_EQ(attrs(*groups[0]),
            (std::vector<Attr>{
                {"cn", {"staff"}},
                {"description", {"staff via LDAP"}},
                {"gidNumber", {"5501"}},
                {"objectClass", {"posixGroup", "top", "groupOfNames", "groupOfUniqueNames"}},
                // alice once although she names it twice; dup once for two users.
                {"uniqueMember",
                 {"cn=alice,ou=staff,dc=example,dc=com", "cn=dup,ou=staff,dc=example,dc=com",
                  "cn=short,ou=staff,dc=example,dc=com"}},
                {"memberUid", {"alice", "dup", "short"}},
                {"member",
                 {"cn=alice,ou=staff,dc=example,dc=com", "cn=dup,ou=staff,dc=example,dc=com",
                  "cn=short,ou=staff,dc=example,dc=com"}},
            }));
  auto lonely = attrs(*groups[2]);
  // Limits the comparison to the first seven attributes. The three member attributes stay in the
  // entry of a group without members, each with an empty list of values.
  lonely.resize(7);
  EXPECT_EQ(lonely, (std::vector<Attr>{{"cn", {"lonely"}},
                                       {"description", {"lonely via LDAP"}},
                                       {"gidNumber", {"5503"}},
                                       {"objectClass", {"posixGroup", "top", "groupOfNames", "groupOfUniqueNames"}},
                                       {"uniqueMember", {}},
                                       {"memberUid", {}},
                                       {"member", {}}}));
  // Members are sorted by octets, not in configuration order: the capital B (0x42) comes before
  // the small a (0x61), so Bob stands before alice, who comes first in the configuration.
  EXPECT_EQ(attrs(*groups[1])[5], (Attr{"memberUid", {"Bob", "alice"}}));
}

// Added only for a search that names them, asks for "+" or tests them, and for
// a Compare of one; then after the entry's own, counted as operational.
TEST_F(ConfigHandlerTest, OperationalAttributesOnlyWhereAskedFor) {
  // Both times are the configuration's Modified time. The entryUUID is computed from the DN, as
  // the NameUUID test shows with the same value, so it stays the same when a new handler is built.
  // The order here is the order in the entry.
  const std::vector<Attr> alice = {{"entryUUID", {"f2a3f197-239f-580c-9a4e-29d9baaad531"}},
                                   {"entryDN", {"cn=alice,ou=staff,dc=example,dc=com"}},
                                   {"createTimestamp", {"20260314150926Z"}},
                                   {"modifyTimestamp", {"20260314150926Z"}},
                                   {"hasSubordinates", {"FALSE"}}};
  struct Case {
    const char* filter;
    std::vector<std::string> attributes;
    // Whether the five attributes are expected. "*" asks for the ordinary attributes only, and "+"
    // for the operational ones. A filter counts wherever it tests such an attribute, under Not and
    // Or too: the server applies the filter to the entry it is given and could not judge a missing
    // attribute.
    bool added;
  } cases[] = {
      {"(uid=alice)", {}, false},
      {"(uid=alice)", {"*"}, false},
      {"(uid=alice)", {"cn", "1.1"}, false},
      {"(uid=alice)", {"+"}, true},
      {"(uid=alice)", {"cn", "ENTRYDN"}, true},
      {"(uid=alice)", {"entryUU\u0130D"}, true},  // folds as the server folds names
      {"(&(uid=alice)(!(hasSubordinates=TRUE)))", {}, true},
      {"(&(uid=alice)(|(cn=x)(createTimestamp>=2026)))", {"cn"}, true},
      {"(entryUUID=F2A3F197-239F-580C-9A4E-29D9BAAAD531)", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ldap::SearchRequest req = request("dc=example,dc=com", c.filter);
    req.Attributes = c.attributes;
    const auto got = offered(handler_->search("cn=alice,ou=staff,dc=example,dc=com", req, "p").Result);
    ASSERT_EQ(got.size(), 1u);
    // The stored entry is read again after the search. If the search had added the attributes to
    // the stored entry instead of to a copy, own would already hold them and the comparison would
    // fail.
    std::vector<Attr> all = attrs(*got[0]), own = attrs(*handler_->Entries().Account(0));
    EXPECT_EQ(got[0]->Operational, c.added ? 5u : 0u);
    // The expected list is the stored entry's own attributes followed by the five, so they may
    // neither replace nor precede any of them.
    if (c.added) own.insert(own.end(), alice.begin(), alice.end());
    EXPECT_EQ(all, own);
  }
  const std::string bound = "cn=alice,ou=staff,dc=example,dc=com";
  // Compare finds operational attributes although the stored entries lack them. The attribute name
  // and the DN are given here in another letter case than the entry has.
  EXPECT_EQ(handler_->compare(bound, "CN=Staff,ou=groups,dc=example,dc=com", "entryuuid",
                              "64cafb2b-7419-5606-b7f4-65376241ec14", "p"),
            ldap::LDAPResultCompareTrue);
  EXPECT_EQ(handler_->compare(bound, bound, "hasSubordinates", "TRUE", "p"), ldap::LDAPResultCompareFalse);
}

TEST_F(ConfigHandlerTest, MembershipHelpers) {
  EXPECT_EQ(handler_->getGroupName(5501), "staff");
  EXPECT_EQ(handler_->getGroupName(5504), "twin");  // the first of two
  EXPECT_EQ(handler_->getGroupName(9999), "");
  // The result is sorted and free of repeats, whatever the order asked for: 5504, 5501, 5504 gives
  // staff first and then both groups with ID 5504, once each.
  EXPECT_EQ(handler_->getGroupDNs({5504, 5501, 5504}),
            (std::vector<std::string>{"cn=staff,ou=groups,dc=example,dc=com", "cn=twin,ou=groups,dc=example,dc=com",
                                      "cn=twin-b,ou=groups,dc=example,dc=com"}));
  EXPECT_TRUE(handler_->getGroupDNs({42}).empty());
  // Sorted by DN and made of two kinds of members: Bob has 5502 as his primary group, alice as one
  // of her other groups.
  EXPECT_EQ(handler_->getGroupMembers(5502),
            (std::vector<std::string>{"cn=Bob,ou=Staff2,dc=example,dc=com", "cn=alice,ou=staff,dc=example,dc=com"}));
  EXPECT_EQ(handler_->getGroupMemberIDs(5501), (std::vector<std::string>{"alice", "dup", "short"}));
  // Members are collected by number, so 9999 has a member although no configured group bears that
  // number. A group without members, like 5503 below, gives an empty list.
  EXPECT_EQ(handler_->getGroupMemberIDs(9999), std::vector<std::string>{"orphan"});
  EXPECT_TRUE(handler_->getGroupMembers(5503).empty());
}

// What the shared fixture does not reach: members whose DNs sort otherwise than
// their names ('+' before ','), and index keys folded beyond ASCII.
TEST(ConfigHandlerBuild, MemberOrderAndFoldedIndex) {
  // This test does not use the fixture, so it has to set up the counters itself before a handler
  // is built.
  InitStats();
  config cfg;
  cfg.Backend.BaseDN = "dc=example,dc=com";
  cfg.Groups = {{"Équipe", 7001}};
  cfg.Users = {{"a", {}, "", 7001, {}, 1}, {"Ünal", {7001}, "", 7001, {}, 2}, {"a+", {}, "", 7001, {}, 3}};
  ::testing::internal::CaptureStderr();
  configHandler handler(cfg);
  (void)::testing::internal::GetCapturedStderr();
  const std::string a = "cn=a,ou=Équipe,dc=example,dc=com", aPlus = "cn=a+,ou=Équipe,dc=example,dc=com",
                    unal = "cn=Ünal,ou=Équipe,dc=example,dc=com";
  // In the DNs cn=a+, and cn=a, the first difference is '+' (0x2B) against ',' (0x2C), so a+
  // leads. Sorted by name, a comes first as a prefix of a+. The first octet of Ünal lies above
  // ASCII, which puts it last in both lists.
  EXPECT_EQ(handler.getGroupMembers(7001), (std::vector<std::string>{aPlus, a, unal}));
  EXPECT_EQ(handler.getGroupMemberIDs(7001), (std::vector<std::string>{"a", "a+", "Ünal"}));
  struct Case {
    std::string filter;
    // Entries are expected in configuration order here, not sorted by DN: the row with memberOf
    // gives a, Ünal and a+, just as the users are listed above.
    std::vector<std::string> found;
  } cases[] = {
      {"(uid=ÜNAL)", {unal}},
      {"(&(objectClass=posixAccount)(uid=ünal))", {unal}},
      {"(memberUid=üNAL)", {"cn=Équipe,ou=groups,dc=example,dc=com"}},
      {"(uniqueMember=CN=ÜNAL,OU=ÉQUIPE,DC=example,DC=com)", {"cn=Équipe,ou=groups,dc=example,dc=com"}},
      {"(memberOf=cn=équipe,ou=groups,dc=example,dc=com)", {a, unal, aPlus}},
      {"(cn=a)", {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto got = handler.search(a, request("dc=example,dc=com", c.filter), "p");
    ASSERT_FALSE(got.Err.has_value()) << got.Err->Text();
    // No filter is applied to the candidates, so ÜNAL can find Ünal only if the index itself folds
    // letters beyond ASCII, in its keys and in the value looked up. The last row shows that a does
    // not bring in a+.
    EXPECT_EQ(dns(offered(got.Result)), c.found);
  }
}

TEST(PasswordDigest, HexFormsThatDecode) {
  const std::string lower = testsupport::PassSHA256Of("pw"), upper = testsupport::PassSHA256Of("pw", true);
  const auto want = ComputeSHA256("pw");
  EXPECT_EQ(DecodeSHA256Hex(lower), want);
  EXPECT_EQ(DecodeSHA256Hex(upper), want);
  // The first two are one digit too short and one too long. The others keep the length of 64
  // octets and fail by content: a letter past f at the front or the end, a blank inside, and a
  // character of two octets behind 62 digits, since 62 + 2 is 64 again.
  for (std::string bad : {lower.substr(1), lower + "0", "g" + lower.substr(1), lower.substr(1) + "G",
                          lower.substr(0, 31) + " " + lower.substr(32), lower.substr(0, 62) + "\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DecodeSHA256Hex(bad), std::nullopt);
  }
}

TEST_F(ConfigHandlerTest, CloseCountsEachConnection) {
  const int64_t closes = counter("closes");
  // The same connection is closed twice and counts twice: the counter goes by calls, not by
  // distinct connections.
  RunToEnd(handler_->Close(conn_));
  RunToEnd(handler_->Close(conn_));
  EXPECT_EQ(counter("closes"), closes + 2);
}

// A reload drops the handler while the server may still be sending a search's
// entries: they are made from what the search holds.
TEST_F(ConfigHandlerTest, EntriesStillToBeSentOutliveTheHandler) {
  const std::string bound = "cn=alice,ou=staff,dc=example,dc=com";
  auto a = handler_->search(bound, request("dc=example,dc=com", "(objectClass=*)"), "p");
  // Searches holding a group at once share one copy of it.
  auto b = handler_->search(bound, request("dc=example,dc=com", "(cn=staff)"), "p");
  const auto staff = offered(b.Result);
  ASSERT_EQ(staff.size(), 1u);
  // Compared by address. While b holds the entry, asking the handler for group 0 gives the same
  // object and not a second one with equal content.
  EXPECT_EQ(staff[0].get(), handler_->Entries().Group(0).get());
  // From here on only the two search results are left. a was asked for before the reset, but its
  // entries are made after it, so whatever they are made from must belong to the result. A
  // reference back to the handler would dangle.
  handler_.reset();
  const auto entries = offered(a.Result);
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries[0]->DN, "cn=alice,ou=staff,dc=example,dc=com");
  // The six accounts come first, so 6 is the first group, staff. It is still the object that b
  // holds, which means that sharing works without the handler too. The total of 11 is six accounts
  // and five groups.
  EXPECT_EQ(entries[6].get(), staff[0].get());
}

// A client reads the root DSE with an empty base and base scope. The scope has to be set here,
// because request() asks for the whole subtree, and with that the handler refuses an empty base.
ldap::SearchRequest rootDSERequest() {
  ldap::SearchRequest r = request("", "(objectClass=*)");
  r.Scope = ldap::ScopeBaseObject;
  return r;
}

// Answered bound or not; StartTLS advertised only on a plain listener with a certificate.
TEST_F(ConfigHandlerTest, RootDSE) {
  const std::vector<Attr> want = {
      {"objectClass", {"top"}},
      {"namingContexts", {"dc=example,dc=com"}},
      {"defaultNamingContext", {"dc=example,dc=com"}},
      {"supportedLDAPVersion", {"3"}},
      {"supportedExtension", {"1.3.6.1.4.1.4203.1.11.3"}},
      {"supportedControl", {"1.2.840.113556.1.4.319"}},
      {"vendorName", {"veyrun"}},
      {"vendorVersion", {"0.1"}},
  };
  // The empty name is a client that has not bound. The refusal of anonymous searches does not
  // apply to the root DSE, so both get the same attributes, and both requests count as successes.
  for (const char* bound : {"", "cn=alice,ou=staff,dc=example,dc=com"}) {
    SCOPED_TRACE(bound);
    const int64_t reqs = counter("search_reqs"), successes = counter("search_successes");
    ldap::SearchOutcome got = RunToEnd(handler_->Search(bound, rootDSERequest(), conn_));
    ASSERT_FALSE(got.Err.has_value()) << got.Err->Text();
    ASSERT_EQ(got.Result.Entries.size(), 1u);
    EXPECT_EQ(got.Result.Entries[0]->DN, "");
    EXPECT_EQ(attrs(*got.Result.Entries[0]), want);
    EXPECT_EQ(counter("search_reqs"), reqs + 1);
    EXPECT_EQ(counter("search_successes"), successes + 1);
  }

  struct Listener {
    const char* name;
    bool tls;
    std::string cert, key;
    // Expected only where TLS is off and certificate and key are both set. On the LDAPS listener
    // the connection is encrypted from its first octet, so there is nothing left for StartTLS to
    // do.
    bool startTLS;
  } listeners[] = {
      {"LDAPS", true, "c.pem", "k.pem", false},
      {"plain with a certificate", false, "c.pem", "k.pem", true},
      {"plain without a key", false, "c.pem", "", false},
      {"plain without a certificate", false, "", "", false},
  };
  for (const auto& l : listeners) {
    SCOPED_TRACE(l.name);
    config cfg = testConfig();
    cfg.Frontend.TLS = l.tls;
    cfg.Frontend.Cert = l.cert;
    cfg.Frontend.Key = l.key;
    configHandler h(cfg);
    std::vector<std::string> extensions = {"1.3.6.1.4.1.4203.1.11.3"};
    // The lists are compared in order, so StartTLS has to come after the extension that is there
    // in any case.
    if (l.startTLS) extensions.push_back("1.3.6.1.4.1.1466.20037");
    EXPECT_EQ(h.RootDSE().GetAttributeValues("supportedExtension"), extensions);
  }
}

// The root DSE as a client receives it (message 1), checked both ways.
TEST_F(ConfigHandlerTest, RootDSEOnTheWire) {
  // The exact octets of the response. A changed, added or reordered root DSE attribute changes
  // them and the lengths around them, so this text has to be renewed together with the list in the
  // RootDSE test.
  const std::string golden = testhex::FromHex(
      "308201230201016482011c0400308201163014040b6f626a656374436c617373"
      "31050403746f703025040e6e616d696e67436f6e74657874733113041164633d"
      "6578616d706c652c64633d636f6d302b041464656661756c744e616d696e6743"
      "6f6e746578743113041164633d6578616d706c652c64633d636f6d301b041473"
      "7570706f727465644c44415056657273696f6e3103040133302f041273757070"
      "6f72746564457874656e73696f6e31190417312e332e362e312e342e312e3432"
      "30332e312e31312e33302c0410737570706f72746564436f6e74726f6c311804"
      "16312e322e3834302e3131333535362e312e342e3331393016040a76656e646f"
      "724e616d653108040676657972756e3016040d76656e646f7256657273696f6e"
      "31050403302e31");
  // Both sides are turned into hexadecimal, so that a failure prints text that can be compared by
  // eye.
  EXPECT_EQ(testhex::ToHex(ldap::encodeSearchResponse(1, handler_->RootDSE())),
            testhex::ToHex(golden));

  auto decoded = ber::DecodePacket(golden);
  ASSERT_TRUE(decoded);
  // An LDAP message is a sequence of message ID and operation, so child 1 is the search result
  // entry. Its child 0 is the DN and child 1 the list of attributes, each of which is a name
  // followed by a set of values.
  const ber::Packet& entry = *(*decoded)->Children.at(1);
  EXPECT_EQ(entry.Tag, ldap::ApplicationSearchResultEntry);
  EXPECT_EQ(*ber::AsString(*entry.Children.at(0)), "");
  std::vector<Attr> got;
  for (const auto& a : entry.Children.at(1)->Children) {
    Attr attr{*ber::AsString(*a->Children.at(0)), {}};
    for (const auto& v : a->Children.at(1)->Children) attr.values.push_back(*ber::AsString(*v));
    got.push_back(attr);
  }
  // The expected octets are read back by the decoder and must give the attributes of RootDSE() in
  // the same order. This checks the golden text itself, without help from the encoder.
  EXPECT_EQ(got, attrs(handler_->RootDSE()));
}

TEST_F(ConfigHandlerTest, Compare) {
  const std::string bound = "cn=alice,ou=staff,dc=example,dc=com";
  struct Case {
    const char* name;
    std::string bound, dn, attribute, value;
    // 6 is compareTrue, 5 compareFalse, 32 noSuchObject and 50 insufficientAccessRights. An
    // attribute that the entry lacks gives 5 and not an error. Two entries share the DN of dup,
    // with uidNumber 5003 and 5004; asking for 5004 gives 6, since it is enough that one of them
    // has the value. The base DN is no entry of its own, hence 32.
    uint64_t code;
  } cases[] = {
      {"group member", bound, "cn=staff,ou=groups,dc=example,dc=com", "memberUid", "alice", 6},
      {"letter case and blanks", bound, "CN=Staff, OU=Groups,DC=Example,DC=com", "MEMBERUID", "Alice", 6},
      {"not a member", bound, "cn=lonely,ou=groups,dc=example,dc=com", "memberUid", "alice", 5},
      {"absent attribute", bound, "cn=staff,ou=groups,dc=example,dc=com", "mail", "x", 5},
      {"account", bound, "cn=Bob,ou=Staff2,dc=example,dc=com", "uidNumber", "5002", 6},
      {"account, wrong value", bound, "cn=bob,ou=staff2,dc=example,dc=com", "uidNumber", "5003", 5},
      {"any of two entries with one DN", bound, "cn=dup,ou=staff,dc=example,dc=com", "uidNumber", "5004", 6},
      {"unknown DN", bound, "cn=nobody,ou=groups,dc=example,dc=com", "cn", "nobody", 32},
      {"the base itself", bound, "dc=example,dc=com", "dc", "example", 32},
      {"not a DN", bound, "staff", "cn", "staff", 32},
      {"anonymous", "", "cn=staff,ou=groups,dc=example,dc=com", "memberUid", "alice", 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t reqs = counter("compare_reqs"), successes = counter("compare_successes");
    ldap::CompareOutcome got = RunToEnd(handler_->Compare(c.bound, {c.dn, c.attribute, c.value}, conn_));
    EXPECT_EQ(got.ResultCode, c.code);
    EXPECT_EQ(counter("compare_reqs"), reqs + 1);
    // False is as good an answer as true, so 5 and 6 both count as successes, while 32 and 50 do
    // not.
    EXPECT_EQ(counter("compare_successes"), successes + (c.code == 5 || c.code == 6 ? 1 : 0));
  }
}

}  // namespace
}  // namespace veyrun

namespace veyrun {
namespace {

// The optional user keys, disabled and service accounts, nested groups: a
// fixture of its own, since they change what the shared one's entries hold.
class IdentityEntriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitStats(); }
  void SetUp() override {
    cfg_.Backend.BaseDN = "dc=x";
    // A group is its name, its UnixID and the groups it holds. g3 holds g2 and g2 holds g1, so a
    // member of g1 reaches g3 in two steps. loop-a (10) and loop-b (11) hold each other, as do
    // loop-b and loop-c (12), which makes one cycle of three groups. dangling holds 99, which is
    // not configured.
    cfg_.Groups = {{"g1", 1},          {"g2", 2, {1}},      {"g3", 3, {2}},     {"loop-a", 10, {11}},
                   {"loop-b", 11, {10, 12}}, {"loop-c", 12, {11}}, {"dangling", 20, {99}}};
    configUser full{"full", {}, testsupport::PassSHA256Of("pw"), 1, {"ssh-ed25519 K full"}, 100};
    full.Mail = {"Full@X.org", "alias@x.org"};
    full.GivenName = "Fu";
    full.SN = "Ll";
    full.DisplayName = "Fu Ll";
    full.LoginShell = "/bin/zsh";
    full.HomeDirectory = "/srv/full";
    // off belongs to g3 through its primary group and to loop-a through its other group 10. It has
    // a valid digest and a key, so what its entry lacks is due to the Disabled flag.
    configUser off{"off", {10}, testsupport::PassSHA256Of("pw"), 3, {"ssh-ed25519 K off"}, 101};
    off.Disabled = true;
    // The service account has groups, a key and mail too, so the tests can show that these do not
    // reach its entry or the groups' member lists.
    configUser app{"app", {1}, testsupport::PassSHA256Of("pw"), 2, {"ssh-ed25519 K app"}, 102};
    app.Service = true;
    app.Mail = {"app@x.org"};
    cfg_.Users = {full, off, app};
    ::testing::internal::CaptureStderr();
    handler_ = std::make_unique<configHandler>(cfg_);
    log_ = ::testing::internal::GetCapturedStderr();
  }
  std::vector<Attr> account(size_t i) const {
    const SharedEntry e = handler_->Entries().Account(static_cast<uint32_t>(i));
    std::vector<Attr> out = attrs(*e);
    // Operational attributes stand at the end of the list, so cutting off their number leaves the
    // entry's own.
    out.resize(out.size() - e->Operational);
    return out;
  }
  std::vector<std::string> valuesOf(const ldap::Entry& e, const char* name) const {
    return e.GetAttributeValues(name);
  }
  // Gives the candidates without applying the filter, so a test that expects a single DN here also
  // shows that the index was used.
  std::vector<std::string> found(const std::string& filter) const {
    return dns(offered(handler_->search("cn=full,ou=g1,dc=x", request("dc=x", filter), "p").Result));
  }

  config cfg_;
  std::unique_ptr<configHandler> handler_;
  std::string log_;
};

// off is only in loop-a directly, but loop-b holds loop-a and loop-c holds loop-b, so its memberOf
// lists all three. shadowExpire counts days since 1 January 1970, so the value 1 marks an account
// that expired long ago for systems that read shadow data. The service account has no memberOf,
// although its configuration names g1 and g2.
TEST_F(IdentityEntriesTest, AccountsWithTheOptionalKeys) {
  const std::vector<std::string> person = {"posixAccount", "top", "person", "organizationalPerson", "inetOrgPerson"};
  // Copies the list on each call, so the class added for one account does not show up in the next
  // one's expectation.
  auto with = [&](const char* extra) {
    auto v = person;
    v.push_back(extra);
    return v;
  };
  EXPECT_EQ(account(0), (std::vector<Attr>{
                            {"cn", {"full"}},
                            {"uid", {"full"}},
                            {"ou", {"g1"}},
                            {"uidNumber", {"100"}},
                            {"accountStatus", {"active"}},
                            {"objectClass", with("ldapPublicKey")},
                            {"homeDirectory", {"/srv/full"}},
                            {"loginShell", {"/bin/zsh"}},
                            {"description", {"full via LDAP"}},
                            {"gecos", {"full via LDAP"}},
                            {"gidNumber", {"1"}},
                            // g1 holds full; g2 holds g1; g3 holds g2.
                            {"memberOf", {"cn=g1,ou=groups,dc=x", "cn=g2,ou=groups,dc=x", "cn=g3,ou=groups,dc=x"}},
                            {"sshPublicKey", {"ssh-ed25519 K full"}},
                            {"sn", {"Ll"}},
                            {"displayName", {"Fu Ll"}},
                            {"givenName", {"Fu"}},
                            {"mail", {"Full@X.org", "alias@x.org"}},
                        }));
  // Disabled: listed, inactive, no key, an expired shadow account; a cycle's
  // groups all hold a member of one of them.
  EXPECT_EQ(account(1), (std::vector<Attr>{
                            {"cn", {"off"}},
                            {"uid", {"off"}},
                            {"ou", {"g3"}},
                            {"uidNumber", {"101"}},
                            {"accountStatus", {"inactive"}},
                            {"objectClass", with("shadowAccount")},
                            {"homeDirectory", {"/home/off"}},
                            {"loginShell", {"/bin/bash"}},
                            {"description", {"off via LDAP"}},
                            {"gecos", {"off via LDAP"}},
                            {"gidNumber", {"3"}},
                            {"memberOf",
                             {"cn=g3,ou=groups,dc=x", "cn=loop-a,ou=groups,dc=x", "cn=loop-b,ou=groups,dc=x",
                              "cn=loop-c,ou=groups,dc=x"}},
                            {"sn", {"off"}},
                            {"displayName", {"off"}},
                            {"shadowExpire", {"1"}},
                        }));
  // A service account: nothing POSIX, nothing personal, its groups and mail ignored.
  EXPECT_EQ(account(2), (std::vector<Attr>{{"cn", {"app"}},
                                           {"uid", {"app"}},
                                           {"objectClass", {"top", "applicationProcess"}},
                                           {"description", {"app via LDAP"}}}));
}

TEST_F(IdentityEntriesTest, NestedGroupsAreFlattenedAndACycleIsNamedOnce) {
  struct Case {
    const char* group;
    // Names are inherited upwards: g3 lists full, which comes from g1 by way of g2, and its own
    // member off. app is missing from g1 and g2 although it names both, because service accounts
    // are not members. The disabled off is still listed.
    std::vector<std::string> memberUid;
  } cases[] = {
      {"g1", {"full"}},
      {"g2", {"full"}},
      {"g3", {"full", "off"}},
      {"loop-a", {"off"}},
      {"loop-b", {"off"}},
      {"loop-c", {"off"}},
      {"dangling", {}},  // holds a group that is not configured
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    // The groups' names differ in full, so an equality on cn finds exactly one entry, which the
    // size check below asserts before it is used.
    auto hits = handler_->search("cn=full,ou=g1,dc=x", request("dc=x", std::string("(cn=") + c.group + ")"), "p");
    const auto entries = offered(hits.Result);
    ASSERT_EQ(entries.size(), 1u);
    const ldap::Entry& g = *entries[0];
    EXPECT_EQ(valuesOf(g, "memberUid"), c.memberUid);
    EXPECT_EQ(valuesOf(g, "member"), valuesOf(g, "uniqueMember"));
    // The three attributes describe the same members, once by name and twice by DN, so their
    // numbers have to agree.
    EXPECT_EQ(valuesOf(g, "uniqueMember").size(), c.memberUid.size());
  }
  // Named once (the other warning counts the users with unsalted digests).
  size_t warnings = 0;
  // Each search starts one character behind the last hit, so every WARN in the log is counted once
  // and the loop ends at npos.
  for (size_t at = log_.find("WARN"); at != std::string::npos; at = log_.find("WARN", at + 1)) ++warnings;
  // The cycle gives one line for its three groups together, not one for each of them. The missing
  // group 99 gives no warning here.
  EXPECT_EQ(warnings, 2u) << log_;
  // The count includes the disabled user and the service account, since both have a digest.
  EXPECT_NE(log_.find("3 users have unsalted password hashes"), std::string::npos) << log_;
  EXPECT_NE(log_.find("Groups loop-a, loop-b, loop-c contain themselves through MemberGroups"), std::string::npos)
      << log_;
}

TEST_F(IdentityEntriesTest, MailAndEntryUUIDThroughTheIndex) {
  const std::string full = "cn=full,ou=g1,dc=x", off = "cn=off,ou=g3,dc=x";
  // Computed from the DN by the function under test and not written out, as the handler's entries
  // get their IDs from the DN as well. Fixed values are checked in the NameUUID test.
  const std::string uuid = NameUUID("cn=full,ou=g1,dc=x");
  std::string upper = uuid;
  // toupper is defined only for values of unsigned char and EOF, so a plain char that may be
  // negative is converted first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string filter;
    std::vector<std::string> candidates;
  } cases[] = {
      {"(mail=full@x.org)", {full}},
      {"(mail=ALIAS@x.org)", {full}},
      {"(mail=app@x.org)", {}},  // a service account has no mail
      {"(entryUUID=" + uuid + ")", {full}},
      {"(&(objectClass=posixAccount)(entryuuid=" + upper + "))", {full}},
      {"(&(objectClass=shadowAccount)(shadowExpire=1))", {off}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // mail and entryUUID must narrow the candidates to one entry by themselves, in either letter
    // case. The entryUUID is not among the stored attributes, so the index has to know it
    // separately.
    EXPECT_EQ(found(c.filter), c.candidates);
  }
}

// RFC 4122 version-5 UUIDs, checked against another implementation's values.
TEST(OperationalAttributes, NameUUIDAndGeneralizedTime) {
  // These values must not change: a client may keep an entryUUID as the lasting identity of an
  // entry, and another name space or normal form would give a different ID to the same DN.
  EXPECT_EQ(NameUUID(""), "f772b57f-fe16-5a11-97de-5902f54ecff3");
  EXPECT_EQ(NameUUID("cn=alice,ou=staff,dc=example,dc=com"), "f2a3f197-239f-580c-9a4e-29d9baaad531");
  EXPECT_EQ(GeneralizedTime(std::chrono::system_clock::time_point()), "19700101000000Z");
  EXPECT_EQ(GeneralizedTime(std::chrono::system_clock::time_point(std::chrono::seconds(1773500966))),
            "20260314150926Z");
  // The DN's normal form is named: letter case and blanks do not change the ID.
  ldap::Entry a, b;
  a.DN = "cn=alice,ou=staff,dc=example,dc=com";
  b.DN = "CN=Alice, OU=Staff, DC=Example, DC=Com";
  const OperationalAttributes operational{std::chrono::system_clock::time_point()};
  // The IDs agree although the second DN has capitals and blanks, so two spellings of one DN mean
  // one entry.
  EXPECT_EQ(operational.With(a)->GetAttributeValues("entryUUID"), operational.With(b)->GetAttributeValues("entryUUID"));
  // entryDN, in contrast, keeps the DN as the entry has it; only the input of the ID is brought to
  // the normal form.
  EXPECT_EQ(operational.With(b)->GetAttributeValues("entryDN"), std::vector<std::string>{b.DN});
}

}  // namespace
}  // namespace veyrun
