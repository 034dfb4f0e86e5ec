#pragma once
// Writing BER straight into a buffer: definite lengths in their shortest form and
// the primitives LDAP uses. The element tree (Packet::AppendBytes) and the
// server's direct encoders both write through these, so their octets agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ber {

// Octets of the length field for a content of `length` octets.
[[nodiscard]] size_t LengthSize(size_t length);
// Identifier, length field and content together.
[[nodiscard]] inline size_t ElementSize(size_t contentLength) {
  return 1 + LengthSize(contentLength) + contentLength;
}
void AppendHeader(std::string& out, uint8_t identifier, size_t length);

// Content octets of a non-negative INTEGER: shortest two's complement, with a
// leading 00 when the top bit would otherwise be set.
[[nodiscard]] size_t IntegerContentSize(uint64_t value);
void AppendIntegerContent(std::string& out, uint64_t value);
// A whole primitive element (identifier holds class, form and tag).
void AppendInteger(std::string& out, uint8_t identifier, uint64_t value);
void AppendOctetString(std::string& out, uint8_t identifier, std::string_view value);

}  // namespace ber
