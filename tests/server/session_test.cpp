// Whole connections through the server's connection loop, over an in-memory
// transport: the dispatch of every operation, the envelope checks, hostile
// framing, statistics, the close handlers, and the session check after a bind.
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "tests/support/memory_transport.h"
#include "ldap/server/server.h"
#include "tests/support/hex.h"
#include "tests/server/server_test_util.h"
#include "tests/support/server_stats.h"

namespace ldap {
namespace {

using namespace servertest;
using testsupport::GetStats;
using testsupport::SetStats;
using Replies = std::vector<Reply>;

// Registers one fake backend under the empty base for binds, searches and closes, with two entries
// as its answer. Compare is left unregistered, so tests that need it call CompareFunc themselves
// and the others see the default handler.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : server(NewServer(io)) {
    server->EnforceLDAP = true;
    server->BindFunc("", backend);
    server->SearchFunc("", backend);
    server->CloseFunc("", backend);
    backend->Result.Entries = {
        MakeEntry("uid=alice,dc=x", {{"objectClass", {"top"}}, {"uid", {"alice"}}}),
        MakeEntry("uid=bob,dc=x", {{"objectClass", {"top"}}, {"uid", {"bob"}}})};
  }

  // What one connection left behind: log is the text written to stderr while it ran, and replies
  // are the decoded writes in order.
  struct Run {
    std::shared_ptr<MemoryTransport> transport;
    std::string log;
    Replies replies;
  };

  // The input is the client's whole side of the conversation, fixed in advance; chunk bounds how
  // much of it arrives per read.
  Run serve(std::string input, size_t chunk = 4096) {
    auto transport = std::make_shared<MemoryTransport>(std::move(input), chunk);
    return serveOn(transport);
  }
  // Takes a transport the test has already configured, for example with failing writes. It returns
  // once the connection has ended, since run() goes on until no work is left on io.
  Run serveOn(const std::shared_ptr<MemoryTransport>& transport) {
    testing::internal::CaptureStderr();
    boost::asio::co_spawn(io, server->ServeConnection(transport), boost::asio::detached);
    io.run();
    // After running out of work the context counts as stopped, and a second run() would return at
    // once. Restarting it lets one test serve several connections.
    io.restart();
    Run r{transport, testing::internal::GetCapturedStderr(), {}};
    r.replies = Summaries(transport->Writes());
    return r;
  }

