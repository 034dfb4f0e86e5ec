#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/support/memory_transport.h"
#include "ldap/server/detail/search.h"
#include "tests/server/server_test_util.h"

namespace ldap {
namespace {

using namespace servertest;

struct Outcome {
  Result<uint64_t> result;  // the done message's code, or why the search failed
  bool malformed = false;
  std::vector<std::string> dns;                      // entries sent, in order
  std::vector<std::vector<std::string>> attributes;  // names per entry sent
};

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    table.Set("", backend);
    backend->Result.Entries = {
        MakeEntry("cn=a,ou=groups,dc=x",
                  {{"cn", {"a"}}, {"objectClass", {"posixGroup"}}, {"mail", {"a@x"}}}),
        MakeEntry("ou=groups,dc=x", {{"ou", {"groups"}}, {"objectClass", {"organizationalUnit"}}}),
        MakeEntry("cn=b,ou=b,ou=groups,dc=x", {{"cn", {"b"}}, {"objectClass", {"posixGroup"}}}),
        MakeEntry("uid=z,dc=y",
                  {{"uid", {"z"}}, {"CN", {"zed"}}, {"objectClass", {"posixAccount"}}}),
        MakeEntry("dc=x", {{"dc", {"x"}}}),
    };
  }

  Outcome runOp(const ber::PacketPtr& op, bool enforce = true, size_t failWritesAfter = SIZE_MAX) {
    auto transport = std::make_shared<MemoryTransport>("");
    if (failWritesAfter != SIZE_MAX) transport->FailWritesAfter(failWritesAfter);
    Connection conn(transport);
    SearchHandling h = RunSync(handleSearchRequest(*op, 7, "cn=bound", table, conn, enforce));
    if (h.Err) {
      EXPECT_EQ(h.Err->ResultCode(), h.ResultCode);
    }
    Outcome out{h.Err ? Result<uint64_t>(unexpected(*h.Err)) : Result<uint64_t>(h.ResultCode),
                h.Malformed,
                {},
                {}};
    for (const auto& p : DecodeAll(transport->Writes())) {
      EXPECT_EQ(*ber::AsUint(*p->Children.at(0)), 7u);
      const auto& entry = *p->Children.at(1);
      EXPECT_EQ(entry.Tag, ApplicationSearchResultEntry);
      out.dns.push_back(*ber::AsString(*entry.Children.at(0)));
      std::vector<std::string> names;
      for (const auto& a : entry.Children.at(1)->Children)
        names.push_back(*ber::AsString(*a->Children.at(0)));
      out.attributes.push_back(names);
    }
    return out;
  }
  Outcome run(const SearchParams& s, bool enforce = true) { return runOp(SearchOp(s), enforce); }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  HandlerTable<Searcher> table;
};

using DNs = std::vector<std::string>;

TEST_F(SearchTest, RequestReachesTheHandlerAsSent) {
  SearchParams s{"ou=groups,dc=x", 1, 3, 9, true, "(&(objectClass=posixGroup)(cn=a\\2a))",
                 {"cn", "mail"}};
  run(s);
  auto searches = backend->Searches();
  ASSERT_EQ(searches.size(), 1u);
  const auto& call = searches[0];
  EXPECT_EQ(call.BoundDN, "cn=bound");
  EXPECT_EQ(call.Request.BaseDN, "ou=groups,dc=x");
  EXPECT_EQ(call.Request.Scope, 1);
  EXPECT_EQ(call.Request.SizeLimit, 3);
  EXPECT_EQ(call.Request.TimeLimit, 9);
  EXPECT_TRUE(call.Request.TypesOnly);
  EXPECT_EQ(call.Request.Filter, "(&(objectClass=posixGroup)(cn=a\\2a))");
  ASSERT_TRUE(call.Request.CompiledFilter) << "compiled once by the server, for the handler too";
  EXPECT_EQ(call.Request.CompiledFilter->Bytes(), (*CompileFilter(s.Filter))->Bytes());
  EXPECT_EQ(call.Request.Attributes, (std::vector<std::string>{"cn", "mail"}));
}

