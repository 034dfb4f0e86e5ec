// Compare (RFC 4511 section 4.10).
#include <array>

#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/requests.h"
#include "ldap/client/detail/responses.h"
#include "ldap/ldap.h"

namespace ldap {

// The coroutine keeps only a reference to request, so the caller must keep it alive until the
// awaitable finishes.
asio::awaitable<Result<bool>> Conn::Compare(const CompareRequest& request) {
  return onExecutor(compare(request));
}

asio::awaitable<Result<bool>> Conn::compare(const CompareRequest& request) {
  auto response =
      co_await exchange(encodeCompareRequest(request), "compare", "ldap: could not retrieve message");
  if (!response) co_return unexpected(response.error());
  std::array<ber::Element, 2> parts;
  // parts[1] is read only once two elements are known to be there.
  if (response->message.Children(parts) < 2 || parts[1].Tag() != ApplicationCompareResponse)
    co_return unexpected(invalidPacket());
  auto result = resultOf(response->message);
  // True is code 6 and false is 5, so even a plain success, 0, leaves as an error.
  if (result.Code == LDAPResultCompareTrue) co_return true;
  if (result.Code == LDAPResultCompareFalse) co_return false;
  co_return unexpected(Error::New(result.Code, result.Description));
}

}  // namespace ldap
