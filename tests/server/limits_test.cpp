// What one client may cost the server, over an in-memory transport: message IDs
// and the size of messages before a bind.
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "tests/support/memory_transport.h"
#include "ldap/server/server.h"
#include "tests/server/server_test_util.h"
#include "tests/support/hex.h"

namespace servertest {
namespace {

using Replies = std::vector<Reply>;

struct MemoryRun {
  Replies replies;
  std::string log;
};

// Plays input through one connection. run() returns once no work is left, so the transport's
// writes are read after serving has finished; the shared pointer held here keeps them reachable.
MemoryRun serveInMemory(ldap::Server& server, boost::asio::io_context& io, std::string input) {
  auto transport = std::make_shared<ldap::MemoryTransport>(std::move(input));
  testing::internal::CaptureStderr();
  boost::asio::co_spawn(io, server.ServeConnection(transport), boost::asio::detached);
  io.run();
  // A context that ran out of work stays stopped, and without this run() would return at once for
  // the next case.
  io.restart();
  MemoryRun r{{}, testing::internal::GetCapturedStderr()};
  r.replies = Summaries(transport->Writes());
  return r;
}

// A message with the given INTEGER content as its ID and an anonymous bind.
std::string bindWithRawID(std::string_view idHex) {
  std::string id = testhex::FromHex(idHex);
  // Written octet by octet because the cases need empty and padded integers. The single length
  // octet holds for IDs shorter than 128 octets.
  std::string content = "\x02" + std::string(1, static_cast<char>(id.size())) + id +
                        BindOp("", "")->Bytes();
  auto message = Seq({});
  message->Data = content;
  return message->Bytes();
}

TEST(ServerLimits, MessageIDsOutsideOneToMaxIntEndTheConnection) {
  boost::asio::io_context io;
  auto server = ldap::NewServer(io);
  struct Case {
    const char* name;
    const char* idHex;
    uint64_t answeredAs;  // 0: closed without a reply
  };
  // FF and 80 would be 255 and 128 if read as unsigned, both in range. The nine octets are 2^64 +
  // 5, which cut to 64 bits would pass as 5.
  const Case cases[] = {
      {"1", "01", 1},
      {"2^31-1", "7F FF FF FF", 0x7FFFFFFF},
      {"1 with a leading zero octet", "00 01", 1},
      {"0", "00", 0},
      {"-1", "FF", 0},
      {"-128", "80", 0},
      {"2^31", "00 80 00 00 00", 0},
      {"9 octets", "01 00 00 00 00 00 00 00 05", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRun r = serveInMemory(*server, io, bindWithRawID(c.idHex));
    if (c.answeredAs == 0) {
      EXPECT_TRUE(r.replies.empty());
      EXPECT_NE(r.log.find("message ID is not an INTEGER in 1..2147483647"), std::string::npos)
          << r.log;
    } else {
      // This server has no bind function registered and answers the bind with 48; what matters is
      // the ID that comes back, such as 1 for 00 01.
      EXPECT_EQ(r.replies, (Replies{{c.answeredAs, ldap::ApplicationBindResponse, 48, ""}}));
    }
  }
}

// A search whose envelope has exactly `contentLength` content octets.
std::string searchOfContentLength(size_t contentLength) {
  const std::string head = Seq({Int(2)})->Bytes().substr(2);  // the message ID element
  // Grow one attribute name until the envelope's content is the wanted length.
  for (size_t name = contentLength > 200 ? contentLength - 200 : 1;; ++name) {
    auto op = SearchOp({"", 2, 0, 0, false, "(objectClass=*)", {std::string(name, 'a')}});
    const size_t length = head.size() + op->Bytes().size();
    if (length == contentLength) return Message(2, op);
    if (length > contentLength) throw std::logic_error("no search of that length");
  }
}

TEST(ServerLimits, MessagesBeforeABindAreSmallerUntilABindWithADNSucceeds) {
  boost::asio::io_context io;
  auto server = ldap::NewServer(io);
  auto backend = std::make_shared<FakeBackend>();
  server->BindFunc("", backend);
  server->SearchFunc("", backend);
  server->Limits.MaxMessageSizeBeforeBind = 4096;
  const std::string atLimit = searchOfContentLength(4096);
  const std::string pastLimit = searchOfContentLength(4097);
  const std::string bind = Message(1, BindOp("uid=alice,dc=x", "pw"));
  const std::string anonymousBind = Message(1, BindOp("", ""));
  const Reply bound{1, ldap::ApplicationBindResponse, 0, ""};
  const Reply done{2, ldap::ApplicationSearchResultDone, 0, ""};
  struct Case {
    const char* name;
    std::string input;
    Replies replies;
  };
  // In the second case the message at the limit gets no reply either, which shows that the
  // oversized one ended the connection. An anonymous bind succeeds with code 0 yet leaves the
  // limit at 4096.
  const Case cases[] = {
      {"at the limit", atLimit, {done}},
      {"one past it", pastLimit + atLimit, {}},
      {"one past it after an anonymous bind", anonymousBind + pastLimit, {bound}},
      {"one past it after a bind", bind + pastLimit, {bound, done}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serveInMemory(*server, io, c.input).replies, c.replies);
  }
  // The limit before a bind is still 4096, so the message answered in the first case is now
  // stopped by the lower of the two.
  server->MaxMessageSize = 1000;
  EXPECT_EQ(serveInMemory(*server, io, atLimit).replies, Replies{})
      << "MaxMessageSize caps the bound before a bind too";
}

}  // namespace
}  // namespace servertest
