#pragma once
// The elements a compiled filter is made of, shared by the compiler of the
// string form and that of a received element, so that both build the same tree
// (classes and tags alike).
#include <cstdint>
#include <string_view>

#include "ber/packet.h"

namespace ldap {

// And, Or, Not or an assertion: context class, constructed, the FilterMap name.
[[nodiscard]] ber::PacketPtr newFilterElement(uint8_t tag);
// Attribute and Condition of an assertion: universal octet strings.
[[nodiscard]] ber::PacketPtr newAssertion(uint8_t tag, std::string_view attribute, std::string_view value);
[[nodiscard]] ber::PacketPtr newPresent(std::string_view attribute);
// The Substrings element around a sequence of components already appended.
[[nodiscard]] ber::PacketPtr newSubstringsSequence();
void appendSubstringComponent(ber::Packet& sequence, uint8_t tag, std::string_view value);
[[nodiscard]] ber::PacketPtr newSubstrings(std::string_view attribute, ber::PacketPtr sequence);

}  // namespace ldap
