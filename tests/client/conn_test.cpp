// The connection against a scripted server: message IDs, routing, shutdown,
// failures of the stream, and the operations' reading of responses.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ldap/client/conn.h"
#include "ldap/client/detail/requests.h"
#include "ldap/control/control.h"
#include "tests/client/fake_server.h"

namespace {

using namespace clienttest;
using namespace boost::asio::experimental::awaitable_operators;
using ldap::Conn;
using ldap::ConnPtr;

// Runs the client connection and a scripted server as coroutines on one executor. A test dials,
// writes the server's part as a coroutine lambda, and awaits it together with the client's call
// through the && operator, which waits for both sides. Calling the lambda only creates the task;
// it starts when awaited, and the lambda must stay in a named variable because the coroutine uses
// its captures. Coroutine bodies use EXPECT, since ASSERT contains a plain return that a coroutine
// may not have; the helpers that need ASSERT are ordinary functions.
asio::awaitable<ConnPtr> dial(FakeServer& server, Conn::Threads threads = Conn::Threads::Many) {
  auto accepting = server.Accept();
  auto conn = co_await (Conn::Dial("tcp", server.Address(), Conn::duration::zero(), threads) &&
                        std::move(accepting));
  EXPECT_TRUE(conn) << conn.error().Text();
  co_return conn ? *conn : nullptr;
}

// An empty text means that the message is not compared, for cases where only the code is settled.
// ASSERT leaves just this helper, so a calling coroutine runs on after a failure.
void expectCode(const ldap::Status& status, uint64_t code, std::string_view text = {}) {
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().ResultCode(), code) << status.error().Text();
  if (!text.empty()) {
    EXPECT_EQ(status.error().ErrText(), text);
  }
}

// Wraps the outcome's error in a Status to share the checks above. The partial Result that may
// stand beside the error is not looked at.
void expectCode(const ldap::ClientSearchOutcome& outcome, uint64_t code, std::string_view text = {}) {
  ASSERT_TRUE(outcome.Err);
  expectCode(ldap::Status(ldap::unexpected(*outcome.Err)), code, text);
}

using Values = std::vector<std::string>;

void expectGathered(const ldap::ClientSearchOutcome& found) {
  ASSERT_FALSE(found.Err) << found.Err->Text();
  ASSERT_TRUE(found.Result);
  const auto& r = *found.Result;
  ASSERT_EQ(r.Entries.size(), 2u);
  EXPECT_EQ(r.Entries[0]->DN, "uid=a,dc=x");
  EXPECT_EQ(r.Entries[0]->GetAttributeValues("mail"), (Values{"one", "two"}));
  EXPECT_EQ(r.Entries[1]->DN, "uid=b,dc=x");
  // Each reference message carries two URLs, ending in /a and /b, and the client keeps the first
  // of each. Two messages therefore give two referrals, not four.
  EXPECT_EQ(r.Referrals, (Values{"ldap://r1/a", "ldap://r2/a"}));
  ASSERT_EQ(r.Controls.size(), 1u);
  // The control arrives as octets and must have been decoded to its own type, so the cast fails if
  // it was kept as a generic control.
  auto* paging = dynamic_cast<ldap::ControlPaging*>(r.Controls[0].get());
  ASSERT_NE(paging, nullptr);
  EXPECT_EQ(paging->PagingSize, 5u);
  EXPECT_EQ(paging->Cookie, ber::Octets{'k'});
}

TEST(Conn, MessageIDsCountFromOneAndEndAtZero) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    // nextMessageID hands out an ID on every call whether or not a message follows, so these two
    // calls leave the bind below with 3.
    EXPECT_EQ(conn->nextMessageID(), 1u);
    EXPECT_EQ(conn->nextMessageID(), 2u);  // taken and never used: a gap
    auto answer = [&server]() -> asio::awaitable<void> {
      auto request = co_await server.Read();
      EXPECT_EQ(idOf(request), 3u);
      EXPECT_EQ(tagOf(request), ldap::ApplicationBindRequest);
      co_await server.Send(result(idOf(request), ldap::ApplicationBindResponse, 0));
    };
    auto answerTask = answer();
    auto bound = co_await (conn->Bind("cn=a", "pw") && std::move(answerTask));
    EXPECT_TRUE(bound);
    co_await conn->Close();
    // Zero is no valid request ID here: it tells a caller that the connection takes no more
    // requests.
    EXPECT_EQ(conn->nextMessageID(), 0u);
    EXPECT_TRUE(conn->closing());
    // Runs without a server task, because the call has to fail by itself and not wait for an
    // answer.
    expectCode(co_await conn->Bind("cn=a", "pw"), ldap::ResultNetwork, "ldap: connection closed");
  });
}

