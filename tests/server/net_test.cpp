// The server on real sockets: hostile peers, many connections, quitting, listening
// failures. After every hostile input a fresh connection must still be served.
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_test_util.h"
#include "tests/server/test_server.h"
#include "tests/support/port.h"
#include "tests/support/process.h"
#include "tests/support/run_server.h"
#include "tests/support/server_stats.h"
#include "tests/support/temp_dir.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

const std::string aliceDN = "uid=alice,ou=people,dc=example,dc=org";

// Binds as alice on a new connection and expects success.
void expectStillServing(uint16_t port) {
  // A new connection is used each time, so the probe depends on accepting as well as on answering.
  RawClient client(port);
  client.Send(Message(1, BindOp(aliceDN, "alicepw")));
  auto reply = client.ReadMessage();
  // ASSERT leaves only this helper; the calling test goes on with its next case.
  ASSERT_TRUE(reply) << reply.error().Message;
  EXPECT_EQ(Summary(**reply), (Reply{1, 1, 0, ""}));
}

// The seed fixes the octets, so a failing case can be repeated from the number in its name.
std::string randomOctets(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string nestedFilterSearch(int depth) {
  // Not elements wrapped around (a=1), each with a long-form length where needed.
  std::string element = Seq({Str("a"), Str("1")}, ber::ClassContext, 3)->Bytes();
  std::vector<std::string> headers;
  // Each header states the length of all that lies inside it, so headers are worked out from the
  // innermost outwards. The element (a=1) has 8 octets, which gives A2 08, then A2 0A for 10, and
  // so on. At 128 the long form begins with A2 81 80. Only the headers are kept, so a great depth
  // needs neither nested packets nor recursion here.
  size_t length = element.size();
  for (int i = 0; i < depth; ++i) {
    std::string h(1, '\xA2');
    if (length < 0x80) {
      h.push_back(static_cast<char>(length));
    } else {
      // The length in big-endian order without leading zeros; the octet before it holds 0x80 plus
      // their number.
      std::string octets;
      for (size_t n = length; n > 0; n >>= 8)
        octets.insert(octets.begin(), static_cast<char>(n & 0xFF));
      h.push_back(static_cast<char>(0x80 | octets.size()));
      h += octets;
    }
    length += h.size();
    headers.push_back(h);
  }
  std::string filter;
  // The outermost header was made last and must come first.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) filter += *it;
  filter += element;
  auto op = App(3, {Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false)});
  // The filter is appended as finished octets behind the encoded children, followed by the empty
  // attribute list that completes the search request.
  op->Data += filter + Seq({})->Bytes();
  auto message = Seq({Int(2)});
  message->Data += op->Bytes();
  return message->Bytes();
}

TEST(ServerNet, HostileInputClosesOnlyThatConnection) {
  TestServer server;
  // A valid filter, so that the number of children is all that is wrong with the two searches
  // below.
  auto filter = *ldap::CompileFilter("(uid=alice)");
  auto searchWith = [&](std::vector<ber::PacketPtr> children) {
    return Message(2, App(ldap::ApplicationSearchRequest, std::move(children)));
  };
  struct Case {
    std::string name;
    std::string octets;
    std::vector<Reply> replies;  // what the server answers before it closes
  };
  // Where the message itself cannot be read, the connection closes without an answer. A search
  // with 7 or 9 children instead of 8 is still a readable message, so it gets a search result (tag
  // 5) with code 1 before the close.
  std::vector<Case> cases = {
      {"4 GiB declared length", testhex::FromHex("30 84 FF FF FF FF 02 01 01"), {}},
      {"9 length octets", testhex::FromHex("30 89 01 00 00 00 00 00 00 00 00 02 01 01"), {}},
      {"children overrun the parent", testhex::FromHex("30 06 02 01 01 61 7F 0A"), {}},
      {"100,000-deep filter", nestedFilterSearch(100000), {}},
      {"search with 7 children",
       searchWith({Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false), filter}),
       {{2, 5, 1, ""}}},
      {"search with 9 children",
       searchWith(
           {Str(""), Int(2), Int(0), Int(0), Int(0), Bool(false), filter, Seq({}), Str("x")}),
       {{2, 5, 1, ""}}},
      {"message ID of the wrong kind", Seq({Str("7"), BindOp(aliceDN, "alicepw")})->Bytes(), {}},
  };
  // Twenty inputs of 161 to 2004 octets, since each seed adds 97 to the base of 64.
  for (uint32_t seed = 1; seed <= 20; ++seed)
    cases.push_back(
        {"random octets " + std::to_string(seed), randomOctets(seed, 64 + seed * 97), {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block ends this client before the probe connects.
      RawClient client(server.Port());
      client.Send(c.octets);
      client.ShutdownSend();
      std::vector<ber::PacketPtr> replies;
      bool closed = client.ReadUntilClosed(&replies);
      EXPECT_TRUE(closed);
      // Random octets could happen to form something that draws an answer, so for them only the
      // close is checked.
      if (c.name.rfind("random", 0) != 0) {
        std::vector<Reply> got;
        for (const auto& r : replies) got.push_back(Summary(*r));
        EXPECT_EQ(got, c.replies);
      }
    }
    expectStillServing(server.Port());
  }
}

