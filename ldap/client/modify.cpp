// Modify (RFC 4511 section 4.6).
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/ldap.h"

namespace ldap {

asio::awaitable<Status> Conn::Modify(const ModifyRequest& request) {
  uint64_t id = nextMessageID();
  auto packet = newRequestEnvelope(id);
  packet->AppendChild(request.encode());
  debugRequest(Debug, *packet);
  auto queue = co_await sendMessage(packet);
  if (!queue) co_return unexpected(queue.error());
  Debug.Printf("{}: waiting for response", id);
  ber::PacketPtr response = co_await receiveMessage(**queue);
  Debug.Printf("{}: got response {}", id, fmt::ptr(response.get()));
  co_await finishMessage(id);
  if (!response) co_return unexpected(Error::New(ResultNetwork, "ldap: could not retrieve message"));
  if (auto described = debugResponse(Debug, *response); !described) co_return described;
  const ber::Packet* op = childAt(*response, 1);
  if (op == nullptr) co_return unexpected(invalidPacket());
  if (op->Tag == ApplicationModifyResponse) {
    auto result = getLDAPResultCode(*response);
    if (result.Code != LDAPResultSuccess) co_return unexpected(Error::New(result.Code, result.Description));
  } else {
    Logf("Unexpected Response: {}", op->Tag);
  }
  Debug.Printf("{}: returning", id);
  co_return Ok{};
}

}  // namespace ldap
