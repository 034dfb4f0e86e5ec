// Searches through the server's connection loop over an in-memory transport: the
// request as the handler sees it, the refusals, the enforcement of filter, scope,
// limits and attribute selection, paged results, and the replies' writes.
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ldap/control/control.h"
#include "ldap/filter/search_filter.h"
#include "ldap/server/detail/paging.h"
#include "ldap/server/detail/request_controls.h"
#include "ldap/server/detail/search.h"
#include "ldap/server/server.h"
#include "tests/server/server_test_util.h"
#include "tests/support/hex.h"
#include "tests/support/memory_transport.h"

namespace ldap {
namespace {

using namespace servertest;
using DNs = std::vector<std::string>;

// A search's controls, read from a tree's octets as the server reads them.
Result<RequestControls> readControls(const ber::Packet& controls) {
  // The budget is sized from the encoded length, so the tree is turned into octets first and both
  // the parsed view and the limit come from them. Controls taken from a reply are also read here
  // as those of a search request, which works because the paging control has the same form in both
  // directions.
  const TreeOctets octets(controls);
  RequestBudget budget(octets.Size());
  return parseRequestControls(octets.View(), ApplicationSearchRequest, budget);
}

// What one connection produced, filled by runOp. code stays 0 when no Search Result Done arrives,
// so a 0 has to be read together with the other fields.
struct Outcome {
  uint64_t code = 0;                                 // of the Search Result Done
  bool kept = false;                                 // a bind sent afterwards was answered
  DNs dns;                                           // entries sent, in order
  std::vector<std::vector<std::string>> attributes;  // names per entry sent
  // Null when the done had no controls, or none for paging.
  std::shared_ptr<ControlPaging> paging;             // the done's paging control
  std::string doneControls;                          // the done's controls element, encoded
  // Counts the writes of the whole connection, including the one for the bind response.
  size_t writes = 0;
  std::string log;
};

// A controls element holding one control. Built by push_back: g++ 12 at -O3 sees
// a false out-of-bounds access when a one-element initializer list is followed by
// a push_back.
ber::PacketPtr oneControl(const std::string& type, bool critical,
                          const std::optional<std::string>& value) {
  // A control is a sequence of type, criticality and value. Criticality defaults to false in LDAP,
  // so it is left out unless true, and an absent value is left out too rather than sent empty.
  std::vector<ber::PacketPtr> parts;
  parts.reserve(3);
  parts.push_back(Str(type));
  if (critical) parts.push_back(Bool(true));
  if (value) parts.push_back(Str(*value));
  // The inner sequence is the control itself; the outer one is the list of controls, which an LDAP
  // message carries under context tag 0.
  return Seq({Seq(parts)}, ber::ClassContext, 0);
}

// The control's value is an octet string that itself holds an encoded sequence of size and cookie,
// hence Bytes() here. Size 2 with an empty cookie gives the value 30 05 02 01 02 04 00. An empty
// cookie asks for the first page.
ber::PacketPtr pagingControls(uint32_t size, const std::string& cookie, bool critical = false) {
  return oneControl(std::string(ControlTypePaging), critical, Seq({Int(size), Str(cookie)})->Bytes());
}

// Runs searches through a real server whose backend hands back the same entries whatever was
// asked. With EnforceLDAP set, an entry or attribute missing from an Outcome was therefore dropped
// by the server and not by the backend.
class SearchTest : public ::testing::Test {
 protected:
  SearchTest() : server(NewServer(io)) {
    server->EnforceLDAP = true;
    server->BindFunc("", backend);
    server->SearchFunc("", backend);
    // The order matters: tests compare the DNs in this order, and AttributeSelection looks at the
    // first entry. The entries cover one and two levels below ou=groups, the base itself, a
    // separate tree under dc=y, and an attribute named in upper case (CN).
    backend->Result.Entries = {
        MakeEntry("cn=a,ou=groups,dc=x",
                  {{"cn", {"a"}}, {"objectClass", {"posixGroup"}}, {"mail", {"a@x"}}}),
        MakeEntry("ou=groups,dc=x", {{"ou", {"groups"}}, {"objectClass", {"organizationalUnit"}}}),
        MakeEntry("cn=b,ou=b,ou=groups,dc=x", {{"cn", {"b"}}, {"objectClass", {"posixGroup"}}}),
        MakeEntry("uid=z,dc=y",
                  {{"uid", {"z"}}, {"CN", {"zed"}}, {"objectClass", {"posixAccount"}}}),
        MakeEntry("dc=x", {{"dc", {"x"}}, {"objectClass", {"domain"}}}),
    };
  }