TEST(ServerNet, ThousandConnectionsDroppedMidMessage) {
  // Connections on worker threads and on strands of the shared io_context.
  for (unsigned workers : {2u, 0u}) {
    SCOPED_TRACE(workers);
    // Statistics have to be switched on, because the count of connections below comes from them.
    TestServer server({.Workers = workers, .Stats = true});
    std::string half = Message(1, BindOp(aliceDN, "alicepw"));
    // Half a bind declares more octets than arrive, so the server is still waiting for the rest
    // when the client goes.
    half.resize(half.size() / 2);
    // The clients of a batch are destroyed at the end of its round, so the test holds at most 100
    // of its own connections open at a time.
    for (int batch = 0; batch < 10; ++batch) {
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.Port()));
        clients.back()->Send(half);
      }
    }
    expectStillServing(server.Port());
    // Each worker starts its connections in turn: one may still be counting
    // connections accepted before the probe another worker already answered.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (testsupport::GetStats(server.Server()).Conns < 1001 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A thousand dropped connections and the one probe. The loop above ends on time as well, so
    // the exact count is checked here.
    EXPECT_EQ(testsupport::GetStats(server.Server()).Conns, 1001);
  }
}

TEST(ServerNet, AcceptFailuresAreLoggedAndAcceptingResumes) {
  // The test server program with few descriptors, so that accepting runs out.
#ifdef VEYRUN_TEST_SANITIZED
  // UBSan's vtable check needs a pipe of its own, so a sanitized process that has
  // run out of descriptors aborts at its next virtual call: release builds only.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  uint16_t port = testsupport::FreePort();
  std::string program = std::string(VEYRUN_BINARY_DIR) + "/tests/server/ldap_test_server";
  // The limit is set in the shell and survives exec, which also replaces the shell, so the child
  // process is the server itself.
  testsupport::ChildProcess server(
      {"sh", "-c",
       "ulimit -n 40 && exec " + program + " 127.0.0.1:" + std::to_string(port) + " --threads 2"},
      {});
  ASSERT_TRUE(server.WaitForOutput("listening on", 10s)) << server.Stderr();
  {
    // The vector keeps all the connections open until the block ends: 60 clients against a limit
    // of 40 descriptors.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<RawClient>(port));
    // The reserved descriptor lets the server accept and close what it cannot serve.
    EXPECT_TRUE(server.WaitForOutput("out of file descriptors", 10s)) << server.Stderr();
  }
  // Served again once the server has seen those clients go (until then a new one
  // is refused at once, not left waiting).
  bool served = false;
  // At most 100 attempts with 20 ms between them, so about two seconds of waiting besides the
  // attempts themselves.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawClient client(port);
    client.Send(Message(1, BindOp(aliceDN, "alicepw")));
    auto reply = client.ReadMessage();
    served = reply && Summary(**reply) == Reply{1, 1, 0, ""};
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  // A wait of zero only asks: no value means that the process has not ended.
  EXPECT_FALSE(server.Wait(0ms).has_value()) << "still running";
}