TEST(Conn, ResponsesReachTheirCallersWhateverTheirOrder) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    auto answer = [&server]() -> asio::awaitable<void> {
      // Both requests are read before anything is answered, so two callers are waiting at the same
      // moment. The answers then go out in reverse order, and only the message ID can tell them
      // apart.
      auto first = co_await server.Read();
      auto second = co_await server.Read();
      // An ID nobody asked for is dropped; the connection carries on.
      co_await server.Send(result(99, ldap::ApplicationBindResponse, 0));
      co_await server.Send(result(idOf(second), ldap::ApplicationBindResponse, 49, "denied"));
      co_await server.Send(result(idOf(first), ldap::ApplicationBindResponse, 0));
    };
    auto answerTask = answer();
    // The void operand goes first: Asio 1.81's tuple && void overload does not compile.
    auto [a, b] = co_await (std::move(answerTask) && (conn->Bind("cn=a", "pw") && conn->Bind("cn=b", "bad")));
    // Which bind took ID 1 depends on scheduling; exactly one of them is refused.
    EXPECT_NE(bool(a), bool(b));
    // Picks the failed bind whichever it was, so the check holds for both schedules.
    const auto& refused = a ? b : a;
    expectCode(refused, ldap::LDAPResultInvalidCredentials, "denied");
    co_await conn->Close();
  });
}

// On the caller's executor (one thread) or a strand of it (any threads): whole
// requests in order, also when the socket takes only part of one at first and
// the others wait behind it, and every answer reaches its caller.
TEST(Conn, RequestsGoOutWholeWhoeverWritesThem) {
  for (auto threads : {Conn::Threads::Many, Conn::Threads::One}) {
    SCOPED_TRACE(threads == Conn::Threads::One ? "one thread" : "many threads");
    RunCoroutine([threads](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakeServer server(ex);
      ConnPtr conn = co_await dial(server, threads);
      // Far more than a loopback socket takes at once.
      const std::string large(12 * 1024 * 1024, 'p');
      // The first bind carries a 12 MiB password and the other two are tiny. If a later request
      // were written while the first was only partly sent, its octets would land inside the
      // password.
      auto answer = [&server, &large, ex]() -> asio::awaitable<void> {
        // Not reading at first fills the socket's buffers.
        asio::steady_timer later(ex, std::chrono::milliseconds(100));
        co_await later.async_wait(asio::use_awaitable);
        std::vector<ber::PacketPtr> requests;
        // The IDs have to arrive as 1, 2, 3, the order in which the calls were started, although
        // the second and third were ready long before the first was fully written.
        for (int i = 0; i < 3; ++i) {
          requests.push_back(co_await server.Read());
          if (!requests.back()) co_return;  // cut or interleaved: not one element
          EXPECT_EQ(idOf(requests.back()), uint64_t(i + 1));
        }
        // Child 1 of the message is the bind, whose children are version, name and password.
        // Comparing all 12 MiB would show a gap or foreign octets in the middle.
        const ber::Packet* password = requests[0]->Children.at(1)->Children.at(2).get();
        EXPECT_EQ(password->Data, large);
        // Answered only after all three were read, so no request depends on the answer to an
        // earlier one.
        for (const auto& r : requests) co_await server.Send(result(idOf(r), ldap::ApplicationBindResponse, 0));
      };
      auto answerTask = answer();
      auto [first, second, third] = co_await (
          std::move(answerTask) && (conn->Bind("cn=a", large) && conn->Bind("cn=b", "pw") && conn->Bind("cn=c", "pw")));
      EXPECT_TRUE(first && second && third);
      co_await conn->Close();
    });
  }
}

