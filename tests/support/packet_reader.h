#pragma once
// Element trees from octet streams, for tests and fuzz targets: a blocking
// reader over any byte source, and trees taken from a connection buffer. The
// product reads views (ber::Element); these build the tree of each element.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/expected.h"
#include "ber/read.h"

namespace testber {

// Blocking byte source for ReadPacket. Returns the octets read (> 0), or an
// error; end of stream is ReadErrorKind::EndOfStream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Expected<size_t, ber::ReadError> Read(std::span<uint8_t> into) = 0;
};

namespace detail {

// Reads into buf[from, buf.size()) until it is full; the first error ends it.
inline base::Expected<size_t, ber::ReadError> readExactly(Reader& reader, std::string& buf, size_t from) {
  while (from < buf.size()) {
    auto n = reader.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + from, buf.size() - from));
    if (!n) return base::unexpected(n.error());
    if (*n == 0) return base::unexpected(ber::ReadError{ber::ReadErrorKind::EndOfStream, "EOF"});
    from += std::min(*n, buf.size() - from);
  }
  return from;
}

}  // namespace detail

// Reads exactly one element. Memory grows only as octets arrive. Read errors are
// returned unchanged; a declared length above maxSize or more than 8 length octets
// is TooLarge, an inconsistent element Malformed.
inline base::Expected<ber::PacketPtr, ber::ReadError> ReadPacket(Reader& reader,
                                                                 size_t maxSize = ber::DefaultMaxElementSize) {
  constexpr size_t readSize = 16 * 1024;
  std::string buf(2, '\0');
  if (auto r = detail::readExactly(reader, buf, 0); !r) return base::unexpected(r.error());
  const uint8_t first = static_cast<uint8_t>(buf[1]);
  if (first & 0x80) {
    const size_t lengthOctets = first & 0x7F;
    if (lengthOctets > 8)
      return base::unexpected(ber::ReadError{ber::ReadErrorKind::TooLarge, "more than 8 length octets"});
    buf.resize(2 + lengthOctets);
    if (auto r = detail::readExactly(reader, buf, 2); !r) return base::unexpected(r.error());
  }
  uint64_t length = first;
  if (first & 0x80) {
    length = 0;
    for (size_t i = 2; i < buf.size(); ++i) length = (length << 8) | static_cast<uint8_t>(buf[i]);
  }
  if (length > maxSize) {
    return base::unexpected(ber::ReadError{ber::ReadErrorKind::TooLarge, "element length " + std::to_string(length) +
                                                                             " above the limit of " +
                                                                             std::to_string(maxSize)});
  }
  const size_t total = buf.size() + static_cast<size_t>(length);
  // Grow with the octets that actually arrive, never to a size only declared.
  while (buf.size() < total) {
    const size_t from = buf.size();
    buf.resize(std::min(total, from + std::max(from, readSize)));
    if (auto r = detail::readExactly(reader, buf, from); !r) return base::unexpected(r.error());
  }
  return ber::DecodePacket(buf);
}

// The tree of the next complete element in the buffer (consumed), nullptr when
// more octets are needed, or the buffer's error.
inline base::Expected<ber::PacketPtr, ber::ReadError> TakePacket(ber::PacketBuffer& buffer) {
  auto element = buffer.TakeElement();
  if (!element) return base::unexpected(std::move(element.error()));
  if (!*element) return ber::PacketPtr();
  return ber::DecodePacket((*element)->Encoding());
}

}  // namespace testber
