/*
 * Walks the input from left to right, decodes one character at a time and appends either its own
 * octets or an escape to the caller's string. decodeRune sets the step: a valid character consumes
 * its whole width, an invalid octet only itself, so decoding resumes at the next octet. The short
 * escapes are tried first, then isPrintable decides between raw output and a hex escape whose
 * length depends on the value. Nothing is kept between calls.
 */
#include "base/quote.h"

#include <cstdint>

namespace base {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Decodes one UTF-8 character at s[i]; width 0 means the octet is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
struct Rune {
  uint32_t value = 0;
  size_t width = 0;
};

// Needs i < s.size(), since the first octet is read unchecked. A truncated sequence or a bad
// continuation octet falls through to the final width 0. C3 A9 gives 0x03 << 6 | 0x29 = 0xE9,
// width 2.
Rune decodeRune(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  // The bounds test must come first: it stops at(k) from reading past the end.
  const auto cont = [&](size_t k) { return i + k < s.size() && (at(k) & 0xC0) == 0x80; };
  const uint8_t c = at(0);
  if (c < 0x80) return {c, 1};
  // C0 and C1 could only begin overlong forms, so two-octet leads start at C2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {(c & 0x1Fu) << 6 | (at(1) & 0x3Fu), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const uint32_t r = (c & 0x0Fu) << 12 | (at(1) & 0x3Fu) << 6 | (at(2) & 0x3Fu);
    // ED A0 80 decodes to 0xD800, a surrogate, and is refused here although its continuation
    // octets are well formed.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const uint32_t r = (c & 0x07u) << 18 | (at(1) & 0x3Fu) << 12 | (at(2) & 0x3Fu) << 6 | (at(3) & 0x3Fu);
    // F4 90 80 80 would give 0x110000, just past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return {};
    return {r, 4};
  }
  return {};
}

bool isPrintable(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;                        // C1 controls, NBSP, soft hyphen
  if (r == 0x1680 || r == 0x180E || r == 0x3000) return false;     // spaces, Mongolian separator
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0xFEFF) return false;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;                    // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // The mask ignores the plane and the lowest bit, so 0xFFFE, 0xFFFF and 0x1FFFF all match.
  if ((r & 0xFFFE) == 0xFFFE) return false;                        // non-characters
  if (r >= 0xE0000) return false;                                  // tags, private use planes
  return true;
}

// Writes the highest digit first and pads with zeros: 0xAD with 4 digits becomes 00ad.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

}  // namespace

void AppendQuotedForLog(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.width == 0) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[i]), 2);
      ++i;
      continue;
    }
    const std::string_view raw = s.substr(i, r.width);
    // Advances before the switch because its continue statements go straight to the next round of
    // the loop.
    i += r.width;
    switch (r.value) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(r.value)) {
      out += raw;
    } else if (r.value < 0x80) {
      out += "\\x";
      appendHex(out, r.value, 2);
    } else if (r.value < 0x10000) {
      out += "\\u";
      appendHex(out, r.value, 4);
    } else {
      out += "\\U";
      appendHex(out, r.value, 8);
    }
  }
  out.push_back('"');
}

std::string QuoteForLog(std::string_view s) {
  std::string out;
  // Enough for text without escapes plus the two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  AppendQuotedForLog(out, s);
  return out;
}

}  // namespace base
