// Modify (RFC 4511 section 4.6).
#include <array>

#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/client/detail/responses.h"
#include "ldap/ldap.h"

namespace ldap {

// Both coroutines hold `request` by reference and start only when awaited, so the caller must keep
// it alive until the awaitable completes.
asio::awaitable<Status> Conn::Modify(const ModifyRequest& request) { return onExecutor(modify(request)); }

asio::awaitable<Status> Conn::modify(const ModifyRequest& request) {
  uint64_t id = nextMessageID();
  auto packet = newRequestEnvelope(id);
  packet->AppendChild(request.encode());
  debugRequest(Debug, *packet);
  // Sending files the queue under `id` before any octet is written, so even an immediate response
  // finds its waiter.
  auto queue = send(*packet);
  if (!queue) co_return unexpected(queue.error());
  Debug.Printf("{}: waiting for response", id);
  received response = co_await receive(**queue);
  Debug.Printf("{}: got response {}", id, fmt::ptr(response.octets.get()));
  forget(id);
  // An ended response carries no message: the queue was closed, or a later request with the same
  // ID displaced this one in the table.
  if (response.ended()) co_return unexpected(Error::New(ResultNetwork, "ldap: could not retrieve message"));
  if (auto described = debugResponse(Debug, response.message.Encoding()); !described) co_return described;
  // Child 0 is the message ID, child 1 the operation.
  std::array<ber::Element, 2> parts;
  if (response.message.Children(parts) < 2) co_return unexpected(invalidPacket());
  if (parts[1].Tag() == ApplicationModifyResponse) {
    auto result = resultOf(response.message);
    if (result.Code != LDAPResultSuccess) co_return unexpected(Error::New(result.Code, result.Description));
  } else {
    Logf("Unexpected Response: {}", parts[1].Tag());
  }
  Debug.Printf("{}: returning", id);
  co_return Ok{};
}

}  // namespace ldap