  // Must stay declared before server, which is constructed from it and has to be destroyed first.
  boost::asio::io_context io;
  std::unique_ptr<Server> server;
  // Initialised here, before the constructor body runs, because that body already registers it and
  // fills in its entries.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

// The IDs 1, 2 and 3 of these shared messages reappear as the first field of the expected replies.
const std::string bindAlice = Message(1, BindOp("uid=alice,dc=x", "pw"));
const std::string searchAll = Message(2, SearchOp({}));
const std::string unbind = Message(3, UnbindOp());

TEST_F(SessionTest, BindSearchTwiceUnbind) {
  Run r = serve(bindAlice + searchAll + Message(4, SearchOp({"", 2, 0, 0, false, "(uid=bob)"})) +
                unbind);
  // Fields are ID, tag, code, DN. The fake returns both entries for either search, so the lone bob
  // under ID 4 shows that the server itself applied (uid=bob).
  Replies want = {{1, 1, 0, ""}, {2, 4, 0, "uid=alice,dc=x"}, {2, 4, 0, "uid=bob,dc=x"},
                  {2, 5, 0, ""}, {4, 4, 0, "uid=bob,dc=x"},   {4, 5, 0, ""}};
  EXPECT_EQ(r.replies, want);
  EXPECT_EQ(r.log, "");
  EXPECT_EQ(backend->Closes(), 1);
  EXPECT_TRUE(r.transport->Closed());
  ASSERT_EQ(backend->Searches().size(), 2u);
  EXPECT_EQ(backend->Searches()[0].BoundDN, "uid=alice,dc=x");
}

TEST_F(SessionTest, EveryCloseHandlerHearsOfEveryEndingConnection) {
  auto other = std::make_shared<FakeBackend>();
  server->CloseFunc("dc=elsewhere", other);
  // The second connection fails the envelope check before any operation runs, yet it must be
  // reported as well, and also to the handler whose base matches nothing used here.
  serve(bindAlice);
  serve(Seq({Int(1)})->Bytes());
  EXPECT_EQ(backend->Closes(), 2);
  EXPECT_EQ(other->Closes(), 2);
}

TEST_F(SessionTest, EveryOctetArrivingAloneGivesTheSameAnswers) {
  std::string input = bindAlice + searchAll + unbind;
  Replies whole = serve(input).replies;
  // Small chunks split the input inside headers as well as contents, so the reader has to resume
  // from any partial element. At chunk 1 even a tag and its length octet arrive separately.
  for (size_t chunk : {1, 2, 3, 7, 13}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(serve(input, chunk).replies, whole);
  }
}

TEST_F(SessionTest, DispatchOfEveryOperationAndEnvelopeError) {
  // An operation with no content, enough for cases where the tag alone decides the outcome.
  auto op = [](uint8_t cls, uint8_t tag) { return Seq({}, cls, tag); };
  struct Case {
    const char* name;
    std::string input;
    Replies replies;
    const char* log;  // "" for none
  };
  // A trailing bindAlice is a probe. If {1, 1, 0, ""} ends the replies, the connection survived
  // the message before it; if it is absent, the server closed without reading on. So modify
  // expects {5, 7, 53, ""} and then the bind's answer, while a malformed compare expects its error
  // alone.
  const Case cases[] = {
      {"peer closes", bindAlice, {{1, 1, 0, ""}}, ""},
      {"unbind", unbind + bindAlice, {}, ""},
      {"one child", Seq({Int(1)})->Bytes() + bindAlice, {}, "len(packet.Children) < 2\n"},
      {"not a sequence", Str("hello")->Bytes(), {}, "message is not a SEQUENCE\n"},
      {"a SET envelope",
       Seq({Int(1), BindOp("uid=alice,dc=x", "pw")}, ber::ClassUniversal, ber::TagSet)->Bytes(),
       {},
       "message is not a SEQUENCE\n"},
      {"universal operation",
       Seq({Int(1), Seq({})})->Bytes() + bindAlice,
       {},
       "req.ClassType != ber.ClassApplication\n"},
      {"message ID a string",
       Seq({Str("1"), BindOp("", "")})->Bytes() + bindAlice,
       {},
       "message ID is not an INTEGER in 1..2147483647\n"},
      {"message ID a boolean",
       Seq({Bool(true), BindOp("", "")})->Bytes(),
       {},
       "message ID is not an INTEGER in 1..2147483647\n"},
      {"modify",
       Message(5, op(ber::ClassApplication, 6)) + bindAlice,
       {{5, 7, 53, ""}, {1, 1, 0, ""}},
       ""},
      {"add",
       Message(5, op(ber::ClassApplication, 8)) + bindAlice,
       {{5, 9, 53, ""}, {1, 1, 0, ""}},
       ""},
      {"delete",
       Message(5, ber::NewString(ber::ClassApplication, ber::TypePrimitive, 10, "cn=a")) +
           bindAlice,
       {{5, 11, 53, ""}, {1, 1, 0, ""}},
       ""},
      {"modify DN",
       Message(5, op(ber::ClassApplication, 12)) + bindAlice,
       {{5, 13, 53, ""}, {1, 1, 0, ""}},
       ""},
      {"compare, default handler",
       Message(6, App(14, {Str("cn=a"), Seq({Str("cn"), Str("a")})})) + bindAlice,
       {{6, 15, 53, ""}, {1, 1, 0, ""}},
       ""},
      {"malformed compare closes",
       Message(6, App(14, {Str("cn=a")})) + bindAlice,
       {{6, 15, 2, ""}},
       "handleCompareRequest error"},
      {"tag 30", Message(5, op(ber::ClassApplication, 30)), {}, "Unhandled operation:  [30]\n"},
      {"a response",
       Message(5, op(ber::ClassApplication, 1)),
       {},
       "Unhandled operation: Bind Response [1]\n"},
      {"abandon, no reply",
       Message(5, ber::NewInteger(ber::ClassApplication, ber::TypePrimitive, 16, 1)) +
           bindAlice,
       {{1, 1, 0, ""}},
       ""},
      {"unsupported extended",
       Message(5, App(23, {Context(0, "1.2.3.4")})) + bindAlice,
       {{5, 24, 2, ""}, {1, 1, 0, ""}},
       ""},
      {"extended without a name closes",
       Message(5, App(23, {Str("1.2.3.4")})) + bindAlice,
       {{5, 24, 2, ""}},
       ""},
      {"who am I",
       bindAlice + Message(5, App(23, {Context(0, "1.3.6.1.4.1.4203.1.11.3")})),
       {{1, 1, 0, ""}, {5, 24, 0, ""}},
       ""},
      {"malformed search closes",
       Message(2, App(3, {Str("")})) + bindAlice,
       {{2, 5, 1, ""}},
       "handleSearchRequest error LDAP Result Code 1"},
      {"size limit keeps the connection",
       Message(2, SearchOp({"", 2, 1})) + bindAlice,
       {{2, 4, 0, "uid=alice,dc=x"}, {2, 5, 4, ""}, {1, 1, 0, ""}},
       ""},
      {"malformed bind closes",
       Message(1, App(0, {Int(3)})) + bindAlice,
       {{1, 1, 1, ""}},
       "Malformed bind request"},
      {"refused bind keeps the connection",
       Message(1, BindOp("", "", 2)) + bindAlice,
       {{1, 1, 48, ""}, {1, 1, 0, ""}},
       "Unsupported LDAP version: 2\n"},
      {"4 GiB declared",
       testhex::FromHex("30 84 FF FF FF FF 02 01 01") + bindAlice,
       {},
       "handleConnection ber.ReadPacket ERROR: "},
      {"9 length octets",
       testhex::FromHex("30 89 00 00 00 00 00 00 00 00 05 02 01 01"),
       {},
       "handleConnection ber.ReadPacket ERROR: "},
      {"child overruns its parent",
       testhex::FromHex("30 05 02 10 01 02 03") + bindAlice,
       {},
       "handleConnection ber.ReadPacket ERROR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend per case keeps the count of closes at one. It has to be registered again
    // because the server holds the earlier object, not this member.
    backend = std::make_shared<FakeBackend>();
    backend->Result.Entries = {MakeEntry("uid=alice,dc=x", {{"objectClass", {"top"}}}),
                               MakeEntry("uid=bob,dc=x", {{"objectClass", {"top"}}})};
    server->BindFunc("", backend);
    server->SearchFunc("", backend);
    server->CloseFunc("", backend);
    Run r = serve(c.input);
    EXPECT_EQ(r.replies, c.replies);
    // A non-empty expectation is matched as a substring, which leaves room for error details after
    // the prefix. An empty one demands complete silence on stderr.
    if (*c.log) {
      EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
    } else {
      EXPECT_EQ(r.log, "");
    }
    EXPECT_EQ(backend->Closes(), 1) << "every ending connection reaches the close handler";
    EXPECT_TRUE(r.transport->Closed());
  }
}

TEST_F(SessionTest, ExtendedResponseCarriesItsMessage) {
  Run r = serve(Message(9, App(23, {Context(0, "1.3.6.1.4.1.1466.20037")})));
  auto replies = DecodeAll(r.transport->Writes());
  ASSERT_EQ(replies.size(), 1u);
  // Child 1 of the message is the operation; within it, index 2 is the diagnostic text, after the
  // result code and the matched DN.
  EXPECT_EQ(*ber::AsString(*replies[0]->Children.at(1)->Children.at(2)),
            "Unsupported extended request");
}

TEST_F(SessionTest, RefusedSearchIsAnsweredAndTheConnectionKept) {
  // The backend still holds its two entries, so the single reply with code 50 also shows that
  // entries are withheld when a search fails.
  backend->SearchErr = Error::Plain("anonymous search");
  backend->Result.ResultCode = LDAPResultInsufficientAccessRights;
  Run r = serve(searchAll + bindAlice);
  EXPECT_EQ(r.replies, (Replies{{2, 5, 50, ""}, {1, 1, 0, ""}}));
  EXPECT_NE(r.log.find("handleSearchRequest error"), std::string::npos);
}

TEST_F(SessionTest, WhoAmIAnswersTheBoundDN) {
  auto whoami = Message(5, App(23, {Context(0, "1.3.6.1.4.1.4203.1.11.3")}));
  // The same request is sent before and after the bind, so the replies at index 0 and 2 differ
  // only through the bind between them.
  Run r = serve(whoami + bindAlice + whoami);
  auto replies = DecodeAll(r.transport->Writes());
  ASSERT_EQ(replies.size(), 3u);
  // The identity is the response value at index 3, behind code, matched DN and text. An anonymous
  // session answers with an empty value, not with a bare "dn:".
  EXPECT_EQ(replies[0]->Children.at(1)->Children.at(3)->Data, "");
  EXPECT_EQ(replies[2]->Children.at(1)->Children.at(3)->Data, "dn:uid=alice,dc=x");
}

// The generation moves once the first search is in: the check is asked at the
// second search and, when the session holds, not again until it moves again.
class movingCheck final : public SessionCheck {
 public:
  explicit movingCheck(const FakeBackend& backend, bool holds) : backend_(backend), holds_(holds) {}
  // Derived from the backend's record: 0 until a search has been recorded, 1 from then on. The
  // number therefore moves exactly once, between the first search and the second.
  uint64_t Generation() const override { return backend_.Searches().empty() ? 0 : 1; }
  bool StillBound(const std::string& boundDN, uint64_t, ServerConn&) const override {
    asked.push_back(boundDN);
    return holds_;
  }
  // Mutable because StillBound is const in the interface but has to note whom it was asked about.
  mutable std::vector<std::string> asked;

 private:
  // A reference, not a share in ownership: the backend has to outlive any use of this check.
  const FakeBackend& backend_;
  bool holds_;
};

TEST_F(SessionTest, ABoundSessionIsCheckedWhenTheGenerationMoves) {
  auto whoami = Message(5, App(23, {Context(0, "1.3.6.1.4.1.4203.1.11.3")}));
  for (const bool holds : {true, false}) {
    SCOPED_TRACE(holds);
    backend = std::make_shared<FakeBackend>();
    // A new server drops the previous round's check and handlers. The fixture's other settings,
    // such as EnforceLDAP and the close handler, are not carried over.
    server = NewServer(io);
    server->BindFunc("", backend);
    server->SearchFunc("", backend);
    auto check = std::make_shared<movingCheck>(*backend, holds);
    server->CheckSessionsWith(check);
    // Traced: the bind and search 2 see generation 0, so nothing is asked. Search 3 sees 1 and
    // triggers the check. Search 4 sees 1 again and does not.
    Run r = serve(bindAlice + searchAll + Message(3, SearchOp({})) + Message(4, SearchOp({})) + whoami);
    // One question in both rounds: a session that holds is not asked about again at the same
    // generation, and one that does not hold has become anonymous.
    EXPECT_EQ(check->asked, std::vector<std::string>{"uid=alice,dc=x"});
    std::vector<std::string> bound;
    for (const auto& search : backend->Searches()) bound.push_back(search.BoundDN);
    const std::string after = holds ? "uid=alice,dc=x" : "";
    // The first search ran under alice in either round. When the check says no, searches 3 and 4
    // still reach the backend, but with an empty bound DN.
    EXPECT_EQ(bound, (std::vector<std::string>{"uid=alice,dc=x", after, after}));
    auto replies = DecodeAll(r.transport->Writes());
    EXPECT_EQ(replies.back()->Children.at(1)->Children.at(3)->Data, after.empty() ? "" : "dn:" + after);
  }
}

TEST_F(SessionTest, CompareReachesTheHandlerRoutedByEntryDN) {
  auto people = std::make_shared<FakeBackend>();
  // Differs from the fake's default of 6, so the code in each reply tells which backend answered.
  people->CompareCode = 5;
  server->CompareFunc("", backend);
  server->CompareFunc("ou=people,dc=x", people);
  auto compare = [](uint64_t id, std::string dn) {
    return Message(id, App(14, {Str(dn), Seq({Str("memberUid"), Str("alice")})}));
  };
  // Both compares come from the same bound user, so only the entry DN can account for the
  // different routes: the groups entry falls to the empty base, the people entry to the longer
  // one.
  Run r = serve(bindAlice + compare(2, "cn=g,ou=groups,dc=x") + compare(3, "uid=b,ou=people,dc=x"));
  EXPECT_EQ(r.replies, (Replies{{1, 1, 0, ""}, {2, 15, 6, ""}, {3, 15, 5, ""}}));
  auto calls = backend->Compares();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "uid=alice,dc=x");
  EXPECT_EQ(calls[0].second.DN, "cn=g,ou=groups,dc=x");
  EXPECT_EQ(calls[0].second.Attribute, "memberUid");
  EXPECT_EQ(calls[0].second.Value, "alice");
  EXPECT_EQ(people->Compares().size(), 1u);
}

// RFC 4511 4.4.1: the request is answered, then the unsolicited notice (ID 0,
// Extended Response, 52, the notice's name) and the close; nothing after it is read.
TEST_F(SessionTest, DisconnectAnswersThenSendsTheNoticeAndCloses) {
  server->CompareFunc("", backend);
  backend->Disconnect = true;
  // Error, result code and the disconnect flag are set together: the code appears in the answer,
  // and the flag makes the notice follow it.
  backend->SearchErr = Error::New(LDAPResultUnavailable, "upstream gone");
  backend->Result.ResultCode = LDAPResultUnavailable;  // its entries are not sent
  backend->CompareCode = LDAPResultUnavailable;
  const std::string compare = Message(2, App(14, {Str("uid=alice,dc=x"), Seq({Str("uid"), Str("alice")})}));
  // ID 0, Extended Response, 52, no matched DN, the text, [10] responseName.
  const std::string notice = testhex::FromHex("30 6c 02 01 00 78 67 0a 01 34 04 00 04 48") +
                             "the server's connection to its directory ended; reconnect and bind again" +
                             testhex::FromHex("8a 16") + "1.3.6.1.4.1.1466.20036";
  struct Case {
    const char* name;
    std::string request;
    Reply answer;
  };
  const Case cases[] = {{"search", Message(2, SearchOp({})), {2, 5, 52, ""}},
                        {"compare", compare, {2, 15, 52, ""}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The final search is the probe here: were it read, it would add a reply after the notice and
    // a call to the backend.
    Run r = serve(bindAlice + c.request + Message(3, SearchOp({})));
    EXPECT_EQ(r.replies, (Replies{{1, 1, 0, ""}, c.answer, {0, 24, 52, ""}}));
    EXPECT_TRUE(r.transport->Closed());
    EXPECT_TRUE(r.transport->Writes().back().ends_with(notice));
  }
  // Counted over both cases: the one search is the request of the first case, so neither trailing
  // search was run.
  EXPECT_EQ(backend->Searches().size(), 1u);
  EXPECT_EQ(backend->Compares().size(), 1u);
}

TEST_F(SessionTest, ControlsArePrintedOnlyWithDebug) {
  // Controls travel as a third child with context tag 0, holding one SEQUENCE per control; here
  // that is just the control's type.
  auto controls = Seq({Seq({Str("1.2.840.113556.1.4.319")})}, ber::ClassContext, 0);
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    server->Debug = debug;
    // Controls go to stdout, which is captured separately from the stderr that serve() collects,
    // so the log stays empty even with Debug on.
    testing::internal::CaptureStdout();
    Run r = serve(Message(1, BindOp("uid=alice,dc=x", "pw"), controls));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.replies, (Replies{{1, 1, 0, ""}}));
    EXPECT_EQ(r.log, "");
    // Compares presence with the flag, so the test fails both when the control is printed without
    // Debug and when it is missing with it.
    EXPECT_EQ(printed.find("1.2.840.113556.1.4.319") != std::string::npos, debug) << printed;
  }
}

