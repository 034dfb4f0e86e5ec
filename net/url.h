#pragma once
// URLs, read with curl's URL API: absolute URLs as the settings write them, and
// the percent escapes of a request path.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace net {

struct URL {
  std::string Scheme;  // lower-cased
  std::string Host;    // an IPv6 literal without its brackets
  int64_t Port = 0;    // 0 when the URL names none
};

// Any scheme is accepted; user information, path and query are set aside.
// Errors are texts: the parser's own, "no host", "empty port" (as in "host:"),
// or "port outside 1..65535".
[[nodiscard]] base::Expected<URL, std::string> ParseURL(std::string_view url);

// Decodes the %XX escapes of in (RFC 3986 2.1) into out; false when a '%' is not
// followed by two hexadecimal digits.
[[nodiscard]] bool PercentDecode(std::string_view in, std::string& out);

}  // namespace net