TEST(Conn, DiagnosticLinesOnlyWithDebugOn) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    // Both streams are captured because the packet dump goes to standard output and the log lines
    // to standard error. Capture starts before the coroutine and is read after it, so the lines
    // from shutdown are included.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    RunCoroutine([debug](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakeServer server(ex);
      ConnPtr conn = co_await dial(server);
      // Switched on after dialling, so only what happens from here on is expected in the log.
      conn->Debug.On = debug;
      auto answer = [&server]() -> asio::awaitable<void> {
        auto request = co_await server.Read();
        // Sent ahead of the real answer, so by the time the bind returns the stray message has
        // been handled and logged.
        co_await server.Send(result(99, ldap::ApplicationBindResponse, 0));
        co_await server.Send(result(idOf(request), ldap::ApplicationBindResponse, 0));
      };
      auto answerTask = answer();
      auto bound = co_await (conn->Bind("cn=a", "s3cret-pw") && std::move(answerTask));
      EXPECT_TRUE(bound);
      co_await conn->Close();
    });
    const std::string dumped = testing::internal::GetCapturedStdout();
    std::string logged = testing::internal::GetCapturedStderr();
    // The request dump shows the bind, never its password.
    EXPECT_EQ(dumped.find("s3cret-pw"), std::string::npos) << dumped;
    // Comparing the search result with the flag checks both directions at once: present with debug
    // on, absent with it off.
    EXPECT_EQ(dumped.find("User Name") != std::string::npos, debug) << dumped;
    // Written whatever the switch: a response nobody asked for.
    EXPECT_NE(logged.find("Received unexpected message 99"), std::string::npos) << logged;
    // These lines cover the life of the one bind, message 1, and then the steps of the shutdown.
    for (const char* line : {"Sending message 1", "Receiving message 1", "Finished message 1",
                             "Sending quit message and waiting for confirmation",
                             "Shutting down - quit message received", "Closing network connection"}) {
      EXPECT_EQ(logged.find(line) != std::string::npos, debug) << line;
    }
  }
}

// Close may be called again while it is still running and after it has finished. A bind waiting
// for its answer must be released with an error instead of waiting for ever.
TEST(Conn, CloseFromTwoTasksAtOnceShutsDownOnce) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    auto closeTwiceWhileWaiting = [conn]() -> asio::awaitable<void> {
      auto request = conn->nextMessageID();  // keep the ID count honest
      (void)request;
      // Neither call has finished when the other begins, so both have to return from a single
      // shutdown.
      co_await (conn->Close() && conn->Close());
    };
    auto closeTwiceWhileWaitingTask = closeTwiceWhileWaiting();
    auto bound = co_await (conn->Bind("cn=a", "pw") && std::move(closeTwiceWhileWaitingTask));
    // The server never answers, so the close is what ends this bind. The text is left unchecked.
    expectCode(bound, ldap::ResultNetwork);
    co_await conn->Close();  // a later call returns at once
    EXPECT_EQ(conn->nextMessageID(), 0u);
    // The client has already closed, but octets sent before that can still be read here. After
    // them the server sees the end of the stream, which Read reports as null.
    auto written = co_await server.Read();  // the bind went out before the quit
    EXPECT_EQ(tagOf(written), ldap::ApplicationBindRequest);
    EXPECT_EQ(co_await server.Read(), nullptr);  // then the socket was closed
  });
}

TEST(Conn, ServerGoneWhileTwoRequestsWait) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    auto readBothThenHangUp = [&server]() -> asio::awaitable<void> {
      (void)co_await server.Read();
      (void)co_await server.Read();
      // Hanging up only after both reads makes sure that both callers have sent their requests and
      // are left waiting for answers.
      server.Close();
    };
    auto hangUp = readBothThenHangUp();
    auto request = everything();
    auto [search, bound] =
        co_await (std::move(hangUp) && (conn->Search(request) && conn->Bind("cn=a", "pw")));
    // One lost connection wakes both callers with the same code, but each operation words the
    // failure in its own way.
    expectCode(search, ldap::ResultNetwork, "ldap: could not retrieve message");
    expectCode(bound, ldap::ResultNetwork, "ldap: could not retrieve response");
    co_await conn->Close();
    // The failed stream leaves the connection closed for good: a later call is refused before
    // anything is sent.
    expectCode(co_await conn->Bind("cn=a", "pw"), ldap::ResultNetwork, "ldap: connection closed");
  });
}

