#pragma once
// Network addresses as the settings and the client write them.
#include <string>
#include <string_view>

#include "base/expected.h"

namespace net {

struct HostPort {
  std::string Host;  // brackets removed; empty means every local address
  std::string Port;  // a decimal number 1..65535 or a service name ("ldap")
};

// Splits "host:port", "[v6addr]:port" or ":port". Errors read
// "address ADDR: REASON" (missing port, too many colons, missing ']', invalid port).
[[nodiscard]] base::Expected<HostPort, std::string> SplitHostPort(std::string_view address);

}  // namespace net