TEST_F(SearchTest, MalformedRequestsFailWithCodeOneBeforeTheHandler) {
  auto base = [](std::vector<ber::PacketPtr> children) {
    return App(ApplicationSearchRequest, children);
  };
  auto filter = *CompileFilter("(cn=a)");
  struct Case {
    const char* name;
    ber::PacketPtr op;
  };
  const Case cases[] = {
      {"7 children", base({Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false), filter})},
      {"9 children",
       base({Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false), filter, Seq({}), Str("")})},
      {"base DN an integer",
       base({Int(1), Int(2), Int(0), Int(0), Int(0), Bool(false), filter, Seq({})})},
      {"scope a string",
       base({Str(""), Str("2"), Int(0), Int(0), Int(0), Bool(false), filter, Seq({})})},
      {"types-only an integer",
       base({Str(""), Int(2), Int(0), Int(0), Int(0), Int(1), filter, Seq({})})},
      {"attribute an integer",
       base({Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false), filter, Seq({Int(1)})})},
      {"filter of an unknown kind",
       base({Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false), Context(12, "x"), Seq({})})},
      {"equality without a value", base({Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false),
                                         Seq({Str("cn")}, ber::ClassContext, 3), Seq({})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = runOp(c.op);
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().ResultCode(), 1);
    EXPECT_TRUE(got.malformed) << "a request that cannot be read ends the connection";
    EXPECT_TRUE(got.dns.empty());
  }
  EXPECT_TRUE(backend->Searches().empty());
}

TEST_F(SearchTest, HandlerErrorsAndFaults) {
  backend->SearchErr = Error::Plain("upstream down");
  backend->Result.ResultCode = 0x134;  // only the low 8 bits reach the client
  Outcome failed = run({});
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().ResultCode(), 0x34);
  EXPECT_NE(failed.result.error().Text().find("upstream down"), std::string::npos);
  EXPECT_TRUE(failed.dns.empty());

  backend->SearchErr.reset();
  backend->SearchThrows = true;
  Outcome faulted = run({});
  ASSERT_FALSE(faulted.result);
  EXPECT_EQ(faulted.result.error().ResultCode(), 1);
  EXPECT_NE(faulted.result.error().Text().find("Search function panic: search handler fault"),
            std::string::npos);
}

