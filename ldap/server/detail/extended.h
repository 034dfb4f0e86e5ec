#pragma once
// Extended operations (RFC 4511 4.12) the server answers itself: Who am I?
// (RFC 4532) and StartTLS (in server_starttls.cpp); every other name gets 2
// "Unsupported extended request".
#include <cstdint>
#include <string>
#include <string_view>

#include "ber/element.h"
#include "ber/packet.h"

namespace ldap {

inline constexpr std::string_view OIDWhoAmI = "1.3.6.1.4.1.4203.1.11.3";
inline constexpr std::string_view OIDStartTLS = "1.3.6.1.4.1.1466.20037";
inline constexpr std::string_view OIDPasswordModify = "1.3.6.1.4.1.4203.1.11.1";  // RFC 3062
inline constexpr std::string_view OIDNoticeOfDisconnection = "1.3.6.1.4.1.1466.20036";

struct ExtendedHandling {
  std::string Reply;       // the complete Extended Response
  bool Malformed = false;  // no [0] requestName: answered with 2, then closed
};

// Answers Who am I? with "dn:" and the bound DN (an empty value when anonymous)
// and any other request with 2.
[[nodiscard]] ExtendedHandling handleExtendedRequest(const ber::Element& req, uint64_t messageID,
                                                     const std::string& boundDN);

// Whether the request asks for StartTLS (answered by the connection itself).
[[nodiscard]] bool isStartTLS(const ber::Element& req);

// RFC 4511 4.4.1: the unsolicited Extended Response (message ID 0) a server
// sends before it closes a connection on its own initiative; code 52 here.
[[nodiscard]] std::string noticeOfDisconnection();

// The response's name and value elements alone: [10] LDAPOID, [11] OCTET STRING.
[[nodiscard]] std::string encodeResponseName(std::string_view oid);
[[nodiscard]] std::string encodeResponseValue(std::string_view value);

}  // namespace ldap