// RFC 4511 4.2.1: a failed bind leaves the connection anonymous.
TEST_F(SessionTest, FailedBindLeavesTheConnectionAnonymous) {
  auto picky = std::make_shared<FakeBackend>();
  // The refusing backend sits under its own base, so the first bind still succeeds through the
  // fixture's backend and there is an identity to lose.
  picky->BindCode = 49;
  server->BindFunc("dc=refused", picky);
  Run r = serve(bindAlice + searchAll + Message(2, BindOp("uid=b,dc=refused", "pw")) + searchAll);
  // Index 4 because the first bind gives one reply and the first search three: two entries and its
  // done message.
  EXPECT_EQ(r.replies.at(4), (Reply{2, 1, 49, ""}));
  ASSERT_EQ(backend->Searches().size(), 2u);
  EXPECT_EQ(backend->Searches()[0].BoundDN, "uid=alice,dc=x");
  EXPECT_EQ(backend->Searches()[1].BoundDN, "");
}

TEST_F(SessionTest, SearchesRouteByBaseDNAndBindsByBindDN) {
  auto people = std::make_shared<FakeBackend>();
  server->BindFunc("ou=people,dc=com", people);
  server->SearchFunc("ou=people,dc=com", people);
  // The base dc=com lies above ou=people, so that search goes to the fixture's backend even though
  // the user was bound through the other one. The second search names ou=people itself and is
  // routed there, still with the same bound DN.
  serve(Message(1, BindOp("uid=x,ou=people,dc=com", "pw")) + Message(2, SearchOp({"dc=com"})) +
        Message(3, SearchOp({"ou=people,dc=com"})));
  EXPECT_EQ(people->Binds().size(), 1u);
  ASSERT_EQ(people->Searches().size(), 1u);
  EXPECT_EQ(people->Searches()[0].BoundDN, "uid=x,ou=people,dc=com");
  EXPECT_EQ(backend->Searches().size(), 1u);
}