TEST_F(SearchTest, FilterScopeAndSizeLimit) {
  struct Case {
    const char* name;
    SearchParams s;
    uint64_t code;
    DNs sent;
  };
  const Case cases[] = {
      {"filter",
       {"", 2, 0, 0, false, "(objectClass=posixGroup)"},
       0,
       {"cn=a,ou=groups,dc=x", "cn=b,ou=b,ou=groups,dc=x"}},
      {"no match", {"", 2, 0, 0, false, "(cn=nobody)"}, 0, {}},
      {"case-insensitive match", {"", 2, 0, 0, false, "(cn=ZED)"}, 0, {"uid=z,dc=y"}},
      {"base object", {"ou=groups,dc=x", 0}, 0, {"ou=groups,dc=x"}},
      {"base object, other case", {"OU=groups,dc=x", 0}, 0, {}},
      {"base object, blank after comma", {"ou=groups, dc=x", 0}, 0, {}},
      {"single level", {"ou=groups,dc=x", 1}, 0, {"cn=a,ou=groups,dc=x"}},
      {"single level under dc=x", {"dc=x", 1}, 0, {"ou=groups,dc=x"}},
      {"single level, empty base", {"", 1}, 0, {}},
      {"subtree ignores the base",
       {"ou=groups,dc=x", 2, 0, 0, false, "(uid=z)"},
       0,
       {"uid=z,dc=y"}},
      // The limit counts entries sent; the first entry is filtered out here.
      {"size limit hit",
       {"", 2, 2, 0, false, "(!(cn=a))"},
       4,
       {"ou=groups,dc=x", "cn=b,ou=b,ou=groups,dc=x"}},
      {"size limit just enough",
       {"", 2, 2, 0, false, "(objectClass=posixGroup)"},
       0,
       {"cn=a,ou=groups,dc=x", "cn=b,ou=b,ou=groups,dc=x"}},
      {"size limit 1, one match", {"", 2, 1, 0, false, "(uid=z)"}, 0, {"uid=z,dc=y"}},
      {"time limit not reached", {"", 2, 0, 5, false, "(uid=z)"}, 0, {"uid=z,dc=y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = run(c.s);
    ASSERT_TRUE(got.result) << got.result.error().Text();
    EXPECT_EQ(*got.result, c.code);
    EXPECT_EQ(got.dns, c.sent);
  }
}

TEST_F(SearchTest, SubstringAndOrderingFiltersAreApplied) {
  Outcome got = run({"", 2, 0, 0, false, "(|(cn=A*)(&(objectClass=posix*)(uid>=y)))"});
  ASSERT_TRUE(got.result) << got.result.error().Text();
  EXPECT_EQ(*got.result, 0);
  EXPECT_EQ(got.dns, (DNs{"cn=a,ou=groups,dc=x", "uid=z,dc=y"}));
}

TEST_F(SearchTest, AttributeSelection) {
  struct Case {
    const char* name;
    std::vector<std::string> attributes;
    std::vector<std::string> got;  // of entry cn=a,ou=groups,dc=x
  };
  const Case cases[] = {
      {"none asked", {}, {"cn", "objectClass", "mail"}},
      {"only the empty name", {""}, {"cn", "objectClass", "mail"}},
      {"star", {"*"}, {"cn", "objectClass", "mail"}},
      {"star and a name", {"mail", "*"}, {"cn", "objectClass", "mail"}},
      {"1.1 alone", {"1.1"}, {}},
      {"1.1 with a name", {"1.1", "mail"}, {"mail"}},
      {"entry order, any case", {"MAIL", "CN"}, {"cn", "mail"}},
      {"a name twice", {"CN", "cn"}, {"cn", "cn"}},
      {"unknown name", {"uid"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = run({"ou=groups,dc=x", 1, 0, 0, false, "(cn=a)", c.attributes});
    ASSERT_TRUE(got.result);
    ASSERT_EQ(got.attributes.size(), 1u);
    EXPECT_EQ(got.attributes[0], c.got);
  }
  // The handler's shared entry is untouched.
  const auto& entry = *backend->Result.Entries[0];
  ASSERT_EQ(entry.Attributes.size(), 3u);
  EXPECT_EQ(entry.Attributes[2]->Name, "mail");
  EXPECT_EQ(entry.Attributes[2]->Values, std::vector<std::string>{"a@x"});
}

TEST_F(SearchTest, PlusSelectsOperationalAttributes) {
  backend->Result.Entries = {MakeEntry(
      "", {{"objectClass", {"top"}}, {"namingContexts", {"dc=x"}}, {"vendorName", {"v"}}})};
  struct Case {
    std::vector<std::string> attributes;
    std::vector<std::string> got;
  } cases[] = {
      {{"+"}, {"namingContexts", "vendorName"}},
      {{"objectclass", "+"}, {"objectClass", "namingContexts", "vendorName"}},
      {{"*", "+"}, {"objectClass", "namingContexts", "vendorName"}},
      {{"vendorname"}, {"vendorName"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes.front());
    Outcome got = run({"", 0, 0, 0, false, "(objectClass=*)", c.attributes});
    ASSERT_TRUE(got.result);
    ASSERT_EQ(got.attributes.size(), 1u);
    EXPECT_EQ(got.attributes[0], c.got);
  }
}

TEST_F(SearchTest, TypesOnlyStillSendsValues) {
  auto transport = std::make_shared<MemoryTransport>("");
  Connection conn(transport);
  SearchParams s{"dc=x", 0, 0, 0, true, "(dc=x)"};
  EXPECT_FALSE(RunSync(handleSearchRequest(*SearchOp(s), 1, "", table, conn, true)).Err);
  ASSERT_EQ(transport->Writes().size(), 1u);
  EXPECT_NE(transport->Writes()[0].find("\x04\x01x"), std::string::npos);
}

TEST_F(SearchTest, WithoutEnforcementEntriesGoOutAsReturned) {
  Outcome got = run({"dc=nowhere", 0, 1, 0, false, "(cn=nobody)", {"1.1"}}, false);
  ASSERT_TRUE(got.result);
  EXPECT_EQ(*got.result, 0);
  EXPECT_EQ(got.dns.size(), 5u);
  EXPECT_EQ(got.attributes[0], (std::vector<std::string>{"cn", "objectClass", "mail"}));
}

TEST_F(SearchTest, FailedWriteEndsTheSearchWithCodeOne) {
  testing::internal::CaptureStderr();
  Outcome got = runOp(SearchOp({}), true, 1);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().ResultCode(), 1);
  EXPECT_EQ(got.dns.size(), 1u);
  EXPECT_NE(log.find("Error Sending Message: "), std::string::npos);
}

class SlowBackend : public Searcher {
 public:
  boost::asio::awaitable<SearchOutcome> Search(std::string, SearchRequest, ServerConn&) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(1100));
    co_await timer.async_wait(boost::asio::use_awaitable);
    SearchOutcome out;
    out.Result.Entries.push_back(MakeEntry("dc=x", {}));
    co_return out;
  }
};

TEST_F(SearchTest, HandlingLongerThanTheTimeLimitEndsWithCodeThree) {
  table.Set("", std::make_shared<SlowBackend>());
  Outcome got = run({"", 2, 0, 1});
  ASSERT_TRUE(got.result);
  EXPECT_EQ(*got.result, 3);
  EXPECT_TRUE(got.dns.empty());
}

}  // namespace
}  // namespace ldap