TEST(Conn, MessageWithoutIDFailsTheConnection) {
  // Without a readable ID an answer cannot be matched to a caller, so the whole connection fails
  // and not just one request. The last input has only a header, and the declared 2,147,483,647
  // octets must be refused without waiting for them.
  const char* bad[] = {
      "30 03 04 01 78",     // the first child is a string
      "30 00",              // no child at all
      "04 03 61 62 63",     // not even a sequence
      "30 84 7f ff ff ff",  // a length far above the bound
  };
  for (const char* octets : bad) {
    SCOPED_TRACE(octets);
    RunCoroutine([octets](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakeServer server(ex);
      ConnPtr conn = co_await dial(server);
      auto answer = [&server, octets]() -> asio::awaitable<void> {
        (void)co_await server.Read();
        co_await server.Send(testhex::FromHex(octets));
      };
      auto answerTask = answer();
      auto bound = co_await (conn->Bind("cn=a", "pw") && std::move(answerTask));
      expectCode(bound, ldap::ResultNetwork);
      co_await conn->Close();
      // The failure has to end the ID count too, or later requests would still be numbered and
      // sent.
      EXPECT_EQ(conn->nextMessageID(), 0u);
    });
  }
}

// Responses are handed to callers by the same reader that serves everyone. If handing over could
// block on a caller that is not reading, the other callers would starve.
TEST(Conn, ACallerThatStopsReadingHoldsUpNobody) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    // A request whose caller never reads its responses.
    uint64_t idle = conn->nextMessageID();
    auto message = ldap::newRequestEnvelope(idle);
    message->AppendChild(*ldap::encodeSearchRequest(everything()));
    // The returned queue is kept but never read, so everything that arrives for this ID piles up.
    auto queue = co_await conn->sendMessage(message);
    EXPECT_TRUE(queue);
    auto flood = [&server, idle]() -> asio::awaitable<void> {
      (void)co_await server.Read();
      auto bind = co_await server.Read();
      std::string many;
      // The 2000 entries go out before the bind's answer on the same stream, so the bind can
      // succeed only if the reader gets past all of them.
      for (int i = 0; i < 2000; ++i) many += entry(idle, "cn=e" + std::to_string(i) + ",dc=x", Attributes{});
      co_await server.Send(many);
      co_await server.Send(result(idOf(bind), ldap::ApplicationBindResponse, 0));
    };
    auto floodTask = flood();
    auto bound = co_await (conn->Bind("cn=a", "pw") && std::move(floodTask));
    EXPECT_TRUE(bound);
    // Finished: what still comes for it is dropped.
    co_await conn->finishMessage(idle);
    std::string late = entry(idle, "cn=late,dc=x", Attributes{});
    co_await server.Send(std::move(late));
    auto answer = [&server]() -> asio::awaitable<void> {
      auto bind = co_await server.Read();
      co_await server.Send(result(idOf(bind), ldap::ApplicationBindResponse, 0));
    };
    auto answerTask = answer();
    auto again = co_await (conn->Bind("cn=a", "pw") && std::move(answerTask));
    EXPECT_TRUE(again);
    co_await conn->Close();
  });
}

