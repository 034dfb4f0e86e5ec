// The reader on a plain stream: responses however the octets arrive, the end of
// the stream right behind them, and no receive buffer held between responses.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ldap/client/conn.h"
#include "tests/client/fake_server.h"

namespace {

using namespace clienttest;
using namespace boost::asio::experimental::awaitable_operators;
using ldap::Conn;
using ldap::ConnPtr;

// A connection whose insides the test can see.
struct watchedConn {
  ConnPtr conn;
  Conn::state* state = nullptr;
};

asio::awaitable<watchedConn> dialWatched(FakeServer& server, Conn::Threads threads) {
  auto s = std::make_unique<Conn::state>(co_await asio::this_coro::executor, threads);
  auto accepting = server.Accept();
  auto connecting = s->stream.Socket().async_connect(server.Endpoint(), asio::use_awaitable);
  co_await (std::move(accepting) && std::move(connecting));
  Conn::state* state = s.get();
  co_return watchedConn{Conn::Start(std::move(s)), state};
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string entryWith(uint64_t id, const std::string& value) {
  Attributes attributes{{"description", std::vector<std::string>{value}}};
  return entry(id, "uid=a,dc=x", attributes);
}

void expectOneEntry(const ldap::ClientSearchOutcome& found, const std::string& value) {
  ASSERT_FALSE(found.Err) << found.Err->Text();
  ASSERT_TRUE(found.Result);
  ASSERT_EQ(found.Result->Entries.size(), 1u);
  const auto values = found.Result->Entries[0]->GetAttributeValues("description");
  ASSERT_EQ(values.size(), 1u);
  // Not EXPECT_EQ: a mismatch would print hundreds of kilobytes.
  EXPECT_TRUE(values[0] == value) << "the entry holds other octets than were sent";
}

void expectNetworkError(const ldap::ClientSearchOutcome& found) {
  ASSERT_TRUE(found.Err);
  EXPECT_EQ(found.Err->ResultCode(), ldap::ResultNetwork) << found.Err->Text();
}

// Where the server cuts its answer (an entry and the done message) into writes
// that reach the client one by one, and whether it closes right behind them.
struct arrivalCase {
  const char* name;
  std::vector<size_t> cuts;  // offsets into the answer
  bool closeAfter = false;
  size_t closeAt = std::string::npos;  // only this much of the answer is sent
};

TEST(Reader, ResponsesHoweverTheyArrive) {
  const size_t entrySize = entryWith(1, "one").size();
  const std::vector<arrivalCase> cases = {
      {"all in one read", {}},
      {"split inside the first header", {1}},
      {"split inside the entry", {entrySize / 2}},
      {"split between the messages", {entrySize}},
      {"split everywhere at once", {1, 3, entrySize - 1, entrySize + 2}},
      {"end of the stream right behind the answer", {}, true},
      {"end of the stream right behind a split answer", {entrySize / 2}, true},
      {"end of the stream inside the done message", {}, true, entrySize + 3},
  };
  for (const auto& c : cases) {
    for (auto threads : {Conn::Threads::Many, Conn::Threads::One}) {
      SCOPED_TRACE(std::string(c.name) + (threads == Conn::Threads::One ? ", one thread" : ""));
      RunCoroutine([&c, threads](asio::any_io_executor ex) -> asio::awaitable<void> {
        FakeServer server(ex);
        watchedConn w = co_await dialWatched(server, threads);
        auto answer = [&server, &c]() -> asio::awaitable<void> {
          const uint64_t id = idOf(co_await server.Read());
          std::string octets = entryWith(id, "one") + result(id, ldap::ApplicationSearchResultDone, 0);
          octets.resize(std::min(octets.size(), c.closeAt));
          size_t from = 0;
          for (size_t cut : c.cuts) {
            co_await server.Send(octets.substr(from, cut - from));
            from = cut;
            co_await pause(std::chrono::milliseconds(20));  // the client reads meanwhile
          }
          if (c.closeAfter) {
            server.SendAndClose(std::string_view(octets).substr(from));
          } else {
            co_await server.Send(octets.substr(from));
          }
        };
        auto answerTask = answer();
        auto request = everything();
        auto found = co_await (w.conn->Search(request) && std::move(answerTask));
        if (c.closeAt != std::string::npos) {
          expectNetworkError(found);
        } else {
          expectOneEntry(found, "one");
        }
        if (c.closeAfter) {
          // Seen without another read's error to show it: the connection closes itself.
          for (int i = 0; i < 100 && w.state->stream.Socket().is_open(); ++i) co_await pause(std::chrono::milliseconds(10));
          EXPECT_FALSE(w.state->stream.Socket().is_open()) << "the end of the stream went unseen";
        } else {
          // Waiting for the next response, the connection holds no receive buffer.
          EXPECT_EQ(w.state->buffer.memoryHeld(), 0u);
        }
        co_await w.conn->Close();
      }, std::chrono::seconds(5));
    }
  }
}

// Responses larger than a read, to two connections at once: each read takes the
// thread's scratch space, which the other connection's next read reuses, so
// what was read must be kept before that.
TEST(Reader, LargeResponsesToTwoConnectionsAtOnce) {
  RunCoroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeServer serverA(ex);
    FakeServer serverB(ex);
    watchedConn a = co_await dialWatched(serverA, Conn::Threads::One);
    watchedConn b = co_await dialWatched(serverB, Conn::Threads::One);
    const std::string valueA(300 * 1024, 'a');
    const std::string valueB(300 * 1024, 'b');
    auto answer = [](FakeServer& server, const std::string& value) -> asio::awaitable<void> {
      const uint64_t id = idOf(co_await server.Read());
      co_await server.Send(entryWith(id, value) + result(id, ldap::ApplicationSearchResultDone, 0));
    };
    auto answerA = answer(serverA, valueA);
    auto answerB = answer(serverB, valueB);
    auto request = everything();
    auto [foundA, foundB] = co_await ((std::move(answerA) && std::move(answerB)) &&
                                      (a.conn->Search(request) && b.conn->Search(request)));
    expectOneEntry(foundA, valueA);
    expectOneEntry(foundB, valueB);
    EXPECT_EQ(a.state->buffer.memoryHeld(), 0u);
    EXPECT_EQ(b.state->buffer.memoryHeld(), 0u);
    co_await a.conn->Close();
    co_await b.conn->Close();
  });
}

}  // namespace
