#pragma once
// Search filters: string form <-> BER form, evaluation against entries.
#include <cstdint>
#include <string>
#include <string_view>

#include "ber/packet.h"
#include "ldap/error.h"
#include "ldap/records.h"

namespace ldap {

// Deepest nesting of And/Or/Not accepted in either form; deeper is malformed.
inline constexpr int MaxFilterDepth = 64;

// String to element; errors carry ResultFilterCompile (201).
[[nodiscard]] Result<ber::PacketPtr> CompileFilter(std::string_view filter);
// Element to string (RFC 4515 escapes); errors carry ResultFilterDecompile (202).
[[nodiscard]] Result<std::string> DecompileFilter(const ber::Packet& packet);

struct FilterMatch {
  bool Matches = false;
  uint64_t ResultCode = 0;  // non-zero: the filter cannot be evaluated
};
[[nodiscard]] FilterMatch ServerApplyFilter(const ber::Packet& filter, const Entry& entry);

// The object class a filter asks for, lower-cased ("" when none).
[[nodiscard]] Result<std::string> GetFilterType(std::string_view filter);

}  // namespace ldap
