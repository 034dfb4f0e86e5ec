/*
 * Converts octets to spaced lowercase hex and back, so FromHex(ToHex(x)) returns x for a string of
 * any length, empty included.
 */
#pragma once
// Hex strings for golden octets: "a3 0a 04 02" <-> bytes (blanks ignored).
#include <string>
#include <string_view>

namespace testhex {

inline std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    const int n = nibble(c);
    if (n < 0) continue;
    // high is -1 while no first digit waits: in "a3", 'a' stores 10 and '3' then yields 10 * 16 +
    // 3 = 163.
    if (high < 0) {
      high = n;
    } else {
      out.push_back(static_cast<char>(high * 16 + n));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned keeps c >> 4 within 0..15 for octets above 0x7f.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace testhex