// Entries and references are mixed in the stream and have to come out as two separate lists, each
// in order of arrival.
TEST(Search, GathersEntriesReferralsAndControls) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    auto answer = [&server]() -> asio::awaitable<void> {
      auto request = co_await server.Read();
      uint64_t id = idOf(request);
      EXPECT_EQ(tagOf(request), ldap::ApplicationSearchRequest);
      std::vector<ldap::ControlPtr> controls{std::make_shared<ldap::ControlPaging>(5, ber::Octets{'k'})};
      // Built outside the co_await: g++ 12 mishandles braced temporaries inside one.
      Attributes attributes{{"mail", Values{"one", "two"}}, {"cn", Values{"A"}}};
      std::string octets = entry(id, "uid=a,dc=x", attributes);
      octets += reference(id, Values{"ldap://r1/a", "ldap://r1/b"});
      octets += reference(id, Values{"ldap://r2/a", "ldap://r2/b"});
      octets += entry(id, "uid=b,dc=x", Attributes{});
      octets += result(id, ldap::ApplicationSearchResultDone, 0, "", ldap::encodeControls(controls));
      // All five messages go out in one write, so the client has to split them itself and cannot
      // count on one message per read.
      co_await server.Send(octets);
    };
    auto answerTask = answer();
    auto request = everything();
    auto found = co_await (conn->Search(request) && std::move(answerTask));
    // The checks sit in a plain function because they need ASSERT: the entries must be known to
    // exist before they are indexed.
    expectGathered(found);
    co_await conn->Close();
  });
}

// A successful done whose paging control holds `size` (an encoded INTEGER) and no cookie.
std::string pagedDone(uint64_t id, const std::string& size) {
  const std::string value = "\x30" + std::string(1, static_cast<char>(size.size() + 2)) + size + "\x04\x00";
  std::vector<ldap::ControlPtr> controls{
      std::make_shared<ldap::ControlString>(std::string(ldap::ControlTypePaging), false, value)};
  return result(id, ldap::ApplicationSearchResultDone, 0, "", ldap::encodeControls(controls));
}

// A search that fails midway returns the error together with the entries received so far, so
// callers must look at Err even when Result is set.
TEST(Search, FailuresKeepWhatCameBefore) {
  struct Case {
    const char* name;
    // A plain function pointer is enough since the lambdas capture nothing. The octets cannot be
    // prepared in advance, because the message ID is known only once the request has been read.
    std::string (*tail)(uint64_t id);
    uint64_t code;
    const char* text;
  };
  const Case cases[] = {
      {"done with code 32", [](uint64_t id) { return result(id, ldap::ApplicationSearchResultDone, 32, "nope"); },
       32, "nope"},
      {"done with a referral (four parts)",
       [](uint64_t id) {
         // resultOp supplies the usual three parts and the referral makes a fourth. The shape is
         // refused as a whole, so the caller sees the network code and not the server's 10.
         auto m = envelope(id);
         auto op = resultOp(ldap::ApplicationSearchResultDone, 10);
         op->AppendChild(ber::NewString(ber::ClassContext, ber::TypeConstructed, 3, ""));
         m->AppendChild(op);
         return m->Bytes();
       },
       ldap::ResultNetwork, "Invalid packet format"},
      {"entry whose DN is an integer",
       [](uint64_t id) {
         // The outer shape is that of an entry, with two children, but the first is an INTEGER
         // where the DN string belongs.
         auto m = envelope(id);
         auto op = ber::Encode(ber::ClassApplication, ber::TypeConstructed, 4, std::monostate{});
         op->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, 1));
         op->AppendChild(ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, std::monostate{}));
         m->AppendChild(op);
         return m->Bytes();
       },
       ldap::ResultNetwork, "Invalid packet format"},
      {"message with only an ID", [](uint64_t id) { return envelope(id)->Bytes(); }, ldap::ResultNetwork,
       "Invalid packet format"},
      {"done with a negative page size", [](uint64_t id) { return pagedDone(id, std::string("\x02\x01\xff", 3)); },
       ldap::ResultNetwork, "Invalid packet format"},
      {"done with a page size above maxInt",
       [](uint64_t id) { return pagedDone(id, std::string("\x02\x05\x00\x80\x00\x00\x00", 7)); },
       ldap::ResultNetwork, "Invalid packet format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoroutine([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakeServer server(ex);
      ConnPtr conn = co_await dial(server);
      auto answer = [&server, &c]() -> asio::awaitable<void> {
        auto request = co_await server.Read();
        uint64_t id = idOf(request);
        // One good entry always precedes the failing part and is sent together with it, which
        // gives every case something to keep.
        std::string octets = entry(id, "uid=a,dc=x", Attributes{}) + c.tail(id);
        co_await server.Send(std::move(octets));
      };
      auto answerTask = answer();
      auto request = everything();
    auto found = co_await (conn->Search(request) && std::move(answerTask));
      EXPECT_TRUE(found.Err);
      // EXPECT does not stop the coroutine, so the error is tested again before it is read.
      if (found.Err) {
        EXPECT_EQ(found.Err->ResultCode(), c.code);
        EXPECT_EQ(found.Err->ErrText(), c.text);
      }
      // The entry that arrived first is still there beside the error.
      EXPECT_TRUE(found.Result && found.Result->Entries.size() == 1u);
      co_await conn->Close();
    });
  }
}

