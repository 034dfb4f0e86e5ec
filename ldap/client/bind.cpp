// Simple bind (RFC 4511 section 4.2).
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/requests.h"
#include "ldap/ldap.h"

namespace ldap {

asio::awaitable<Status> Conn::Bind(std::string username, std::string password) {
  auto response =
      co_await exchange(encodeBindRequest(username, password), "bind", "ldap: could not retrieve response");
  if (!response) co_return unexpected(response.error());
  // Only a BindResponse answers a bind: a success of another kind from a broken
  // upstream must not let a client in.
  const ber::Packet* op = childAt(**response, 1);
  if (op == nullptr || op->Tag != ApplicationBindResponse) co_return unexpected(invalidPacket());
  auto result = getLDAPResultCode(**response);
  if (result.Code != LDAPResultSuccess) co_return unexpected(Error::New(result.Code, result.Description));
  co_return Ok{};
}

}  // namespace ldap
