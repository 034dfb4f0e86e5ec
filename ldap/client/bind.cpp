// Simple bind (RFC 4511 section 4.2).
#include <array>

#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/client/detail/responses.h"
#include "ldap/ldap.h"

namespace ldap {

asio::awaitable<Status> Conn::Bind(std::string username, std::string password) {
  uint64_t id = nextMessageID();
  if (Debug.On) {
    auto packet = newRequestEnvelope(id);
    packet->AppendChild(encodeBindRequest(username, password));
    debugRequest(Debug, *packet);
  }
  auto queue = co_await sendEncoded(id, encodeBindMessage(id, username, password));
  if (!queue) co_return unexpected(queue.error());
  auto watch = watchOperation();
  const std::string response = co_await receiveOctets(**queue);
  co_await finishMessage(id);
  if (response.empty()) {
    if (watchExpired(watch)) co_return unexpected(Error::New(ResultNetwork, "ldap: bind timed out"));
    co_return unexpected(Error::New(ResultNetwork, "ldap: could not retrieve response"));
  }
  if (Debug.On) {
    auto tree = ber::DecodePacket(response);
    if (!tree) co_return unexpected(invalidPacket());
    if (auto described = debugResponse(Debug, **tree); !described) co_return unexpected(described.error());
  }
  // Only a BindResponse answers a bind: a success of another kind from a broken
  // upstream must not let a client in.
  auto message = ber::ReadElement(response);
  std::array<ber::Element, 2> parts;
  const bool bindResponse =
      message && message->Children(parts) >= 2 && parts[1].Tag() == ApplicationBindResponse;
  auto result =
      bindResponse ? resultOf(*message) : ResultCodeAndMessage{ResultNetwork, "Invalid packet format"};
  if (result.Code != LDAPResultSuccess) co_return unexpected(Error::New(result.Code, result.Description));
  co_return Ok{};
}

}  // namespace ldap
