#include "ldap/server/detail/connection.h"

#include <atomic>

#include "ldap/debug.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

std::atomic<uint64_t> nextConnectionID{1};

}  // namespace

Connection::Connection(std::shared_ptr<Transport> transport)
    : id_(nextConnectionID.fetch_add(1, std::memory_order_relaxed)),
      transport_(std::move(transport)) {}

boost::asio::awaitable<Status> sendBytes(Connection& conn, std::string_view message) {
  boost::system::error_code ec = co_await conn.transport().Write(message);
  if (ec) {
    Logf("Error Sending Message: {}", ec.message());
    co_return unexpected(Error::Plain(ec.message()));
  }
  co_return Ok{};
}

boost::asio::awaitable<Status> sendPacket(Connection& conn, const ber::Packet& packet) {
  std::string bytes = packet.Bytes();
  co_return co_await sendBytes(conn, bytes);
}

ber::PacketPtr encodeLDAPResponse(uint64_t messageID, uint8_t responseType, uint64_t ldapResultCode,
                                  std::string_view message) {
  auto packet =
      ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {}, "LDAP Response");
  packet->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagInteger,
                                      messageID, "Message ID"));
  auto response = ber::Encode(ber::ClassApplication, ber::TypeConstructed, responseType, {},
                              std::string(ApplicationMap(responseType)));
  response->AppendChild(ber::NewInteger(ber::ClassUniversal, ber::TypePrimitive, ber::TagEnumerated,
                                        ldapResultCode, "resultCode: "));
  response->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString,
                                       "", "matchedDN: "));
  response->AppendChild(ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString,
                                       message, "errorMessage: "));
  packet->AppendChild(response);
  return packet;
}

}  // namespace ldap
