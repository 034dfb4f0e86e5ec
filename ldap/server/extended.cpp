/*
 * Recognises extended operations by the OID in the request's first child and encodes complete
 * reply messages. handleExtendedRequest has no branch for StartTLS and would answer it as
 * unsupported, so isStartTLS has to be asked first. The flag returned beside a reply is true only
 * for a request without a readable name. noticeOfDisconnection answers no request but is built
 * from the same encoders.
 */
#include "ldap/server/detail/extended.h"

#include <optional>

#include "ber/writer.h"
#include "ldap/ldap.h"
#include "ldap/server/detail/result_encode.h"

namespace ldap {
namespace {

constexpr uint8_t tagRequestName = 0;
constexpr uint8_t tagResponseName = 10;
constexpr uint8_t tagResponseValue = 11;

// requestName is [0] LDAPOID, a primitive of the context class.
std::optional<std::string_view> requestName(const ber::Element& req) {
  // A request without children must stop here, since begin() is dereferenced next.
  if (req.begin() == req.end()) return std::nullopt;
  const ber::Element name = *req.begin();
  if (!name.Is(ber::ClassContext | ber::TypePrimitive | tagRequestName)) return std::nullopt;
  return name.Content();
}

}  // namespace

// An absent name compares unequal to the OID, so a request without one gives false.
bool isStartTLS(const ber::Element& req) { return requestName(req) == OIDStartTLS; }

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

std::string noticeOfDisconnection() {
  // Message ID 0 marks an unsolicited notification, which matches no client request.
  return encodeResult(0, ApplicationExtendedResponse, LDAPResultUnavailable, "",
                      "the server's connection to its directory ended; reconnect and bind again",
                      encodeResponseName(OIDNoticeOfDisconnection));
}

ExtendedHandling handleExtendedRequest(const ber::Element& req, uint64_t messageID,
                                       const std::string& boundDN) {
  const std::optional<std::string_view> name = requestName(req);
  if (!name) {
    return {encodeResult(messageID, ApplicationExtendedResponse, LDAPResultProtocolError, "", ""),
            true};
  }
  if (*name == OIDWhoAmI) {
    // RFC 4532: the authzId "dn:<DN>", empty for an anonymous connection.
    std::string authzID = boundDN.empty() ? "" : "dn:" + boundDN;
    // An anonymous connection still gets a value, of zero length (octets 8B 00); the DN "cn=a"
    // gives 8B 07 and the seven octets of "dn:cn=a".
    return {encodeResult(messageID, ApplicationExtendedResponse, LDAPResultSuccess, "", "",
                         encodeResponseValue(authzID)),
            false};
  }
  if (*name == OIDPasswordModify) {
    // Known, and refused as every write is: passwords live in the configuration.
    return {encodeResult(messageID, ApplicationExtendedResponse, LDAPResultUnwillingToPerform, "",
                         "Password Modify is not supported: passwords are set in the configuration"),
            false};
  }
  return {encodeResult(messageID, ApplicationExtendedResponse, LDAPResultProtocolError, "",
                       "Unsupported extended request"),
          false};
}


}  // namespace ldap
