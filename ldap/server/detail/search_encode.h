#pragma once
// Wire encodings of the answers to a search. An entry is written straight into one
// buffer from the handler's entry, which is only read: attribute selection passes
// the chosen attributes instead of rewriting the entry.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ber/packet.h"
#include "ldap/records.h"

namespace ldap {

// The complete Search Result Entry message with all of the entry's attributes.
[[nodiscard]] std::string encodeSearchResponse(uint64_t messageID, const Entry& entry);
// The same with only `attributes` (in that order; null pointers are skipped).
[[nodiscard]] std::string encodeSearchResponse(uint64_t messageID, std::string_view dn,
                                               std::span<const EntryAttribute* const> attributes);
// Appends one attribute: SEQUENCE { name, SET OF values } (an empty set for no values).
void encodeSearchAttribute(std::string& out, std::string_view name,
                           const std::vector<std::string>& values);
// The complete Search Result Done message: the code, empty matched DN and message.
[[nodiscard]] ber::PacketPtr encodeSearchDone(uint64_t messageID, uint64_t ldapResultCode);

}  // namespace ldap
