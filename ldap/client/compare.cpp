// Compare (RFC 4511 section 4.10).
#include "ldap/client/detail/conn_state.h"
#include "ldap/client/detail/describe.h"
#include "ldap/client/detail/requests.h"
#include "ldap/ldap.h"

namespace ldap {

namespace {
constexpr uint64_t compareFalse = 5;
constexpr uint64_t compareTrue = 6;
}  // namespace

asio::awaitable<Result<bool>> Conn::Compare(const CompareRequest& request) {
  uint64_t id = nextMessageID();
  auto packet = newRequestEnvelope(id);
  packet->AppendChild(encodeCompareRequest(request));
  Debug.PrintPacket(*packet);
  auto queue = co_await sendMessage(packet);
  if (!queue) co_return unexpected(queue.error());
  auto watch = watchOperation();
  ber::PacketPtr response = co_await receiveMessage(**queue);
  co_await finishMessage(id);
  if (!response) {
    if (watchExpired(watch)) co_return unexpected(Error::New(ResultNetwork, "ldap: compare timed out"));
    co_return unexpected(Error::New(ResultNetwork, "ldap: could not retrieve message"));
  }
  if (auto described = debugResponse(Debug, *response); !described) co_return unexpected(described.error());
  const ber::Packet* op = childAt(*response, 1);
  if (op == nullptr || op->Tag != ApplicationCompareResponse) co_return unexpected(invalidPacket());
  auto result = getLDAPResultCode(*response);
  if (result.Code == compareTrue) co_return true;
  if (result.Code == compareFalse) co_return false;
  co_return unexpected(Error::New(result.Code, result.Description));
}

}  // namespace ldap
