/*
 * Splits an address at the colon between host and port, then checks the form of the port. A
 * bracketed host ends at the first ']', any other at the last colon, and an IPv6 literal without
 * brackets is refused rather than guessed at. Nothing is resolved here, so a host that passes may
 * still not exist.
 */
#include "net/address.h"

#include <algorithm>
#include <cctype>

namespace net {

namespace {

bool isDecimal(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A number must be a real port; anything else is left to the resolver as a
// service name.
bool validPort(std::string_view port) {
  if (!isDecimal(port)) return port.find_first_of(" /[]:") == std::string_view::npos;
  // The length limit keeps stoi from overflowing. Leading zeros count towards it: 00389 passes,
  // 000389 does not.
  if (port.size() > 5) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

base::Expected<HostPort, std::string> SplitHostPort(std::string_view address) {
  const auto failure = [&](std::string_view reason) {
    return base::unexpected("address " + std::string(address) + ": " + std::string(reason));
  };
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return failure("missing ']' in address");
    const std::string_view rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return failure("missing port in address");
    host = address.substr(1, close - 1);
    port = rest.substr(1);
    if (host.find('[') != std::string_view::npos) return failure("unexpected '[' in address");
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return failure("missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // In ::1:389 the last colon leaves ::1 as the host, which still holds colons and is refused.
    if (host.find(':') != std::string_view::npos) return failure("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return failure("unexpected '[' in address");
  }
  if (port.empty()) return failure("missing port in address");
  if (!validPort(port)) return failure("invalid port");
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace net
