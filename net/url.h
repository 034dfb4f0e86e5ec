#pragma once
// Absolute URLs as the settings write them, read with curl's URL parser.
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

}  // namespace net
