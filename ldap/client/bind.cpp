// Simple bind (RFC 4511 section 4.2).
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/requests.h"
#include "ldap/ldap.h"

namespace ldap {

asio::awaitable<Status> Conn::Bind(std::string username, std::string password) {
  auto response =
      co_await exchange(encodeBindRequest(username, password), "bind", "ldap: could not retrieve response");
  if (!response) co_return unexpected(response.error());
  // The kind of the response operation is not checked: any well-formed result counts.
  auto result = getLDAPResultCode(**response);
  if (result.Code != LDAPResultSuccess) co_return unexpected(Error::New(result.Code, result.Description));
  co_return Ok{};
}

}  // namespace ldap
