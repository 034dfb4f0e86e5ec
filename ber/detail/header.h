#pragma once
// Internal to the codec: parsing of one identifier octet and its length octets.
#include <cstddef>
#include <cstdint>

namespace ber::detail {

struct Header {
  enum Status { Ok, Short, TooManyLengthOctets } status = Short;
  size_t headerSize = 0;    // identifier + length octets
  uint64_t contentLength = 0;
  uint8_t lengthOctets = 0; // long form: octets after the first length octet
};

// Only the first identifier octet is examined: a tag field of 31 (the escape to a
// multi-octet tag) is taken as tag 31 and the next octet as the length. The
// length octet 0x80 (indefinite form) reads as length 0.
inline Header ParseHeader(const uint8_t* p, size_t n) {
  Header h;
  if (n < 2) return h;
  const uint8_t first = p[1];
  if (first < 0x80) {
    h.status = Header::Ok;
    h.headerSize = 2;
    h.contentLength = first;
    return h;
  }
  h.lengthOctets = first & 0x7F;
  if (h.lengthOctets > 8) {
    h.status = Header::TooManyLengthOctets;
    return h;
  }
  if (n < 2u + h.lengthOctets) return h;
  uint64_t length = 0;
  for (size_t i = 0; i < h.lengthOctets; ++i) length = (length << 8) | p[2 + i];
  h.status = Header::Ok;
  h.headerSize = 2u + h.lengthOctets;
  h.contentLength = length;
  return h;
}

}  // namespace ber::detail
