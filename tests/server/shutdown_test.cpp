// The graceful stop on real sockets: idle connections go at once, an operation
// in progress is answered in full, and one that outlasts the grace is cut.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ldap/server/server.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_test_util.h"
#include "tests/support/port.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

// Answers every search with one entry after `delay`.
class slowSearcher final : public ldap::Searcher {
 public:
  explicit slowSearcher(std::chrono::milliseconds delay) : delay_(delay) {}
  boost::asio::awaitable<ldap::SearchOutcome> Search(std::string, ldap::SearchRequest,
                                                     ldap::ServerConn&) override {
    // Counted before the wait, so a test that sees it knows the search is in progress and not yet
    // answered. It is atomic because the test thread polls it while the server runs elsewhere.
    ++started;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
    // as_tuple returns a cancelled wait as an error value instead of throwing, so the coroutine
    // carries on to build its result.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    ldap::SearchOutcome out;
    out.Result.Entries.push_back(MakeEntry("cn=slow", {{"cn", {"slow"}}}));
    co_return out;
  }
  std::atomic<int> started{0};

 private:
  std::chrono::milliseconds delay_;
};

// Runs a server on a background thread while the test acts as its blocking client. The constructor
// returns once the port is listening, so a client can connect straight away. Members are destroyed
// in reverse order, so io_ outlives the server and the futures that depend on it.
class stoppingServer {
 public:
  explicit stoppingServer(std::chrono::milliseconds delay)
      : searcher_(std::make_shared<slowSearcher>(delay)), server_(ldap::NewServer(io_)) {
    server_->SearchFunc("", searcher_);
    server_->ServeOnWorkers(2);
    port_ = testsupport::FreePort();
    served_ = boost::asio::co_spawn(
        io_, server_->ListenAndServe("127.0.0.1:" + std::to_string(port_)), boost::asio::use_future);
    thread_ = std::thread([this] {
      // The guard keeps run() going after the listener has finished, so a coroutine spawned later
      // from the test thread still gets executed.
      auto work = boost::asio::make_work_guard(io_);
      io_.run();
    });
    while (server_->ListeningPort() != port_) std::this_thread::sleep_for(1ms);
  }
  ~stoppingServer() {
    server_->Quit();
    // With the work guard in place run() ends only through stop(). The join has to follow, because
    // destroying a joinable std::thread terminates the program.
    io_.stop();
    thread_.join();
  }

  uint16_t Port() const { return port_; }
  void WaitSearchStarted() {
    while (searcher_->started.load() == 0) std::this_thread::sleep_for(1ms);
  }
  // The stop runs on the server's context, and the future lets the test thread read from its
  // clients in the meantime.
  std::future<void> Shutdown(std::chrono::milliseconds grace) {
    return boost::asio::co_spawn(io_, server_->Shutdown(grace), boost::asio::use_future);
  }
  // Handed out by reference since a future cannot be copied; get() consumes its value, so it may
  // be called once.
  std::future<ldap::Status>& Served() { return served_; }

 private:
  boost::asio::io_context io_;
  std::shared_ptr<slowSearcher> searcher_;
  std::unique_ptr<ldap::Server> server_;
  uint16_t port_ = 0;
  std::future<ldap::Status> served_;
  std::thread thread_;
};

// Reads until the connection ends and reports through closed whether ReadUntilClosed saw that end,
// so callers must check it as well as the replies.
std::vector<Reply> readAllReplies(RawClient& client, bool& closed) {
  std::vector<ber::PacketPtr> replies;
  closed = client.ReadUntilClosed(&replies);
  std::vector<Reply> out;
  for (const auto& p : replies) out.push_back(Summary(*p));
  return out;
}

// The search takes 500ms against a grace of 10s, so it can finish and must deliver both its entry
// and its done message. The idle client has already read its bind reply, which is why nothing more
// may arrive there before the close.
TEST(Shutdown, FinishesTheOperationInProgressAndClosesIdleConnections) {
  stoppingServer server(500ms);
  RawClient idle(server.Port());
  // One answered bind shows the idle connection is being served.
  idle.Send(Message(1, BindOp("cn=x", "pw")));
  ASSERT_TRUE(idle.ReadMessage());
  RawClient busy(server.Port());
  busy.Send(Message(7, SearchOp(SearchParams{})));
  server.WaitSearchStarted();

  auto stopped = server.Shutdown(10s);
  bool closed = false;
  EXPECT_TRUE(readAllReplies(idle, closed).empty());
  EXPECT_TRUE(closed);
  const std::vector<Reply> want = {{7, ldap::ApplicationSearchResultEntry, 0, "cn=slow"},
                                   {7, ldap::ApplicationSearchResultDone, 0, ""}};
  EXPECT_EQ(readAllReplies(busy, closed), want);
  EXPECT_TRUE(closed) << "the connection ends after its reply";
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(server.Served().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server.Served().get().has_value());
  EXPECT_THROW(RawClient(server.Port()), std::runtime_error) << "no longer listening";
}

// The search would take 60s but the grace is 200ms, so the client sees the connection close with
// no reply. Completion within the 5s wait shows that the stop did not wait for the search.
TEST(Shutdown, ClosesAnOperationThatOutlastsTheGrace) {
  stoppingServer server(60s);
  RawClient busy(server.Port());
  busy.Send(Message(3, SearchOp(SearchParams{})));
  server.WaitSearchStarted();

  auto stopped = server.Shutdown(200ms);
  bool closed = false;
  EXPECT_TRUE(readAllReplies(busy, closed).empty());
  EXPECT_TRUE(closed);
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace servertest