TEST(Search, BadFilterSendsNothing) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    auto request = everything();
    // The outer parenthesis is left open, so the filter does not compile.
    request.Filter = "(&(uid=a)";
    auto found = co_await conn->Search(request);
    // Nothing was sent, so there is no partial result either, unlike a failure that comes after
    // the request went out.
    EXPECT_FALSE(found.Result);
    EXPECT_TRUE(found.Err && found.Err->ResultCode() == ldap::ResultFilterCompile);
    co_await conn->Close();
    // The first thing the server sees is the end of the stream, which proves that not even part of
    // a request was written.
    EXPECT_EQ(co_await server.Read(), nullptr);
  });
}

// The client repeats the search with the last cookie until it gets an empty one or no paging
// control at all. The entries of all pages are gathered in one result.
TEST(SearchWithPaging, FollowsCookiesUntilTheServerStops) {
  struct Case {
    const char* name;
    bool pagingControl;  // does the server answer with one at all
    int pages;           // pages the server hands out before an empty cookie
  };
  const Case cases[] = {{"two pages", true, 2}, {"empty cookie at once", true, 1}, {"no paging control", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoroutine([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakeServer server(ex);
      ConnPtr conn = co_await dial(server);
      int requests = 0;
      auto serve = [&server, &c, &requests]() -> asio::awaitable<void> {
        // The loop has no page limit of its own. It ends when the client closes and Read gives
        // null, so a client that asks too often is counted and not cut off.
        for (int page = 1;; ++page) {
          auto request = co_await server.Read();
          if (!request) break;
          ++requests;
          // The request's paging control carries the cookie of the last page.
          auto* controls = ldap::childAt(*request, 2);
          EXPECT_NE(controls, nullptr);
          if (controls == nullptr) break;
          // Kept in a local variable because ReadElement returns a view into these octets and the
          // decoding below still uses it.
          const std::string control = controls->Children.at(0)->Bytes();
          auto element = ber::ReadElement(control);
          auto sent = element ? ldap::DecodeControl(*element) : base::unexpected(std::string_view("unread"));
          // A failed read, a failed decoding and a control of another type all end as null here,
          // so one check covers the three.
          auto* paging = sent ? dynamic_cast<ldap::ControlPaging*>(sent->get()) : nullptr;
          EXPECT_NE(paging, nullptr);
          if (paging == nullptr) break;
          EXPECT_EQ(paging->PagingSize, 1u);
          // The server expects back the cookie it gave last: nothing on page 1, then page1 on page
          // 2.
          std::string expected = page == 1 ? "" : "page" + std::to_string(page - 1);
          EXPECT_EQ(std::string(paging->Cookie.begin(), paging->Cookie.end()), expected);
          // With two pages, page 1 answers with the cookie page1 and page 2 with an empty one,
          // which ends the search. With one page the first cookie is already empty.
          std::string cookie = page < c.pages ? "page" + std::to_string(page) : "";
          std::vector<ldap::ControlPtr> answer{
              std::make_shared<ldap::ControlPaging>(0, ber::Octets(cookie.begin(), cookie.end()))};
          uint64_t id = idOf(request);
          std::string octets = entry(id, "cn=" + std::to_string(page), Attributes{});
          octets += result(id, ldap::ApplicationSearchResultDone, 0, "",
                           c.pagingControl ? ldap::encodeControls(answer) : nullptr);
          co_await server.Send(std::move(octets));
        }
      };
      auto search = [&conn, &c]() -> asio::awaitable<void> {
        auto request = everything();
        // The page size of 1 is what the server checks in each request; the server's own answer
        // carries 0.
        auto found = co_await conn->SearchWithPaging(request, 1);
        EXPECT_FALSE(found.Err);
        EXPECT_TRUE(found.Result && found.Result->Entries.size() == size_t(c.pages));
        // SearchWithPaging adds its paging control to the request it is given, so that object is
        // changed when the call returns. One control, not one per page, means that it is updated
        // in place of being added again.
        EXPECT_EQ(request.Controls.size(), 1u);  // the caller's request keeps the control
        // Closing here is what ends the server's loop. Without it, the wait for both tasks would
        // not finish.
        co_await conn->Close();
      };
      auto serveTask = serve();
      auto searchTask = search();
      co_await (std::move(serveTask) && std::move(searchTask));
      // Counted on the server's side, so an extra request after the empty cookie would show even
      // though the result looked complete.
      EXPECT_EQ(requests, c.pages);
    });
  }
}

// Modify takes the result code only from a ModifyResponse. An answer of another kind is not read
// as a refusal, so the search done with code 32 leaves the call successful.
TEST(Modify, ResultsAndUnexpectedResponses) {
  struct Case {
    const char* name;
    uint8_t application;
    uint64_t code;
    bool ok;
  };
  const Case cases[] = {
      {"success", ldap::ApplicationModifyResponse, 0, true},
      {"refused", ldap::ApplicationModifyResponse, 50, false},
      {"answered with a search done", ldap::ApplicationSearchResultDone, 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoroutine([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakeServer server(ex);
      ConnPtr conn = co_await dial(server);
      auto answer = [&server, &c]() -> asio::awaitable<void> {
        auto request = co_await server.Read();
        EXPECT_EQ(tagOf(request), ldap::ApplicationModifyRequest);
        co_await server.Send(result(idOf(request), c.application, c.code));
      };
      ldap::ModifyRequest change("uid=a,dc=x");
      change.Replace("mail", {"a@x"});
      auto answerTask = answer();
      auto modified = co_await (conn->Modify(change) && std::move(answerTask));
      if (c.ok) {
        EXPECT_TRUE(modified);
      } else {
        // The server's code has to reach the caller unchanged, 50 here, and not as the general
        // network code.
        expectCode(modified, static_cast<uint8_t>(c.code));
      }
      co_await conn->Close();
    });
  }
}

TEST(Bind, ResponseOfTheWrongShapeOrKindIsCode200) {
  struct Case {
    const char* name;
    uint8_t application;
    bool extraChild;
  };
  // A success that is not a BindResponse must not count as a bind.
  const Case cases[] = {
      {"bind response with a fourth child", ldap::ApplicationBindResponse, true},
      {"search done, code 0", ldap::ApplicationSearchResultDone, false},
      {"compare response, code 0", ldap::ApplicationCompareResponse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCoroutine([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      FakeServer server(ex);
      ConnPtr conn = co_await dial(server);
      auto answer = [&server, &c]() -> asio::awaitable<void> {
        auto request = co_await server.Read();
        auto m = envelope(idOf(request));
        // The code is 0 in every case, so a check of the code alone would accept all three. The
        // bind must also look at the application tag and the number of children.
        auto op = resultOp(c.application, 0);
        if (c.extraChild) op->AppendChild(ber::NewString(ber::ClassContext, ber::TypePrimitive, 7, "extra"));
        m->AppendChild(op);
        co_await server.Send(m->Bytes());
      };
      auto answerTask = answer();
      auto bound = co_await (conn->Bind("cn=a", "pw") && std::move(answerTask));
      expectCode(bound, ldap::ResultNetwork, "Invalid packet format");
      co_await conn->Close();
    });
  }
}

TEST(Unbind, SendsTheRequestAndCloses) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    // Awaited without a server task: the call sends its request and closes without waiting for an
    // answer.
    auto unbound = co_await conn->Unbind();
    EXPECT_TRUE(unbound);
    // The request was written before the socket closed, so it can still be read afterwards; the
    // next read finds the end of the stream.
    auto request = co_await server.Read();
    EXPECT_EQ(tagOf(request), ldap::ApplicationUnbindRequest);
    EXPECT_EQ(co_await server.Read(), nullptr);
    EXPECT_TRUE(conn->closing());
    // The first call closed the connection, so a second one fails like any other request.
    expectCode(co_await conn->Unbind(), ldap::ResultNetwork, "ldap: connection closed");
  });
}

