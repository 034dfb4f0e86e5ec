#include "ldap/server/detail/extended.h"

#include "ber/writer.h"
#include "ldap/ldap.h"
#include "ldap/server/detail/result_encode.h"

namespace ldap {
namespace {

constexpr uint8_t tagRequestName = 0;
constexpr uint8_t tagResponseName = 10;
constexpr uint8_t tagResponseValue = 11;

// requestName is [0] LDAPOID, a primitive of the context class.
const ber::Packet* requestName(const ber::Packet& req) {
  if (req.Children.empty() || !req.Children[0]) return nullptr;
  const ber::Packet& name = *req.Children[0];
  if (name.ClassType != ber::ClassContext || name.TagType != ber::TypePrimitive ||
      name.Tag != tagRequestName)
    return nullptr;
  return &name;
}

}  // namespace

bool isStartTLS(const ber::Packet& req) {
  const ber::Packet* name = requestName(req);
  return name != nullptr && name->Data == OIDStartTLS;
}

std::string encodeResponseName(std::string_view oid) {
  std::string out;
  ber::AppendOctetString(out, ber::ClassContext | ber::TypePrimitive | tagResponseName, oid);
  return out;
}

std::string encodeResponseValue(std::string_view value) {
  std::string out;
  ber::AppendOctetString(out, ber::ClassContext | ber::TypePrimitive | tagResponseValue, value);
  return out;
}

ExtendedHandling handleExtendedRequest(const ber::Packet& req, uint64_t messageID,
                                       const std::string& boundDN) {
  const ber::Packet* name = requestName(req);
  if (name == nullptr) {
    return {encodeResult(messageID, ApplicationExtendedResponse, LDAPResultProtocolError, "", ""),
            true};
  }
  if (name->Data == OIDWhoAmI) {
    // RFC 4532: the authzId "dn:<DN>", empty for an anonymous connection.
    std::string authzID = boundDN.empty() ? "" : "dn:" + boundDN;
    return {encodeResult(messageID, ApplicationExtendedResponse, LDAPResultSuccess, "", "",
                         encodeResponseValue(authzID)),
            false};
  }
  return {encodeResult(messageID, ApplicationExtendedResponse, LDAPResultProtocolError, "",
                       "Unsupported extended request"),
          false};
}

}  // namespace ldap
