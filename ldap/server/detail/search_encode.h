#pragma once
// Wire encoding of a Search Result Entry. An entry is written straight into the
// reply buffer from the handler's entry, which is only read: attribute selection
// passes the chosen attributes instead of rewriting the entry. (The Search Result
// Done is a result message: result_encode.h.)
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/records.h"

namespace ldap {

// Appends the complete Search Result Entry message with all of the entry's attributes.
void appendSearchResponse(std::string& out, uint64_t messageID, const Entry& entry);
// The same with only `attributes` (in that order; null pointers are skipped).
void appendSearchResponse(std::string& out, uint64_t messageID, std::string_view dn,
                          std::span<const EntryAttribute* const> attributes);
// The same as a message of its own.
[[nodiscard]] std::string encodeSearchResponse(uint64_t messageID, const Entry& entry);
[[nodiscard]] std::string encodeSearchResponse(uint64_t messageID, std::string_view dn,
                                               std::span<const EntryAttribute* const> attributes);
// Appends one attribute: SEQUENCE { name, SET OF values } (an empty set for no values).
void encodeSearchAttribute(std::string& out, std::string_view name,
                           const std::vector<std::string>& values);

}  // namespace ldap
