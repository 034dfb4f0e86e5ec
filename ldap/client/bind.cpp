// Simple bind (RFC 4511 section 4.2).
#include <array>

#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/client/detail/responses.h"
#include "ldap/ldap.h"

namespace ldap {

asio::awaitable<Status> Conn::Bind(std::string username, std::string password) {
  return onExecutor(bind(std::move(username), std::move(password)));
}

asio::awaitable<Status> Conn::bind(std::string username, std::string password) {
  uint64_t id = nextMessageID();
  if (Debug.On) {
    // The dump goes to standard output: never the password itself.
    static constexpr std::string_view hidden = "(password not shown)";
    auto packet = newRequestEnvelope(id);
    packet->AppendChild(encodeBindRequest(username, password.empty() ? password : std::string(hidden)));
    debugRequest(Debug, *packet);
  }
  auto watch = watchOperation();
  auto queue = send(id, encodeBindMessage(id, username, password));
  if (!queue) co_return unexpected(queue.error());
  received response;
  if (!tryReceive(**queue, response)) response = co_await receive(**queue);
  forget(id);
  if (response.ended()) {
    if (watch.expired()) co_return unexpected(Error::New(ResultNetwork, "ldap: bind timed out"));
    co_return unexpected(Error::New(ResultNetwork, "ldap: could not retrieve response"));
  }
  if (auto described = debugResponse(Debug, response.message.Encoding()); !described)
    co_return unexpected(described.error());
  // Only a BindResponse answers a bind: a success of another kind from a broken
  // upstream must not let a client in.
  std::array<ber::Element, 2> parts;
  const bool bindResponse =
      response.message.Children(parts) >= 2 && parts[1].Tag() == ApplicationBindResponse;
  auto result = bindResponse ? resultOf(response.message)
                             : ResultCodeAndMessage{ResultNetwork, "Invalid packet format"};
  if (result.Code != LDAPResultSuccess) co_return unexpected(Error::New(result.Code, result.Description));
  co_return Ok{};
}

}  // namespace ldap
