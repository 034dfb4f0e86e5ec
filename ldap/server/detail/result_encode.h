#pragma once
// The one encoder of the server's result messages (RFC 4511 4.1.9): bind, search
// done, compare, extended, modify, add, delete and modify DN responses all share
// the LDAPResult shape.
#include <cstdint>
#include <string>
#include <string_view>

namespace ldap {

// The complete message: SEQUENCE { messageID, [APPLICATION tag] { resultCode,
// matchedDN, diagnosticMessage, extra } , controls }. `extra` is octets already
// encoded that follow the result inside the operation (an extended response's name
// and value); `controls` is an encoded [0] Controls element, or empty for none.
// The code is sent as its low octet.
[[nodiscard]] std::string encodeResult(uint64_t messageID, uint8_t tag, uint64_t code,
                                       std::string_view matchedDN, std::string_view text,
                                       std::string_view extra = {}, std::string_view controls = {});
// The same appended to out.
void appendResult(std::string& out, uint64_t messageID, uint8_t tag, uint64_t code,
                  std::string_view matchedDN, std::string_view text, std::string_view extra = {},
                  std::string_view controls = {});

}  // namespace ldap
