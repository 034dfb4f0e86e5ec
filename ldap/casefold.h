#pragma once
// Case-insensitive handling of names and values: DNs, attribute descriptions and
// filter values are compared after the Unicode simple lower-case mapping.
#include <string>
#include <string_view>

namespace ldap {

// Each well-formed UTF-8 sequence is replaced by the encoding of its simple
// lower-case mapping (one code point to one code point, so no locale and no
// expansion such as German sharp s). Octets that are not part of a well-formed
// sequence (stray continuation octets, overlong forms, surrogates, cut sequences)
// are copied unchanged. Pure ASCII input takes a fast path.
[[nodiscard]] std::string ToLower(std::string_view text);

// Same as ToLower(a) == ToLower(b), without building either string.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ldap
