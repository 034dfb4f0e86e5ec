// The connection's time-outs against peers that accept and then go quiet.
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/run_blocking.h"
#include "ldap/client/conn.h"
#include "tests/support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using ldap::Conn;
using testsupport::RelayMode;
using testsupport::TcpRelay;
using clock_type = std::chrono::steady_clock;

// Runs io on a background thread while the test body blocks on the main one. Member order matters:
// io and guard_ must exist before thread_ starts calling io.run(), so thread_ is declared last.
class TimeoutTest : public testing::Test {
 protected:
  TimeoutTest() : thread_([this] { io.run(); }) {}
  ~TimeoutTest() override {
    // Dropping the guard lets io.run() return once its remaining work is done. Joining first would
    // hang, since the guard alone keeps run() going.
    guard_.reset();
    thread_.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return testsupport::RunBlocking(io.get_executor(), std::move(operation));
  }
  ldap::ConnPtr dial(const TcpRelay& relay) {
    auto conn = run(Conn::Dial("tcp", fmt::format("127.0.0.1:{}", relay.Port()), 1s));
    EXPECT_TRUE(conn) << conn.error().Text();
    // A failed dial gives null, so each caller asserts on the pointer before using it.
    return conn ? *conn : nullptr;
  }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io.get_executor()};
  std::thread thread_;
};

TEST_F(TimeoutTest, StalledHandshakeEndsAtTheConnectTimeout) {
  TcpRelay silent(RelayMode::BlackHole);
  ldap::TLSConfig tls;
  tls.InsecureSkipVerify = true;
  auto started = clock_type::now();
  // The relay accepts the TCP connection, so it is the handshake that uses up the 200 ms. The 3 s
  // bound leaves slack for a slow machine.
  auto conn = run(Conn::DialTLS("tcp", fmt::format("127.0.0.1:{}", silent.Port()), tls, 200ms));
  EXPECT_LT(clock_type::now() - started, 3s);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().ResultCode(), ldap::ResultNetwork);
  // ResultNetwork alone would also fit a refused connection; the text shows that the time-out
  // ended the dial.
  EXPECT_NE(conn.error().Text().find("timed out after 200 ms"), std::string::npos) << conn.error().Text();
}

TEST_F(TimeoutTest, UnansweredOperationsCloseTheConnection) {
  TcpRelay silent(RelayMode::BlackHole);
  auto conn = dial(silent);
  ASSERT_TRUE(conn);
  conn->SetOperationTimeout(200ms);
  auto started = clock_type::now();
  auto bound = run(conn->Bind("cn=a", "pw"));
  EXPECT_LT(clock_type::now() - started, 3s);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().ResultCode(), ldap::ResultNetwork);
  EXPECT_EQ(bound.error().ErrText(), "ldap: bind timed out");
  // One unanswered bind closes the whole connection, not just that operation.
  EXPECT_TRUE(conn->closing());
  // Later operations fail at once, as on any closed connection.
  ldap::SearchRequest request;
  request.Filter = "(objectClass=*)";
  auto found = run(conn->Search(request));
  ASSERT_TRUE(found.Err);
  EXPECT_EQ(found.Err->ResultCode(), ldap::ResultNetwork);
  run(conn->Close());
}

TEST_F(TimeoutTest, CloseDoesNotWaitForAPeerThatNeverReads) {
  TcpRelay deaf(RelayMode::NoRead);
  auto conn = dial(deaf);
  ASSERT_TRUE(conn);
  // Far more than the socket buffers hold: the write stays pending.
  std::string huge(16 << 20, 'x');
  // The bind finishes on the io thread, so its status reaches the test through a promise.
  std::promise<ldap::Status> bound;
  auto result = bound.get_future();
  boost::asio::co_spawn(io, conn->Bind("cn=a", huge),
                        [&bound](std::exception_ptr, ldap::Status s) { bound.set_value(std::move(s)); });
  // Gives the 16 MiB write time to start and block, so that Close meets a write in progress.
  std::this_thread::sleep_for(200ms);
  auto started = clock_type::now();
  run(conn->Close());
  EXPECT_LT(clock_type::now() - started, 1s);
  // Close must also end the pending bind with an error. Waiting with a limit first keeps get()
  // from blocking for ever if it doesn't.
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  auto status = result.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().ResultCode(), ldap::ResultNetwork);
}

}  // namespace
