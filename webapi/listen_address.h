#pragma once
// The web API's listening address from the `Listen` setting.
#include <string>
#include <string_view>

#include "base/expected.h"

namespace veyrun {

struct listenAddress {
  std::string Host;  // empty: every local address
  std::string Port;  // a number or a service name
};

// Splits "host:port", "[v6addr]:port" or ":port". An empty setting means every
// address on defaultPort ("80" for HTTP, "443" for HTTPS). Errors name the address.
[[nodiscard]] base::Expected<listenAddress, std::string> ParseListen(std::string_view listen,
                                                                  std::string_view defaultPort);

}  // namespace veyrun
