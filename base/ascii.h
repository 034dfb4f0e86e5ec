#pragma once
// ASCII helpers for protocol text: header names, schemes, setting keys, hex
// escapes. Locale-free, so the same bytes compare the same everywhere.
#include <cstddef>
#include <string_view>

namespace base {

[[nodiscard]] constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Equal but for the letter case of ASCII letters; other octets must match exactly.
[[nodiscard]] constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

// The value of one hex digit (either case), or -1.
[[nodiscard]] constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
