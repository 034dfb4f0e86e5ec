// Unbind (RFC 4511 section 4.3): no response; the connection is closed afterwards.
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"

namespace ldap {

asio::awaitable<Status> Conn::Unbind() { return onExecutor(unbind()); }

asio::awaitable<Status> Conn::unbind() {
  uint64_t id = nextMessageID();
  auto packet = newRequestEnvelope(id);
  packet->AppendChild(encodeUnbindRequest());
  debugRequest(Debug, *packet);
  auto queue = send(*packet);
  if (queue) forget(id);
  // Close lets a write under way (this request's) finish first.
  co_await close();
  if (!queue) co_return unexpected(queue.error());
  co_return Ok{};
}

}  // namespace ldap
