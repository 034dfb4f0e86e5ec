/*
 * Rewrites control octets as visible hex text and copies everything else through.
 */
#include "logging/escape.h"

#include <algorithm>

namespace veyrun::logging {

namespace {

bool isControl(char c) {
  // Where char is signed, UTF-8 octets from 0x80 up would be negative and pass as below 0x20.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), isControl)) return std::string(text);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (!isControl(c)) {
      out.push_back(c);
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    out += "\\x";
    // High digit first: a line feed, 0x0A, gives 0 and then a.
    out.push_back(hex[u >> 4]);
    out.push_back(hex[u & 0xF]);
  }
  return out;
}

}  // namespace veyrun::logging
