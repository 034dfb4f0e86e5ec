/*
 * Appends headers, integers and octet strings to a caller's string. The length precedes the
 * content, so sizes are computed first, and the writing loops take their bounds from the same size
 * functions.
 */
#include "ber/writer.h"

namespace ber {

size_t LengthSize(size_t length) {
  if (length < 0x80) return 1;
  size_t n = 1;
  // n already counts the leading octet: 300 needs two shifts, giving 3 for 82 01 2C.
  for (; length > 0; length >>= 8) ++n;
  return n;
}

void AppendHeader(std::string& out, uint8_t identifier, size_t length) {
  out.push_back(static_cast<char>(identifier));
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  size_t width = LengthSize(length) - 1;
  out.push_back(static_cast<char>(0x80 | width));
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

size_t IntegerContentSize(uint64_t value) {
  size_t n = 1;
  while (n < 8 && (value >> (8 * n)) != 0) ++n;
  // 127 fits in one octet, 128 needs 00 80, and values from 2^63 up take nine.
  if ((value >> (8 * n - 1)) & 1) ++n;
  return n;
}

void AppendIntegerContent(std::string& out, uint64_t value) {
  // Index 8 occurs only in the nine-octet form; its zero is written directly because a shift by 64
  // is undefined.
  for (size_t i = IntegerContentSize(value); i-- > 0;)
    out.push_back(i >= 8 ? '\0' : static_cast<char>((value >> (8 * i)) & 0xFF));
}

void AppendInteger(std::string& out, uint8_t identifier, uint64_t value) {
  AppendHeader(out, identifier, IntegerContentSize(value));
  AppendIntegerContent(out, value);
}

void AppendOctetString(std::string& out, uint8_t identifier, std::string_view value) {
  AppendHeader(out, identifier, value.size());
  out.append(value);
}

}  // namespace ber
