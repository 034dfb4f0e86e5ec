// Unbind (RFC 4511 section 4.3): no response; the connection is closed afterwards.
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"

namespace ldap {

asio::awaitable<Status> Conn::Unbind() {
  uint64_t id = nextMessageID();
  auto packet = newRequestEnvelope(id);
  packet->AppendChild(encodeUnbindRequest());
  debugRequest(Debug, *packet);
  auto queue = co_await sendMessage(packet);
  if (queue) co_await finishMessage(id);
  // Close lets the processor write everything submitted before the quit.
  co_await Close();
  if (!queue) co_return unexpected(queue.error());
  co_return Ok{};
}

}  // namespace ldap