  // Puts the operation as message 7 and a bind as message 8 into the input before the server
  // starts. The bind is the probe for whether the connection survived: a reply numbered 8 sets
  // kept. SIZE_MAX for failWritesAfter means that writes do not fail.
  Outcome runOp(const ber::PacketPtr& op, ber::PacketPtr controls = nullptr,
                size_t failWritesAfter = SIZE_MAX) {
    auto transport = std::make_shared<MemoryTransport>(Message(7, op, std::move(controls)) +
                                                       Message(8, BindOp("cn=bound", "pw")));
    if (failWritesAfter != SIZE_MAX) transport->FailWritesAfter(failWritesAfter);
    // Capture has to start before the server runs and is ended by GetCapturedStderr below;
    // googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    boost::asio::co_spawn(io, server->ServeConnection(transport), boost::asio::detached);
    // run() returns when no work is left, that is, once the connection's coroutine has ended.
    // Without restart() the context would stay stopped and the next runOp in the same test would
    // return at once with nothing served.
    io.run();
    io.restart();
    Outcome out;
    out.log = testing::internal::GetCapturedStderr();
    out.writes = transport->Writes().size();
    for (const auto& p : DecodeAll(transport->Writes())) {
      const auto& op = *p->Children.at(1);
      // Told apart by message number and not by tag, so the bind's reply is not taken for part of
      // the search's.
      if (*ber::AsUint(*p->Children.at(0)) == 8) {
        out.kept = true;
        continue;
      }
      if (op.Tag == ApplicationSearchResultDone) {
        out.code = *ber::AsUint(*op.Children.at(0));
        // Controls are the optional third element of a message, after the number and the
        // operation.
        if (p->Children.size() > 2) {
          out.doneControls = p->Children[2]->Bytes();
          auto read = readControls(*p->Children[2]);
          EXPECT_TRUE(read);
          if (read) out.paging = read->Paging;
        }
        continue;
      }
      // Whatever else answers message 7 has to be an entry; a stray reply type fails the test
      // here.
      EXPECT_EQ(op.Tag, ApplicationSearchResultEntry);
      out.dns.push_back(*ber::AsString(*op.Children.at(0)));
      std::vector<std::string> names;
      // Each attribute is a sequence of its name and its set of values; just the name is kept.
      for (const auto& a : op.Children.at(1)->Children)
        names.push_back(*ber::AsString(*a->Children.at(0)));
      out.attributes.push_back(names);
    }
    return out;
  }
  Outcome run(const SearchParams& s, ber::PacketPtr controls = nullptr) {
    return runOp(SearchOp(s), std::move(controls));
  }

