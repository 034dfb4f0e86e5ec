// Simple bind (RFC 4511 section 4.2).
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/ldap.h"

namespace ldap {

asio::awaitable<Status> Conn::Bind(std::string username, std::string password) {
  uint64_t id = nextMessageID();
  auto packet = newRequestEnvelope(id);
  packet->AppendChild(encodeBindRequest(username, password));
  Debug.PrintPacket(*packet);
  auto queue = co_await sendMessage(packet);
  if (!queue) co_return unexpected(queue.error());
  auto watch = watchOperation();
  ber::PacketPtr response = co_await receiveMessage(**queue);
  co_await finishMessage(id);
  if (!response) {
    if (watchExpired(watch)) co_return unexpected(Error::New(ResultNetwork, "ldap: bind timed out"));
    co_return unexpected(Error::New(ResultNetwork, "ldap: could not retrieve response"));
  }
  if (auto described = debugResponse(Debug, *response); !described) co_return described;
  // The kind of the response operation is not checked: any well-formed result counts.
  auto result = getLDAPResultCode(*response);
  if (result.Code != LDAPResultSuccess) co_return unexpected(Error::New(result.Code, result.Description));
  co_return Ok{};
}

}  // namespace ldap
