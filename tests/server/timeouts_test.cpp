// What one client may cost the server on real sockets: the time-outs and the
// connection cap.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ldap/server/server.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_test_util.h"
#include "tests/server/test_server.h"
#include "tests/support/certs.h"
#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

const std::string aliceDN = "uid=alice,ou=people,dc=example,dc=org";

TestServer::Options withLimits(ldap::ConnectionLimits limits) {
  TestServer::Options options;
  options.Limits = limits;
  return options;
}

// Whether the server closes the connection within `within` (waiting no longer).
bool closedWithin(RawClient& client, std::chrono::milliseconds within) {
  client.SetReceiveTimeout(within);
  return client.ReadUntilClosed(nullptr);
}

TEST(ServerLimits, IdleConnectionsAreClosedOnlyWhileNotBound) {
  ldap::ConnectionLimits limits;
  limits.IdleTimeout = 1s;
  TestServer server(withLimits(limits));
  RawClient idle(server.Port());
  // Taken after idle has connected, so the server's clock may already be running. That is why the
  // lower bound below is 800 ms and not the full second.
  const auto start = std::chrono::steady_clock::now();
  RawClient bound(server.Port());
  bound.Send(Message(1, BindOp(aliceDN, "alicepw")));
  ASSERT_TRUE(bound.ReadMessage());
  EXPECT_TRUE(closedWithin(idle, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms) << "not before its time-out";
  // At least 800 ms have passed by now, and 500 ms more take the bound connection past the 1 s
  // after which idle was closed.
  EXPECT_FALSE(closedWithin(bound, 500ms)) << "bound connections have no idle time-out by default";
  bound.Send(Message(2, SearchOp({"dc=example,dc=org", 0})));
  EXPECT_TRUE(bound.ReadMessage()) << "and are still served";
}

TEST(ServerLimits, BoundIdleTimeoutAndAnsweredMessagesRestartTheClock) {
  ldap::ConnectionLimits limits;
  limits.IdleTimeout = 800ms;
  limits.BoundIdleTimeout = 2s;
  TestServer server(withLimits(limits));
  RawClient client(server.Port());
  for (int i = 1; i <= 4; ++i) {  // 4 x 300 ms: longer than IdleTimeout in all
    // One pause of 300 ms stays under the 800 ms limit, so the connection lives through the loop
    // if an answered message restarts the clock.
    std::this_thread::sleep_for(300ms);
    client.Send(Message(i, BindOp("", "")));
    ASSERT_TRUE(client.ReadMessage()) << i;
  }
  client.Send(Message(9, BindOp(aliceDN, "alicepw")));
  ASSERT_TRUE(client.ReadMessage());
  // The 1000 ms lie between the two limits, 800 ms and 2 s: still open here means that the bound
  // limit has taken over. About one more second then closes it, well inside the 5 s.
  EXPECT_FALSE(closedWithin(client, 1000ms)) << "past IdleTimeout, bound";
  EXPECT_TRUE(closedWithin(client, 5s));
}

TEST(ServerLimits, AMessageMustArriveWholeWithinItsTimeout) {
  ldap::ConnectionLimits limits;
  limits.MessageTimeout = 500ms;
  TestServer server(withLimits(limits));
  const std::string bind = Message(1, BindOp(aliceDN, "alicepw"));
  {
    // Slow but in time: the octets spread over about half the time-out.
    RawClient client(server.Port());
    for (char c : bind) {
      client.Send(std::string(1, c));
      // The division drops the fraction: for a message of 60 octets it gives 4 ms per octet, 240
      // ms in all, which leaves room below the 500 ms limit.
      std::this_thread::sleep_for(std::chrono::milliseconds(250) / bind.size());
    }
    auto reply = client.ReadMessage();
    ASSERT_TRUE(reply) << reply.error().Message;
    EXPECT_EQ(Summary(**reply), (Reply{1, ldap::ApplicationBindResponse, 0, ""}));
  }
  // One octet every 100 ms keeps the connection busy but never completes in time.
  RawClient slow(server.Port());
  // The server runs in this process, so its log line lands in the captured stderr.
  testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // The last octet is never sent, so the message cannot complete and the close has to come from
  // the time-out. At 100 ms per octet, that is after about five of them.
  for (size_t i = 0; i < bind.size() - 1 && !closed; ++i) {
    slow.Send(std::string(1, bind[i]));
    // Serves as both the pause between octets and the check for the close.
    closed = closedWithin(slow, 100ms);
  }
  auto took = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(100ms);  // the line is written just after the close
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 450ms);
  EXPECT_NE(log.find("not complete within 500 ms"), std::string::npos) << log;
}

TEST(ServerLimits, TLSHandshakeMustFinishWithinItsTimeout) {
  testsupport::TempDir dir;
  auto certs = testsupport::MakeTestCertificates(dir.Path());
  TestServer::Options options;
  options.CertFile = certs.CertFile;
  options.KeyFile = certs.KeyFile;
  // Neither client finishes a handshake: one sends nothing, the other starts and stops. The second
  // shows that octets already received do not lift the limit.
  options.Limits.HandshakeTimeout = 1s;
  TestServer server(options);
  RawClient silent(server.Port());
  RawClient partial(server.Port());
  partial.Send(testhex::FromHex("16 03 01 02 00 01 00 01 fc 03 03"));  // a ClientHello begun
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedWithin(silent, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms) << "not before its time";
  EXPECT_TRUE(closedWithin(partial, 5s));
}

TEST(ServerLimits, OneConnectionPastTheCapIsClosedAtOnce) {
  ldap::ConnectionLimits limits;
  limits.MaxConnections = 3;
  TestServer server(withLimits(limits));
  // Holds the clients so that their connections stay open and keep their slots. Waiting for each
  // reply makes sure that the server has counted the connection before the next one comes.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    clients.back()->Send(Message(1, BindOp(aliceDN, "alicepw")));
    ASSERT_TRUE(clients.back()->ReadMessage()) << "at the cap: served";
  }
  // Capturing starts after the three served connections, so the log holds what the refusals below
  // write.
  testing::internal::CaptureStderr();
  {
    RawClient extra(server.Port());
    extra.Send(Message(1, BindOp(aliceDN, "alicepw")));
    EXPECT_TRUE(closedWithin(extra, 2s)) << "one past the cap: closed, not left waiting";
  }
  {
    // This one sends nothing: the close does not depend on a request. It is also the second
    // refusal in quick succession, which the check for a single log line needs.
    RawClient extra(server.Port());
    EXPECT_TRUE(closedWithin(extra, 2s));
  }
  std::this_thread::sleep_for(100ms);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("connection limit reached"), std::string::npos) << log;
  // The first and the last occurrence are at the same position when the text appears exactly once.
  EXPECT_EQ(log.find("connection limit reached"), log.rfind("connection limit reached"))
      << "at most one line a second";
  clients.pop_back();
  // The slot frees once the server has seen the close.
  bool served = false;
  // The server learns of the close with some delay, so a refused attempt is repeated: up to 50
  // tries with 20 ms between them, about 1 s of pauses.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    RawClient next(server.Port());
    next.Send(Message(1, BindOp(aliceDN, "alicepw")));
    served = next.ReadMessage().has_value();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace servertest