TEST(StartTLS, RefusedLeavesTheConnectionPlainAndWorking) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    conn->Debug.On = true;  // the labelling and printing paths as well
    auto answer = [&server]() -> asio::awaitable<void> {
      auto request = co_await server.Read();
      EXPECT_EQ(tagOf(request), ldap::ApplicationExtendedRequest);
      // A refusal is an ordinary answer with a non-zero code. No handshake may begin, and the
      // reader has to go on with plain messages.
      co_await server.Send(result(idOf(request), ldap::ApplicationExtendedResponse, 2, "no"));
      auto bind = co_await server.Read();
      co_await server.Send(result(idOf(bind), ldap::ApplicationBindResponse, 0));
    };
    auto upgradeThenBind = [&conn]() -> asio::awaitable<void> {
      ldap::TLSConfig anyCertificate;  // never reached: the server refuses
      auto upgraded = co_await conn->StartTLS(anyCertificate);
      // The server's code is passed on as it is, and its text is appended to the client's own
      // wording.
      expectCode(upgraded, 2, "ldap: StartTLS refused: no");
      EXPECT_FALSE(conn->isTLS());
      // A full exchange after the refusal shows that sending and receiving both still work on the
      // plain stream.
      EXPECT_TRUE(co_await conn->Bind("cn=a", "pw"));
    };
    auto clientTask = upgradeThenBind();
    auto serverTask = answer();
    co_await (std::move(clientTask) && std::move(serverTask));
    co_await conn->Close();
  });
}