TEST(ServerNet, QuitEndsServingAndClosesTheListener) {
  auto server = std::make_unique<TestServer>();
  uint16_t port = server->Port();
  expectStillServing(port);
  RawClient idle(port);  // served connections run on after the quit
  idle.Send(Message(1, BindOp(aliceDN, "alicepw")));
  // Waiting for the answer makes sure that this connection is being served, not merely queued,
  // when the server quits.
  ASSERT_TRUE(idle.ReadMessage());
  server->Server().Quit();
  EXPECT_TRUE(server->Result());
  // Result() has returned, so serving is over and the port must refuse a new connection.
  EXPECT_THROW(RawClient late(port), std::runtime_error);
  // The connection from before the quit has to answer a second bind.
  idle.Send(Message(1, BindOp(aliceDN, "alicepw")));
  auto reply = idle.ReadMessage();
  ASSERT_TRUE(reply) << reply.error().Message;
  EXPECT_EQ(Summary(**reply).Code, 0u);
}

TEST(ServerNet, OnListeningComesOnceTheListenerIsOpen) {
  boost::asio::io_context io;
  auto server = ldap::NewServer(io);
  uint16_t port = 0;
  server->OnListening = [&] {
    port = server->ListeningPort();
    // Quitting from within the callback ends ListenAndServe, and io.run() can then run out of work
    // and return.
    server->Quit();
  };
  // Stays empty if the coroutine never finishes, which is a different failure from finishing with
  // an error.
  std::optional<ldap::Status> served;
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  boost::asio::co_spawn(io, server->ListenAndServe(listen),
                        [&served](std::exception_ptr, ldap::Status status) { served = status; });
  io.run();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(*served) << served->error().Text();
  // The port reported in the callback must be the one asked for, compared as the text after the
  // colon.
  EXPECT_EQ(std::to_string(port), listen.substr(listen.find(':') + 1));
}

TEST(ServerNet, ListeningFailuresComeBackAtOnce) {
  TestServer running;
  boost::asio::io_context io;
  auto server = ldap::NewServer(io);
  struct Case {
    const char* name;
    // A function and not a ready coroutine, so that each attempt starts only when its turn comes.
    // All four use the same server object, which must take another attempt after a failed one.
    std::function<boost::asio::awaitable<ldap::Status>()> serve;
  };
  bool listening = false;
  server->OnListening = [&listening] { listening = true; };
  // The port is held by the test server above, which has to stay alive until the loop is done.
  std::string busy = "127.0.0.1:" + std::to_string(running.Port());
  const Case cases[] = {
      {"address in use", [&] { return server->ListenAndServe(busy); }},
      {"no port", [&] { return server->ListenAndServe("127.0.0.1"); }},
      {"unknown host", [&] { return server->ListenAndServe("no-such-host.invalid:389"); }},
      {"missing certificate",
       [&] {
         return server->ListenAndServeTLS("127.0.0.1:0", "/nonexistent.pem", "/nonexistent.key");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ldap::Status status = RunSync(c.serve());
    ASSERT_FALSE(status);
    EXPECT_FALSE(status.error().Text().empty());
  }
  // None of the attempts got as far as an open listener, so the callback must not have run for any
  // of them.
  EXPECT_FALSE(listening);
}

TEST(ServerNet, QuitBeforeServingMakesServingReturnAtOnce) {
  boost::asio::io_context io;
  auto server = ldap::NewServer(io);
  server->Quit();
  uint16_t port = testsupport::FreePort();
  // The earlier Quit has to be remembered. A server that forgot it would go on serving, and this
  // call would not return.
  EXPECT_TRUE(testsupport::RunServer(*server, io, "127.0.0.1:" + std::to_string(port), "", "", 2));
}

}  // namespace
}  // namespace servertest