  // io is declared before server because NewServer(io) runs in the initializer list and members
  // are built in declaration order. The reverse order on destruction also takes the server down
  // while its context still exists.
  boost::asio::io_context io;
  std::unique_ptr<Server> server;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

TEST_F(SearchTest, RequestReachesTheHandlerAsSent) {
  // Each field has a value that differs from its neighbours, so two swapped fields would show. The
  // \2a is an escaped star: the filter tests equality with the text "a*" and is not a substring
  // match.
  SearchParams s{"ou=groups,dc=x", 1, 3, 9, true, "(&(objectClass=posixGroup)(cn=a\\2a))",
                 {"cn", "mail"}};
  run(s, pagingControls(10, ""));
  auto searches = backend->Searches();
  ASSERT_EQ(searches.size(), 1u);
  const auto& call = searches[0];
  // Empty because the bind in runOp comes after the search.
  EXPECT_EQ(call.BoundDN, "");
  EXPECT_EQ(call.Request.BaseDN, "ou=groups,dc=x");
  EXPECT_EQ(call.Request.Scope, 1);
  EXPECT_EQ(call.Request.SizeLimit, 3);
  EXPECT_EQ(call.Request.TimeLimit, 9);
  EXPECT_TRUE(call.Request.TypesOnly);
  EXPECT_TRUE(call.Request.Filter.empty()) << "printed only where wanted";
  EXPECT_EQ(FilterText(call.Request), "(&(objectClass=posixGroup)(cn=a\\2a))");
  ASSERT_TRUE(call.Request.CompiledFilter) << "compiled once by the server, for the handler too";
  // Filters are compared as encoded octets: the one the server compiled from the request against
  // one compiled here from the same text.
  std::string octets;
  AppendFilterOctets(octets, call.Request.CompiledFilter->Root());
  EXPECT_EQ(octets, (*CompileFilter(s.Filter))->Bytes());
  EXPECT_EQ(call.Request.Attributes, (std::vector<std::string>{"cn", "mail"}));
  ASSERT_EQ(call.Request.Controls.size(), 1u) << "the proxy forwards them";
  EXPECT_EQ(call.Request.Controls[0]->GetControlType(), ControlTypePaging);
}

// A request whose structure cannot be read gets code 1, and the bind waiting behind it stays
// unanswered. Compare RefusalsAreAnsweredAndTheConnectionKept, where the structure is sound and
// the connection goes on.
TEST_F(SearchTest, MalformedRequestsAreAnsweredWithOneAndClosed) {
  auto base = [](std::vector<ber::PacketPtr> children) {
    return App(ApplicationSearchRequest, children);
  };
  auto filter = *CompileFilter("(cn=a)");
  struct Case {
    const char* name;
    ber::PacketPtr op;
  };
  // A search request has eight elements, so the first two cases have one too few and one too many.
  // The last case has an equality filter (context tag 3) that holds an attribute name but no value
  // to compare with.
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
      {"equality without a value", base({Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false),
                                         Seq({Str("cn")}, ber::ClassContext, 3), Seq({})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = runOp(c.op);
    EXPECT_EQ(got.code, 1u);
    EXPECT_FALSE(got.kept);
    EXPECT_TRUE(got.dns.empty());
  }
  EXPECT_TRUE(backend->Searches().empty());
}

TEST_F(SearchTest, RefusalsAreAnsweredAndTheConnectionKept) {
  // Overwriting the content octet gives FF, which is -1 in two's complement. The length stays one
  // octet, so the element is still well formed and it is the value that gets refused.
  auto negative = Int(0);  // the codec reads INTEGER unsigned: FF would read as 255
  negative->Data = "\xff";
  auto withNumbers = [](ber::PacketPtr scope, ber::PacketPtr deref, ber::PacketPtr size,
                        ber::PacketPtr time) {
    return App(ApplicationSearchRequest,
               {Str(""), scope, deref, size, time, Bool(false), *CompileFilter("(cn=a)"), Seq({})});
  };
  // Scope and alias dereferencing are ENUMERATED in a search request, unlike the two limits, which
  // are INTEGER.
  auto e = [](uint64_t v) { return Int(v, ber::TagEnumerated); };
  struct Case {
    const char* name;
    ber::PacketPtr op;
    uint64_t code;
  };
  // Scope runs from 0 to 2 and deref from 0 to 3, so 3 and 4 are the first values out of range.
  // Code 2 is a protocol error, code 1 an operations error. Filter tag 9 is an extensible match,
  // here with a matching rule (tag 1) but without the required match value (tag 3).
  const Case cases[] = {
      {"scope 3", withNumbers(e(3), e(0), Int(0), Int(0)), 2},
      {"scope 9", withNumbers(e(9), e(0), Int(0), Int(0)), 2},
      {"deref 4", withNumbers(e(2), e(4), Int(0), Int(0)), 2},
      {"deref 7", withNumbers(e(2), e(7), Int(0), Int(0)), 2},
      {"negative size limit", withNumbers(e(2), e(0), negative, Int(0)), 2},
      {"negative time limit", withNumbers(e(2), e(0), Int(0), negative), 2},
      {"filter that cannot be compiled",
       App(ApplicationSearchRequest, {Str(""), e(2), e(0), Int(0), Int(0), Bool(false),
                                      Seq({Context(1, "x")}, ber::ClassContext, 9), Seq({})}),
       1},
      // The values are checked before the filter is compiled.
      {"scope 3 and a filter that cannot be compiled",
       App(ApplicationSearchRequest, {Str(""), e(3), e(0), Int(0), Int(0), Bool(false),
                                      Seq({Context(1, "x")}, ber::ClassContext, 9), Seq({})}),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = runOp(c.op);
    EXPECT_EQ(got.code, c.code);
    EXPECT_TRUE(got.kept);
    EXPECT_TRUE(got.dns.empty());
  }
  // Has to come before the last search, which is valid and does reach the handler. That one uses
  // the top of both ranges: deref 3 and a size limit of 2^31 - 1.
  EXPECT_TRUE(backend->Searches().empty());
  EXPECT_EQ(runOp(withNumbers(e(2), e(3), Int(0x7fffffff), Int(0))).code, 0u) << "in range";
}

// Two ways a handler can fail: by returning an error, whose result code is passed on, and by
// throwing, which gives code 1. In both the connection is kept and the cause is logged.
TEST_F(SearchTest, HandlerErrorsAndFaults) {
  backend->SearchErr = Error::Plain("upstream down");
  backend->Result.ResultCode = 0x134;  // only the low 8 bits reach the client
  Outcome failed = run({});
  // 0x134 & 0xff is 0x34. The backend still returns its five entries beside the error, and the
  // check of dns below shows that they are held back.
  EXPECT_EQ(failed.code, 0x34u);
  EXPECT_TRUE(failed.kept);
  EXPECT_NE(failed.log.find("upstream down"), std::string::npos) << failed.log;
  EXPECT_TRUE(failed.dns.empty());

  // Cleared so that the exception alone causes the second failure. Result.ResultCode is still
  // 0x134, so the 1 expected below cannot come from the backend's result.
  backend->SearchErr.reset();
  backend->SearchThrows = true;
  Outcome faulted = run({});
  EXPECT_EQ(faulted.code, 1u);
  EXPECT_TRUE(faulted.kept);
  EXPECT_NE(faulted.log.find("Search function panic: search handler fault"), std::string::npos);
}

TEST_F(SearchTest, FilterScopeAndSizeLimit) {
  struct Case {
    const char* name;
    SearchParams s;
    uint64_t code;
    DNs sent;
  };
  // Fields left out of a SearchParams keep their defaults. For "size limit hit", the filter drops
  // cn=a, two entries are sent, and uid=z also passes, so the limit of 2 gives code 4. For "just
  // enough", two entries match and no third turns up, so the same limit gives 0. Single level
  // under the root yields dc=x alone, since uid=z,dc=y has two name components.
  const Case cases[] = {
      {"filter",
       {"", 2, 0, 0, false, "(objectClass=posixGroup)"},
       0,
       {"cn=a,ou=groups,dc=x", "cn=b,ou=b,ou=groups,dc=x"}},
      {"no match", {"", 2, 0, 0, false, "(cn=nobody)"}, 0, {}},
      {"case-insensitive match", {"", 2, 0, 0, false, "(cn=ZED)"}, 0, {"uid=z,dc=y"}},
      {"base object", {"ou=groups,dc=x", 0}, 0, {"ou=groups,dc=x"}},
      {"base object, other case", {"OU=Groups,DC=x", 0}, 0, {"ou=groups,dc=x"}},
      {"base object, blanks around separators", {"ou = groups, dc=x", 0}, 0, {"ou=groups,dc=x"}},
      {"single level", {"ou=groups,dc=x", 1}, 0, {"cn=a,ou=groups,dc=x"}},
      {"single level under dc=x", {"dc=x", 1}, 0, {"ou=groups,dc=x"}},
      {"single level under the root", {"", 1}, 0, {"dc=x"}},
      {"subtree keeps to its base",
       {"ou=groups,dc=x", 2},
       0,
       {"cn=a,ou=groups,dc=x", "ou=groups,dc=x", "cn=b,ou=b,ou=groups,dc=x"}},
      {"subtree, nothing below the base matches",
       {"ou=groups,dc=x", 2, 0, 0, false, "(uid=z)"},
       0,
       {}},
      {"subtree of a malformed base", {"ou=groups,,dc=x", 2}, 0, {}},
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
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.dns, c.sent);
    EXPECT_TRUE(got.kept);
  }
}

TEST_F(SearchTest, SubstringAndOrderingFiltersAreApplied) {
  // The first branch takes cn=a, ignoring case. The second takes uid=z, which is a posixAccount
  // and sorts after y. cn=b is a posixGroup but has no uid, so neither branch accepts it.
  Outcome got = run({"", 2, 0, 0, false, "(|(cn=A*)(&(objectClass=posix*)(uid>=y)))"});
  EXPECT_EQ(got.code, 0u);
  EXPECT_EQ(got.dns, (DNs{"cn=a,ou=groups,dc=x", "uid=z,dc=y"}));
}

TEST_F(SearchTest, AttributeSelection) {
  // The long lists put the one matching name at either end: distinct holds 40 unknown names and
  // then CN, while nameFirst holds Cn and then the same 40, with end() - 1 leaving out the final
  // CN. Both have 41 names, so a match must be found wherever it stands in a long list.
  std::vector<std::string> many(1000, "MAIL");
  std::vector<std::string> distinct;
  for (int i = 0; i < 40; ++i) distinct.push_back("attr" + std::to_string(i));
  distinct.push_back("CN");
  std::vector<std::string> nameFirst{"Cn"};
  nameFirst.insert(nameFirst.end(), distinct.begin(), distinct.end() - 1);
  struct Case {
    const char* name;
    std::vector<std::string> attributes;
    std::vector<std::string> got;  // of entry cn=a,ou=groups,dc=x
  };
  // Selected attributes go out in the entry's order and with the entry's spelling, not the
  // request's: {"MAIL", "CN"} gives cn, mail. "1.1" is LDAP's way to ask for no attributes, and it
  // has no effect beside a real name.
  const Case cases[] = {
      {"none asked", {}, {"cn", "objectClass", "mail"}},
      {"only the empty name", {""}, {"cn", "objectClass", "mail"}},
      {"star", {"*"}, {"cn", "objectClass", "mail"}},
      {"star and a name", {"mail", "*"}, {"cn", "objectClass", "mail"}},
      {"1.1 alone", {"1.1"}, {}},
      {"1.1 with a name", {"1.1", "mail"}, {"mail"}},
      {"entry order, any case", {"MAIL", "CN"}, {"cn", "mail"}},
      {"a name twice is sent once", {"CN", "cn"}, {"cn"}},
      {"a name 1000 times is sent once", many, {"mail"}},
      {"a long list of names", distinct, {"cn"}},
      {"a long list that starts with the name", nameFirst, {"cn"}},
      {"unknown name", {"uid"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One level below ou=groups with cn=a singles out the first entry, so there is one attribute
    // list to compare.
    Outcome got = run({"ou=groups,dc=x", 1, 0, 0, false, "(cn=a)", c.attributes});
    EXPECT_EQ(got.code, 0u);
    ASSERT_EQ(got.attributes.size(), 1u) << got.log;
    EXPECT_EQ(got.attributes[0], c.got);
  }
  // The handler's shared entry is untouched.
  const auto& entry = *backend->Result.Entries[0];
  // Most cases above sent fewer than three attributes, so selecting by cutting down the shared
  // entry itself would show here.
  ASSERT_EQ(entry.Attributes.size(), 3u);
  EXPECT_EQ(entry.Attributes[2]->Name, "mail");
  EXPECT_EQ(entry.Attributes[2]->Values, std::vector<std::string>{"a@x"});
}

// The search reads the entry with the empty DN at base scope, as clients read a server's root
// entry. "+" brings namingContexts and vendorName but not objectClass, which needs its own name or
// "*"; an operational attribute can also be asked for by name, in any case.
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
    EXPECT_EQ(got.code, 0u);
    ASSERT_EQ(got.attributes.size(), 1u);
    EXPECT_EQ(got.attributes[0], c.got);
  }
}

// An entry's trailing operational attributes: never for "*" or no list, which
// would otherwise send the entry whole.
TEST_F(SearchTest, AnEntrysOperationalAttributesOnlyWhenAskedFor) {
  // A copy of its own, so that Operational can be set before the entry is shared with the backend.
  auto entry = std::make_shared<ldap::Entry>(
      *MakeEntry("uid=a,dc=x", {{"uid", {"a"}}, {"mail", {"a@x"}}, {"entryUUID", {"u"}}, {"entryDN", {"uid=a,dc=x"}}}));
  // Counts from the end of the attribute list, so entryUUID and entryDN are the operational ones.
  // Adding an attribute after them would shift which two are meant.
  entry->Operational = 2;
  backend->Result.Entries = {entry};
  struct Case {
    std::vector<std::string> attributes;
    std::vector<std::string> got;
  } cases[] = {
      {{}, {"uid", "mail"}},
      {{"*"}, {"uid", "mail"}},
      {{"+"}, {"entryUUID", "entryDN"}},
      {{"*", "+"}, {"uid", "mail", "entryUUID", "entryDN"}},
      {{"entryuuid"}, {"entryUUID"}},
      {{"*", "ENTRYDN"}, {"uid", "mail", "entryDN"}},
      {{"uid", "+"}, {"uid", "entryUUID", "entryDN"}},
      {{"1.1"}, {}},
  };
  for (const auto& c : cases) {
    // front() and back() need a non-empty list, so the case that asks for nothing is named
    // separately.
    SCOPED_TRACE(c.attributes.empty() ? "none" : c.attributes.front() + " " + c.attributes.back());
    // The filter matches on an operational attribute, which shows that filtering sees the whole
    // entry even where entryUUID is not sent, as with "*".
    Outcome got = run({"dc=x", 2, 0, 0, false, "(entryUUID=u)", c.attributes});
    EXPECT_EQ(got.code, 0u);
    ASSERT_EQ(got.attributes.size(), 1u);
    EXPECT_EQ(got.attributes[0], c.got);
  }
}

TEST_F(SearchTest, TypesOnlyStillSendsValues) {
  auto transport =
      std::make_shared<MemoryTransport>(Message(1, SearchOp({"dc=x", 0, 0, 0, true, "(dc=x)"})));
  boost::asio::co_spawn(io, server->ServeConnection(transport), boost::asio::detached);
  io.run();
  ASSERT_EQ(transport->Writes().size(), 1u);
  // These octets are the string "x", the value of dc, with its tag and length. The DN cannot match
  // by accident, as dc=x is encoded with length 4.
  EXPECT_NE(transport->Writes()[0].find("\x04\x01x"), std::string::npos);
}

TEST_F(SearchTest, WithoutEnforcementEntriesGoOutAsReturned) {
  server->EnforceLDAP = false;
  // Base, filter, size limit and attribute list would each cut the result if they were applied.
  // All five entries still go out, the first with its three attributes.
  Outcome got = run({"dc=nowhere", 0, 1, 0, false, "(cn=nobody)", {"1.1"}});
  EXPECT_EQ(got.code, 0u);
  EXPECT_EQ(got.dns.size(), 5u);
  EXPECT_EQ(got.attributes[0], (std::vector<std::string>{"cn", "objectClass", "mail"}));
}

// Six messages, five entries and the done, are gathered into a single write.
TEST_F(SearchTest, EntriesAndDoneShareOneWrite) {
  Outcome got = run({});
  EXPECT_EQ(got.dns.size(), 5u);
  EXPECT_EQ(got.writes, 2u) << "the search's replies, then the bind response";
}

TEST_F(SearchTest, FailedWriteEndsTheConnection) {
  // With 0 the very first write fails. code is not checked, because no done reaches the transport
  // and the field would merely hold its default.
  Outcome got = runOp(SearchOp({}), nullptr, 0);
  EXPECT_EQ(got.writes, 0u);
  EXPECT_NE(got.log.find("Error Sending Message: "), std::string::npos);
  EXPECT_NE(got.log.find("sendPacket error "), std::string::npos);
  EXPECT_EQ(backend->Binds().size(), 0u) << "nothing further is read";
}

// Answers after 1.1 seconds, just past the one-second limit the test asks for. The wait is on an
// asynchronous timer, so the coroutine is suspended and the io context's thread is not blocked.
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
  // Registering under the same base "" takes the place of the fixture's backend.
  server->SearchFunc("", std::make_shared<SlowBackend>());
  Outcome got = run({"", 2, 0, 1});
  EXPECT_EQ(got.code, 3u);
  EXPECT_TRUE(got.dns.empty());
}

TEST_F(SearchTest, CriticalControlsTheServerDoesNotHonourGetTwelve) {
  auto control = [](const std::string& type, bool critical) {
    return oneControl(type, critical, std::nullopt);
  };
  struct Case {
    const char* name;
    ber::PacketPtr controls;
    uint64_t code;
  };
  // Code 12 is LDAP's "unavailable critical extension". The first two cases differ in criticality
  // alone: an unknown control is refused when critical and passed over when not.
  const Case cases[] = {
      {"unknown, critical", control("1.2.3.4", true), 12},
      {"unknown, not critical", control("1.2.3.4", false), 0},
      {"ManageDsaIT, critical", control("2.16.840.1.113730.3.4.2", true), 0},
      {"paged results, critical", pagingControls(100, "", true), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = run({"dc=x", 0}, c.controls);
    EXPECT_EQ(got.code, c.code);
    // A base search for dc=x finds one entry, and a refused one sends none.
    EXPECT_EQ(got.dns.size(), c.code == 0 ? 1u : 0u);
    EXPECT_TRUE(got.kept);
  }
}

TEST_F(SearchTest, PagesAreCutFromTheEntriesThatPass) {
  SearchParams s{"dc=x", 2};  // four of the five entries lie under dc=x
  DNs all;
  std::string cookie;
  // The two pages of two entries hold all four. uid=z,dc=y lies between the third and the fourth
  // but fails the scope, so it must not use up a place on page two. A third page is allowed for as
  // long as it is empty. Criticality is set on the middle request to show that it makes no
  // difference.
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    Outcome got = run(s, pagingControls(2, cookie, page == 1));
    EXPECT_EQ(got.code, 0u);
    ASSERT_TRUE(got.paging) << "the response control on every page";
    EXPECT_EQ(got.dns.size(), page < 2 ? 2u : 0u);
    all.insert(all.end(), got.dns.begin(), got.dns.end());
    cookie.assign(got.paging->Cookie.begin(), got.paging->Cookie.end());
    if (cookie.empty()) break;
  }
  EXPECT_TRUE(cookie.empty()) << "empty cookie on the last page";
  EXPECT_EQ(all,
            (DNs{"cn=a,ou=groups,dc=x", "ou=groups,dc=x", "cn=b,ou=b,ou=groups,dc=x", "dc=x"}));

  // Each run is a new connection, so a cookie from one is accepted on another. The first page of
  // three leaves dc=x for the second.
  Outcome first = run(s, pagingControls(3, ""));
  ASSERT_TRUE(first.paging);
  std::string next(first.paging->Cookie.begin(), first.paging->Cookie.end());
  EXPECT_EQ(run(s, pagingControls(3, next)).dns, DNs{"dc=x"});
  EXPECT_EQ(run(s, pagingControls(0, next)).dns, DNs{}) << "size 0 ends the paged search";

  struct Refused {
    const char* name;
    SearchParams s;
    std::string cookie;
  };
  // A cookie is good just for the search that produced it: changing the filter, the base or the
  // attributes gets it refused, as does one that is invented or shortened.
  const Refused refused[] = {
      {"another filter", {"dc=x", 2, 0, 0, false, "(cn=*)"}, next},
      {"another base", {"ou=groups,dc=x", 2}, next},
      {"other attributes", {"dc=x", 2, 0, 0, false, "(objectClass=*)", {"cn"}}, next},
      {"made up", s, std::string(24, 'x')},
      {"cut short", s, next.substr(0, 10)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    Outcome got = run(r.s, pagingControls(3, r.cookie));
    // 53 is "unwilling to perform". The reply still carries a paging control, with an empty
    // cookie, so the client has no position to go on from.
    EXPECT_EQ(got.code, 53u);
    EXPECT_TRUE(got.dns.empty());
    ASSERT_TRUE(got.paging);
    EXPECT_TRUE(got.paging->Cookie.empty());
    EXPECT_TRUE(got.kept);
  }
}

TEST_F(SearchTest, HandlersOwnPagingControlPassesThroughUnchanged) {
  // The client asks for pages of 2, yet all five entries go out, because the handler's own control
  // marks the result as already paged. Comparing the encoded octets shows that its 7 and "up"
  // arrive unaltered.
  auto upstream = std::make_shared<ControlPaging>(7, ber::Octets{'u', 'p'});
  backend->Result.Controls = {upstream};
  Outcome got = run({}, pagingControls(2, ""));
  EXPECT_EQ(got.dns.size(), 5u) << "the handler paged already";
  EXPECT_EQ(got.doneControls, encodeControls({upstream})->Bytes());
}

// The paging response control with page size 0 and an empty cookie, both ways.
TEST(PagingControl, MatchesGoldenOctets) {
  // The encoder's output is compared with fixed octets and the reader is fed the same ones. A mere
  // round trip would also pass if both sides shared a mistake.
  const char* golden =
      "A0 23 30 21 04 16 31 2E 32 2E 38 34 30 2E 31 31 33 35 35 36 2E 31 2E 34 2E 33 31 39"
      " 04 07 30 05 02 01 00 04 00";
  EXPECT_EQ(testhex::ToHex(encodePagingControls(0, "")), golden);
  auto decoded = ber::DecodePacket(testhex::FromHex(golden));
  ASSERT_TRUE(decoded);
  auto read = readControls(**decoded);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->Paging);
  EXPECT_EQ(read->Paging->PagingSize, 0u);
  EXPECT_TRUE(read->Paging->Cookie.empty());
}

TEST(SearchRepliesStep, LargeResultsAreWrittenInBoundedPieces) {
  SearchRequest request;
  request.Scope = ScopeWholeSubtree;
  request.Filter = "(objectClass=*)";
  // SearchReplies is used here without the server, so the compiled filter has to be set by hand.
  request.CompiledFilter = std::make_shared<const SearchFilter>(*ParseFilter(request.Filter));
  ServerSearchResult result;
  for (int i = 0; i < 200; ++i)
    result.Entries.push_back(
        MakeEntry("uid=u" + std::to_string(i) + ",dc=x",
                  {{"objectClass", {"top"}}, {"k", {std::string(1000, 'k')}}}));
  const auto started = std::chrono::steady_clock::now();
  std::string whole;
  EXPECT_TRUE(SearchReplies(1, request, result, true, nullptr, started).Fill(whole, SIZE_MAX));

  // A fresh object, because SearchReplies keeps its position between calls. The same input and
  // start time make its joined pieces comparable with the single fill above.
  SearchReplies replies(1, request, result, true, nullptr, started);
  std::string joined, piece;
  size_t pieces = 0;
  for (bool done = false; !done;) {
    piece.clear();
    done = replies.Fill(piece, 16 * 1024);
    // An entry takes about 1,070 octets: 1,000 for k and the rest for the DN, names and headers. A
    // piece therefore ends after about 16 entries, and 200 entries need about 13 pieces, hence the
    // check for more than 10.
    EXPECT_LT(piece.size(), 16 * 1024 + 1100u) << "at most one entry past the bound";
    joined += piece;
    ++pieces;
  }
  EXPECT_EQ(joined, whole);
  EXPECT_GT(pieces, 10u);
  EXPECT_EQ(replies.ResultCode(), 0u);
}

// Entries a handler makes as they are sent come after those it returned at
// once, a null one is passed over, and a walk over many entries that the
// filter drops stops now and then, so that the connection's thread can serve
// the others, and goes on where it stopped.
TEST(SearchRepliesStep, EntriesMadeLaterFollowAndLongWalksPause) {
  struct madeLater final : EntrySource {
    [[nodiscard]] size_t Size() const override { return 10000; }
    [[nodiscard]] std::shared_ptr<const Entry> At(size_t i) const override {
      // The wanted entries are 0, 2500, 5000 and 7500. 2500 is 3 * 833 + 1, so it falls on a null
      // and is lost, which tests a null in the place of a match.
      if (i % 3 == 1) return nullptr;
      return MakeEntry("uid=m" + std::to_string(i) + ",dc=x", {{"k", {i % 2500 == 0 ? "yes" : "no"}}});
    }
  };
  SearchRequest request;
  request.Scope = ScopeWholeSubtree;
  request.Filter = "(k=yes)";
  request.CompiledFilter = std::make_shared<const SearchFilter>(*ParseFilter(request.Filter));
  ServerSearchResult lazy, eager;
  lazy.Entries = {MakeEntry("uid=first,dc=x", {{"k", {"yes"}}})};
  lazy.Later = std::make_shared<madeLater>();
  eager.Entries = lazy.Entries;
  // Builds the same list in advance with the nulls left out, so both results must give the same
  // octets.
  for (size_t i = 0; i < lazy.Later->Size(); ++i)
    if (auto e = lazy.Later->At(i)) eager.Entries.push_back(std::move(e));
  const auto started = std::chrono::steady_clock::now();
  auto fillAll = [&](const ServerSearchResult& result, size_t& calls) {
    SearchReplies replies(1, request, result, true, nullptr, started);
    std::string out;
    // Fill appends to out, so the text is not cleared between calls. With SIZE_MAX the size bound
    // cannot stop a fill, so a false return here means a pause in the walk. calls starts at 1 to
    // include the final call that returns true.
    for (calls = 1; !replies.Fill(out, SIZE_MAX); ++calls) {}
    EXPECT_EQ(replies.ResultCode(), 0u);
    return out;
  };
  size_t lazyCalls = 0, eagerCalls = 0;
  const std::string fromLazy = fillAll(lazy, lazyCalls), fromEager = fillAll(eager, eagerCalls);
  EXPECT_EQ(fromLazy, fromEager);
  // 10,001 is the one ready entry plus the 10,000 places in the source, nulls included. If
  // examinedPerFill were 1,000, at least 11 calls would be expected.
  EXPECT_GE(lazyCalls, 10001 / SearchReplies::examinedPerFill + 1);
  size_t entries = 0;
  // "uid=" occurs once per entry, in its DN, as the sole attribute is k.
  for (size_t at = fromLazy.find("uid="); at != std::string::npos; at = fromLazy.find("uid=", at + 1)) ++entries;
  EXPECT_EQ(entries, 4u);  // first, m0, m5000 and m7500; m2500 is null
}

// A page starts where the one before stopped: paging through many entries
// makes each of them about once, however many pages there are, and the size
// limit counts what every page sent.
TEST(SearchRepliesStep, EachPageStartsWhereTheLastStopped) {
  struct counted final : EntrySource {
    // Mutable because At() is const, yet has to count its calls. The one source is shared by all
    // pages, so made adds up over the whole search.
    mutable size_t made = 0;
    [[nodiscard]] size_t Size() const override { return 1000; }
    [[nodiscard]] std::shared_ptr<const Entry> At(size_t i) const override {
      ++made;
      return MakeEntry("uid=m" + std::to_string(i) + ",dc=x", {{"k", {i % 2 == 0 ? "yes" : "no"}}});
    }
  };
  SearchRequest request;
  request.Scope = ScopeWholeSubtree;
  request.Filter = "(k=yes)";
  // The even numbers match, 500 in all, so the limit of 450 falls in the middle of the fifth page.
  request.SizeLimit = 450;
  request.CompiledFilter = std::make_shared<const SearchFilter>(*ParseFilter(request.Filter));
  auto source = std::make_shared<counted>();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> dns;
  std::string cookie;
  uint64_t lastCode = 0;
  int pages = 0;
  // The bound of 20 keeps a cookie that never becomes empty from looping forever. The break skips
  // the increment, so pages ends as the index of the last page: 4 after five pages.
  for (; pages < 20; ++pages) {
    ServerSearchResult result;
    result.Later = source;
    auto paging = std::make_shared<const ControlPaging>(100, ber::Octets(cookie.begin(), cookie.end()));
    // Nothing but the cookie passes from one page to the next, so it has to carry both the
    // position and the number of entries already sent.
    SearchReplies replies(1, request, result, true, paging, started);
    std::string out;
    while (!replies.Fill(out, SIZE_MAX)) {}
    lastCode = replies.ResultCode();
    // Cleared before the replies are read, so a done without a paging control ends the loop
    // instead of repeating the old cookie.
    cookie.clear();
    for (const auto& p : DecodeAll({out})) {
      const auto& op = *p->Children.at(1);
      if (op.Tag == ApplicationSearchResultEntry) {
        dns.push_back(*ber::AsString(*op.Children.at(0)));
      } else if (p->Children.size() > 2) {
        auto read = readControls(*p->Children[2]);
        ASSERT_TRUE(read && read->Paging);
        cookie.assign(read->Paging->Cookie.begin(), read->Paging->Cookie.end());
      }
    }
    if (cookie.empty()) break;
  }
  EXPECT_EQ(pages, 4);  // 100 a page, the fifth cut short by the limit
  ASSERT_EQ(dns.size(), 450u);
  // The match at index n is m(2n): index 100, the first of page two, is m200, and index 449, the
  // last allowed, is m898.
  EXPECT_EQ(dns.front(), "uid=m0,dc=x");
  EXPECT_EQ(dns[100], "uid=m200,dc=x");
  EXPECT_EQ(dns.back(), "uid=m898,dc=x");
  EXPECT_EQ(lastCode, LDAPResultSizeLimitExceeded);
  // Each page makes its first entry again: the one the page before stopped at.
  EXPECT_LE(source->made, 901u + 4u);
}

}  // namespace
}  // namespace ldap
