#pragma once
// The PassSHA256 value of a password, for the configurations tests write.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "service/config_backend/password.h"

namespace testsupport {

// Lower-case hex digits, as configurations hold them; upper for the case that never matches.
inline std::string PassSHA256Of(std::string_view password, bool upper = false) {
  std::string out;
  for (uint8_t b : veyrun::ComputeSHA256(password))
    out += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
  return out;
}

}  // namespace testsupport