TEST_F(SessionTest, FailedReplyWriteIsLoggedTwiceAndEndsTheConnection) {
  auto transport = std::make_shared<MemoryTransport>(bindAlice + bindAlice);
  // Set before serving, so that the very first reply, the answer to the bind, already fails.
  transport->FailWritesAfter(0);
  Run r = serveOn(transport);
  EXPECT_NE(r.log.find("Error Sending Message: "), std::string::npos);
  EXPECT_NE(r.log.find("sendPacket error "), std::string::npos);
  // Two binds were sent but one was handled: the failed write ended the loop before the second was
  // taken up.
  EXPECT_EQ(backend->Binds().size(), 1u);
}

TEST_F(SessionTest, DefaultHandlerRefusesBindsAndFindsNothing) {
  // Replaces the fixture's server with one that has no handlers registered. Binds then get code 48
  // and searches succeed without entries.
  server = NewServer(io);
  Run r = serve(bindAlice + searchAll);
  EXPECT_EQ(r.replies, (Replies{{1, 1, 48, ""}, {2, 5, 0, ""}}));
}

// Not elements nested `depth` deep around (a=1), built from the inside out.
std::string nestedNot(int depth) {
  // The equality match takes 8 octets. Wrapping it twice gives the headers A2 08 and then A2 0A,
  // since each level's length includes the header inside it.
  std::string inner = Seq({Str("a"), Str("1")}, ber::ClassContext, 3)->Bytes();
  // Headers are collected and joined once at the end. Prepending to the growing string would copy
  // it at each of 100000 levels, and a packet tree that deep would be a nesting problem of its
  // own.
  std::vector<std::string> headers;
  size_t length = inner.size();
  for (int i = 0; i < depth; ++i) {
    std::string h(1, '\xA2');
    // BER's short form holds lengths up to 127 in one octet. Longer ones get a count octet
    // followed by the length, most significant octet first: 300 becomes 82 01 2C.
    if (length < 0x80) {
      h.push_back(static_cast<char>(length));
    } else {
      std::string octets;
      for (size_t n = length; n > 0; n >>= 8)
        octets.insert(octets.begin(), static_cast<char>(n & 0xFF));
      h.push_back(static_cast<char>(0x80 | octets.size()));
      h += octets;
    }
    length += h.size();
    headers.push_back(std::move(h));
  }
  std::string out;
  // The last header built is the outermost, hence the reverse order.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) out += *it;
  return out + inner;
}

