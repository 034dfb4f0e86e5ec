#include "ldap/casefold.h"

#include <cstdint>

#include <utf8proc.h>

namespace ldap {
namespace {

constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Decodes one well-formed UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) at the start of s. Returns its length and
// stores the code point, or returns 0 when s does not start with one.
size_t decodeUTF8(std::string_view s, int32_t& codePoint) {
  auto octet = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t first = octet(0);
  size_t length = 0;
  int32_t cp = 0;
  int32_t minimum = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2, cp = first & 0x1F, minimum = 0x80;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, cp = first & 0x0F, minimum = 0x800;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, cp = first & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((octet(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (octet(i) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  codePoint = cp;
  return length;
}

// Yields the octets of ToLower(text) one at a time.
class LowerOctets {
 public:
  explicit LowerOctets(std::string_view text) : text_(text) {}

  bool Next(char& out) {
    if (pending_ < pendingEnd_) {
      out = static_cast<char>(buf_[pending_++]);
      return true;
    }
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (static_cast<uint8_t>(c) < 0x80) {
      ++pos_;
      out = asciiLower(c);
      return true;
    }
    int32_t cp = 0;
    const size_t length = decodeUTF8(text_.substr(pos_), cp);
    if (length == 0) {
      ++pos_;
      out = c;
      return true;
    }
    pos_ += length;
    pendingEnd_ = static_cast<size_t>(utf8proc_encode_char(utf8proc_tolower(cp), buf_));
    pending_ = 1;
    out = static_cast<char>(buf_[0]);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  uint8_t buf_[4] = {};
  size_t pending_ = 0;
  size_t pendingEnd_ = 0;
};

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (isASCII(text)) {
    for (char c : text) out.push_back(asciiLower(c));
    return out;
  }
  LowerOctets octets(text);
  for (char c; octets.Next(c);) out.push_back(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Fast path: equal-length prefixes of ASCII compare octet by octet; the first
  // non-ASCII octet on either side hands the rest to the general comparison.
  size_t i = 0;
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  for (; i < common; ++i) {
    const char ca = a[i];
    const char cb = b[i];
    if ((static_cast<uint8_t>(ca) | static_cast<uint8_t>(cb)) >= 0x80) break;
    if (asciiLower(ca) != asciiLower(cb)) return false;
  }
  if (i == a.size() && i == b.size()) return true;
  if (isASCII(a.substr(i)) && isASCII(b.substr(i))) return false;  // different lengths
  LowerOctets left(a.substr(i));
  LowerOctets right(b.substr(i));
  for (;;) {
    char ca = 0;
    char cb = 0;
    const bool moreA = left.Next(ca);
    const bool moreB = right.Next(cb);
    if (moreA != moreB) return false;
    if (!moreA) return true;
    if (ca != cb) return false;
  }
}

}  // namespace ldap
