// Compare (RFC 4511 section 4.10).
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/requests.h"
#include "ldap/ldap.h"

namespace ldap {

asio::awaitable<Result<bool>> Conn::Compare(const CompareRequest& request) {
  auto response =
      co_await exchange(encodeCompareRequest(request), "compare", "ldap: could not retrieve message");
  if (!response) co_return unexpected(response.error());
  const ber::Packet* op = childAt(**response, 1);
  if (op == nullptr || op->Tag != ApplicationCompareResponse) co_return unexpected(invalidPacket());
  auto result = getLDAPResultCode(**response);
  if (result.Code == LDAPResultCompareTrue) co_return true;
  if (result.Code == LDAPResultCompareFalse) co_return false;
  co_return unexpected(Error::New(result.Code, result.Description));
}

}  // namespace ldap