TEST(StartTLS, PlainOctetsAfterTheResponseFailTheUpgrade) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer server(ex);
    ConnPtr conn = co_await dial(server);
    auto answer = [&server]() -> asio::awaitable<void> {
      auto request = co_await server.Read();
      // An injected answer right behind the StartTLS response, in the clear.
      std::string octets = result(idOf(request), ldap::ApplicationExtendedResponse, 0);
      // This answer uses ID 2, the one the client's next request would get. Were it kept across
      // the upgrade, it could pass for a reply received under TLS.
      octets += result(2, ldap::ApplicationBindResponse, 0);
      co_await server.Send(std::move(octets));
      // Keeps the server's side open until the client hangs up, so the failure comes from the
      // client's own check and not from a lost connection.
      while (co_await server.Read()) {
      }
    };
    auto answerTask = answer();
    ldap::TLSConfig insecure;
    // With certificate checks off, a rejected certificate cannot be the reason for the failure.
    insecure.InsecureSkipVerify = true;
    auto upgraded = co_await (conn->StartTLS(insecure) && std::move(answerTask));
    expectCode(upgraded, ldap::ResultNetwork);
    EXPECT_FALSE(conn->isTLS());
    // The connection is given up altogether; it does not fall back to plain use as it does after a
    // refusal.
    EXPECT_TRUE(conn->closing());
    co_await conn->Close();
  });
}

TEST(Dial, FailuresAreCode200) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Port 0 lets the system choose a free port. Closing the acceptor right after noting the
    // number leaves a port on which this test no longer listens.
    tcp::acceptor closed(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string refused = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();
    // None of these splits into host and port: the first has no port, the second an unclosed
    // bracket, and the third is an IPv6 address without brackets, where the last colon is
    // ambiguous.
    for (const char* addr : {"127.0.0.1", "[::1", "::1:389"}) {
      auto conn = co_await Conn::Dial("tcp", addr);
      EXPECT_TRUE(!conn && conn.error().ResultCode() == ldap::ResultNetwork) << addr;
    }
    auto conn = co_await Conn::Dial("tcp", refused);
    EXPECT_TRUE(!conn && conn.error().ResultCode() == ldap::ResultNetwork);
    auto udp = co_await Conn::Dial("udp", refused);
    EXPECT_TRUE(!udp && udp.error().ResultCode() == ldap::ResultNetwork);
  });
}

}  // namespace
