/*
 * Converts between octets and hex text, so that tests can state expected bytes readably; malformed
 * hex throws std::invalid_argument.
 */
#pragma once
// Hex strings for golden octets: "30 03 02 01 05" (blanks ignored).
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testhex {

inline std::string FromHex(std::string_view hex) {
  std::string out;
  // First digit of an unfinished pair, or -1. For "30", 3 is kept and then 3 << 4 | 0 gives 0x30.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

enum class HexCase { Upper, Lower };

inline std::string ToHex(std::string_view octets, HexCase letters = HexCase::Upper) {
  std::string out;
  // Room for a blank, two digits and the terminating zero.
  char buf[4];
  for (unsigned char c : octets) {
    const char* format = letters == HexCase::Upper ? (out.empty() ? "%02X" : " %02X") : (out.empty() ? "%02x" : " %02x");
    std::snprintf(buf, sizeof buf, format, c);
    out += buf;
  }
  return out;
}

}  // namespace testhex