TEST_F(SessionTest, DeeplyNestedFilterIsRejectedWithoutExhaustingTheStack) {
  std::string filter;
  // The text form is tried first, because the filter compiler needs a bound on nesting just as the
  // reader of encoded requests does.
  for (int i = 0; i < 100000; ++i) filter += "(!";
  filter += "(a=1)";
  for (int i = 0; i < 100000; ++i) filter += ")";
  EXPECT_FALSE(CompileFilter(filter));

  auto op = App(3, {Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false)});
  // The raw octets go straight into Data, behind the fields already there, and the closing empty
  // SEQUENCE is the attribute list. No deep tree is ever built in the test itself.
  op->Data += nestedNot(100000) + Seq({})->Bytes();
  auto message = Seq({Int(2)});
  message->Data += op->Bytes();
  Run r = serve(message->Bytes() + bindAlice);
  // Either refusal is accepted: dropping the message while it is read, or answering the search
  // with code 1. In both the bind behind it stays unanswered.
  EXPECT_TRUE(r.replies.empty() || r.replies == (Replies{{2, 5, 1, ""}}));
  EXPECT_TRUE(r.transport->Closed());

  // Within the bound the same shape is an ordinary search.
  auto shallow = App(3, {Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false)});
  shallow->Data += nestedNot(10) + Seq({})->Bytes();
  auto ok = Seq({Int(2)});
  ok->Data += shallow->Bytes();
  // Ten negations cancel out to (a=1), which neither fixture entry matches, so success without
  // entries is the right answer.
  EXPECT_EQ(serve(ok->Bytes()).replies, (Replies{{2, 5, 0, ""}}));
}

