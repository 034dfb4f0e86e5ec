// Requests read in place from the received octets: what is built from a
// message, and the budget that bounds it.
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "ldap/server/server.h"
#include "tests/server/server_test_util.h"
#include "tests/support/hex.h"
#include "tests/support/memory_transport.h"

namespace ldap {
namespace {

using namespace servertest;

class RequestReading : public ::testing::Test {
 protected:
  RequestReading() : server(NewServer(io)) {
    server->SearchFunc("", backend);
    server->BindFunc("", backend);
  }
  // The replies to input and what the server logged.
  std::pair<std::vector<Reply>, std::string> serve(std::string input) {
    auto transport = std::make_shared<MemoryTransport>(std::move(input), 4096);
    testing::internal::CaptureStderr();
    boost::asio::co_spawn(io, server->ServeConnection(transport), boost::asio::detached);
    io.run();
    io.restart();
    return {Summaries(transport->Writes()), testing::internal::GetCapturedStderr()};
  }

  boost::asio::io_context io;
  std::unique_ptr<Server> server;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

// Selection lists each attribute once however often it is named, so repeats
// are dropped as the list is read; "" stays twice, as "" alone means every
// attribute and "" repeated none.
TEST_F(RequestReading, AttributeListKeepsEachNameOnce) {
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back("a" + std::to_string(i % 40));
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("a" + std::to_string(i));
  const struct {
    const char* name;
    std::vector<std::string> sent, kept;
  } cases[] = {
      {"none", {}, {}},
      {"empty alone", {""}, {""}},
      {"empty three times", {"", "", ""}, {"", ""}},
      {"repeats, exact octets", {"cn", "CN", "cn", "*", "*", "cn"}, {"cn", "CN", "*"}},
      {"forty names 1000 times", thousand, forty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend = std::make_shared<FakeBackend>();
    server->SearchFunc("", backend);
    auto [replies, log] = serve(Message(2, SearchOp({"", 2, 0, 0, false, "(uid=a)", c.sent})));
    ASSERT_EQ(backend->Searches().size(), 1u) << log;
    EXPECT_EQ(backend->Searches()[0].Request.Attributes, c.kept);
  }
}

// A filter is counted as the tree it compiles to: an OR of 20,000 present
// filters of 2 octets each would build far more than its message's budget, so
// the connection is closed unanswered, as reading it into a tree did.
TEST_F(RequestReading, RequestAboveItsBudgetClosesTheConnection) {
  std::string branches;
  for (int i = 0; i < 20000; ++i) branches += testhex::FromHex("87 00");
  auto filter = ber::Encode(ber::ClassContext, ber::TypeConstructed, FilterOr, {});
  filter->Data = branches;
  auto op = App(ApplicationSearchRequest, {Str(""), Int(2, ber::TagEnumerated), Int(0, ber::TagEnumerated),
                                           Int(0), Int(0), Bool(false), filter, Seq({})});
  auto [replies, log] = serve(Message(2, op) + Message(3, BindOp("cn=a", "pw")));
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(backend->Searches().empty());
  EXPECT_NE(log.find("request above the budget for the message's size"), std::string::npos) << log;

  // 200 branches are answered.
  filter->Data.clear();
  for (int i = 0; i < 200; ++i) filter->Data += testhex::FromHex("87 01 61");
  op = App(ApplicationSearchRequest, {Str(""), Int(2, ber::TagEnumerated), Int(0, ber::TagEnumerated), Int(0),
                                      Int(0), Bool(false), filter, Seq({})});
  std::tie(replies, log) = serve(Message(2, op));
  ASSERT_EQ(replies.size(), 1u) << log;
  EXPECT_EQ(replies[0].Code, 0u);
}

}  // namespace
}  // namespace ldap
