#pragma once
// A scripted LDAP server on 127.0.0.1 for tests of the client's connection: it
// accepts one connection, reads requests and sends whatever the test tells it.
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ber/packet.h"
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/receive_buffer.h"
#include "ldap/ldap.h"
#include "tests/support/hex.h"

namespace clienttest {

namespace asio = boost::asio;
using asio::ip::tcp;

class FakeServer {
 public:
  // Port 0 lets the system choose a free port, so tests can run side by side. The acceptor listens
  // as soon as it is constructed, so a client may connect before Accept is awaited.
  explicit FakeServer(const asio::any_io_executor& executor)
      : acceptor_(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        socket_(executor) {}

  [[nodiscard]] std::string Address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  [[nodiscard]] tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }
  asio::awaitable<void> Accept() { socket_ = co_await acceptor_.async_accept(asio::use_awaitable); }
  // The next request, or null once the client has closed the connection.
  asio::awaitable<ber::PacketPtr> Read() {
    for (;;) {
      auto framed = ldap::frameMessage(buffer_.held(), buffer_.maxSize());
      if (!framed) co_return nullptr;
      if (!framed->empty()) {
        auto packet = ber::DecodePacket(*framed);
        buffer_.consume(framed->size());
        co_return packet ? *packet : nullptr;
      }
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(), net::useTuple);
      if (ec) co_return nullptr;
      buffer_.commit(n);
    }
  }
  asio::awaitable<void> Send(std::string octets) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(octets), net::useTuple);
    EXPECT_FALSE(ec) << ec.message();
  }
  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  // Without a step through the event loop in between, so that the end of the
  // stream reaches the client with the octets (which must fit the socket's buffer).
  void SendAndClose(std::string_view octets) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(octets), ec);
    EXPECT_FALSE(ec) << ec.message();
    Close();
  }

 private:
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  // Room for a request larger than a loopback socket's buffers.
  ldap::receiveBuffer buffer_{32 * 1024 * 1024};
};

// Runs a test body on a fresh io_context; fails the test when it does not end in time.
inline void RunCoroutine(std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                         std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  // The coroutine of a capturing lambda reads its captures from the closure, which lives in body.
  // As a parameter, body outlives io and any unfinished coroutine that io destroys.
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  io.run_for(limit);
  // The assertion leaves only this function; the calling test goes on after it.
  ASSERT_TRUE(finished) << "the test body did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// Response messages, built with the codec's constructors.
inline ber::PacketPtr envelope(uint64_t id) {
  auto m = ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, std::monostate{});
  m->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger, id));
  return m;
}

inline ber::PacketPtr resultOp(uint8_t application, uint64_t code, std::string_view message = "") {
  auto op = ber::Encode(ber::ClassApplication, ber::TypeConstructed, application, std::monostate{});
  op->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagEnumerated, code));
  op->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, ""));
  op->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, message));
  return op;
}

inline std::string result(uint64_t id, uint8_t application, uint64_t code, std::string_view message = "",
                          ber::PacketPtr controls = nullptr) {
  auto m = envelope(id);
  m->AppendChild(resultOp(application, code, message));
  if (controls) m->AppendChild(controls);
  return m->Bytes();
}

using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline std::string entry(uint64_t id, std::string_view dn, const Attributes& attributes) {
  using namespace ber;
  auto op = Encode(ClassApplication, TypeConstructed, ldap::ApplicationSearchResultEntry, std::monostate{});
  op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, dn));
  auto list = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{});
  for (const auto& [name, values] : attributes) {
    auto attribute = Encode(ClassUniversal, TypeConstructed, TagSequence, std::monostate{});
    attribute->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, name));
    auto set = Encode(ClassUniversal, TypeConstructed, TagSet, std::monostate{});
    for (const auto& v : values) set->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, v));
    attribute->AppendChild(set);
    list->AppendChild(attribute);
  }
  op->AppendChild(list);
  auto m = envelope(id);
  m->AppendChild(op);
  return m->Bytes();
}

inline std::string reference(uint64_t id, const std::vector<std::string>& uris) {
  using namespace ber;
  auto op = Encode(ClassApplication, TypeConstructed, ldap::ApplicationSearchResultReference,
                   std::monostate{});
  for (const auto& uri : uris) op->AppendChild(NewString(ClassUniversal, TypePrimitive, TagOctetString, uri));
  auto m = envelope(id);
  m->AppendChild(op);
  return m->Bytes();
}

// A subtree search for every entry under dc=x.
inline ldap::SearchRequest everything() {
  ldap::SearchRequest r;
  r.BaseDN = "dc=x";
  r.Scope = ldap::ScopeWholeSubtree;
  r.Filter = "(objectClass=*)";
  return r;
}

// The message ID of a request as the server read it (0 when there is none).
inline uint64_t idOf(const ber::PacketPtr& request) {
  if (!request) return 0;
  return ldap::messageIDOf(*request).value_or(0);
}

inline uint8_t tagOf(const ber::PacketPtr& request) {
  // 0xff marks a null request or one without an operation, so a test can compare the tag without
  // checking for null first.
  const ber::Packet* op = request ? ldap::childAt(*request, 1) : nullptr;
  return op ? op->Tag : 0xff;
}

}  // namespace clienttest