TEST_F(SessionTest, MemoryFreedAfterEachConnectionAndEachLargeMessage) {
  int calls = 0;
  server->MemoryFreed = [&calls] { ++calls; };
  serve(bindAlice + searchAll);
  // The bind and the search are too small to trigger the hook, leaving the one call for the end of
  // the connection.
  EXPECT_EQ(calls, 1) << "small messages: only the connection's end";
  // The long value pushes this one message past 70000 octets and matches no entry, so the large
  // search adds just its done message to the replies.
  const std::string filter = "(uid=" + std::string(70000, 'x') + ")";
  const std::string large = Message(2, SearchOp({"", ScopeWholeSubtree, 0, 0, false, filter}));
  calls = 0;
  Run r = serve(bindAlice + large + searchAll);
  EXPECT_EQ(r.replies.size(), 5u) << "bind, done for the large search, two entries and done";
  // One call for the large message and one for the end of the connection; the small search that
  // follows adds none.
  EXPECT_EQ(calls, 2);
}

TEST_F(SessionTest, StatisticsCountWhatPassedTheEnvelope) {
  EXPECT_EQ(GetStats(*server).Conns, 0) << "off: zeros";
  serve(bindAlice);
  EXPECT_EQ(GetStats(*server).Binds, 0);
  SetStats(*server, true);
  serve(bindAlice + searchAll);
  // The last message has no operation, so it fails the envelope check and leaves the counts at two
  // binds and two searches, while its connection is still counted.
  serve(bindAlice + searchAll + Seq({Int(1)})->Bytes());
  serve(unbind);
  testsupport::ServerStats s = GetStats(*server);
  // Three connections since statistics were switched on; the one served before that is not
  // included.
  EXPECT_EQ(s.Conns, 3);
  EXPECT_EQ(s.Binds, 2);
  EXPECT_EQ(s.Searches, 2);
  EXPECT_EQ(s.Unbinds, 1);
  SetStats(*server, true);
  EXPECT_EQ(GetStats(*server).Conns, 0) << "turning statistics on again resets them";
  SetStats(*server, false);
  serve(bindAlice);
  // With statistics off the counters read zero even right after a bind has been served.
  EXPECT_EQ(GetStats(*server).Binds, 0);
}

TEST_F(SessionTest, MessageLargerThanTheBoundClosesTheConnection) {
  // The password alone is 100 octets, so the length declared in the message header already exceeds
  // 64.
  server->MaxMessageSize = 64;
  Run r = serve(Message(1, BindOp("uid=alice,dc=x", std::string(100, 'p'))) + bindAlice, 8);
  EXPECT_TRUE(r.replies.empty());
  EXPECT_NE(r.log.find("handleConnection ber.ReadPacket ERROR: "), std::string::npos);
  // Input arrives 8 octets at a time, so leftover input means the server gave up on the declared
  // length and did not first collect the whole message.
  EXPECT_GT(r.transport->Unread(), 0u) << "rejected from the header, before the content arrived";
}

}  // namespace
}  // namespace ldap
