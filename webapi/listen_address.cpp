/*
 * Splits the listen setting into host and port by text alone; whether the port is a valid number
 * or service is not checked here.
 */
#include "webapi/listen_address.h"

namespace veyrun {

base::Expected<listenAddress, std::string> ParseListen(std::string_view listen,
                                                      std::string_view defaultPort) {
  if (listen.empty()) return listenAddress{"", std::string(defaultPort)};
  const std::string quoted = "address " + std::string(listen);
  // Splitting at the last colon turns "[::1]:8080" into "[::1]" and "8080". Without brackets,
  // "::1:80" leaves the host "::1", which is refused below as ambiguous.
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return base::unexpected(quoted + ": missing port in address");
  std::string_view host = listen.substr(0, colon);
  const std::string_view port = listen.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::unexpected(quoted + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return base::unexpected(quoted + ": too many colons in address");
  }
  if (port.empty()) return base::unexpected(quoted + ": missing port in address");
  return listenAddress{std::string(host), std::string(port)};
}

}  // namespace veyrun
