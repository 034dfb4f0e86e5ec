/*
 * Numbers connections and sends encoded messages through their transport, turning a write error
 * first into a logged Status and then, for replies, into a plain bool.
 */
#include "ldap/server/detail/connection.h"

#include <atomic>

#include "ldap/debug.h"

namespace ldap {
namespace {

// Starts at 1 and is shared by all threads; relaxed ordering suffices because the atomic add alone
// makes the numbers distinct.
std::atomic<uint64_t> nextConnectionID{1};

}  // namespace

Connection::Connection(std::shared_ptr<Transport> transport)
    : id_(nextConnectionID.fetch_add(1, std::memory_order_relaxed)),
      transport_(std::move(transport)) {}

boost::asio::awaitable<Status> sendBytes(Connection& conn, std::string_view message) {
  boost::system::error_code ec = co_await conn.transport().Write(message);
  if (ec) {
    Logf("Error Sending Message: {}", ec.message());
    co_return unexpected(Error::Plain(ec.message()));
  }
  co_return Ok{};
}

boost::asio::awaitable<bool> sendReply(Connection& conn, std::string_view messages) {
  auto sent = co_await sendBytes(conn, messages);
  if (!sent) Logf("sendPacket error {}", sent.error().Text());
  co_return sent.has_value();
}

}  // namespace ldap
