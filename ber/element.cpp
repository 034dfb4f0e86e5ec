#include "ber/element.h"

#include "ber/detail/header.h"
#include "ber/read.h"
#include "ber/writer.h"

namespace ber {

namespace {

const uint8_t* octets(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Checks the element at the start of in and advances past it; the reason on
// failure. The same checks, in the same order, as DecodePacket's.
const char* check(std::string_view& in, size_t depth) {
  const detail::Header h = detail::ParseHeader(octets(in), in.size());
  if (h.status == detail::Header::Short) return "cut element header";
  if (h.status == detail::Header::TooManyLengthOctets) return "more than 8 length octets";
  // Compared by subtraction because a length near 2^64 would wrap if the header size were added to
  // it. An Ok header lies within in, so the subtraction can't go below zero.
  if (h.contentLength > in.size() - h.headerSize) return "length past the enclosing content";
  std::string_view content = in.substr(h.headerSize, static_cast<size_t>(h.contentLength));
  const bool constructed = (static_cast<uint8_t>(in[0]) & TypeBitmask) == TypeConstructed;
  in.remove_prefix(h.headerSize + content.size());
  if (!constructed) return nullptr;
  // Bounds the recursion. A primitive at this depth has already passed; a constructed element is
  // refused even when empty.
  if (depth >= MaxNestingDepth) return "elements nested too deeply";
  // A child sees only its parent's content, so children must fill it exactly: one octet left over
  // fails as a cut header.
  while (!content.empty()) {
    if (const char* why = check(content, depth + 1)) return why;
  }
  return nullptr;
}

}  // namespace

Element Element::take(std::string_view& rest) {
  const detail::Header h = detail::ParseHeader(octets(rest), rest.size());
  Element e;
  e.id_ = static_cast<uint8_t>(rest[0]);
  e.headerSize_ = static_cast<uint8_t>(h.headerSize);
  e.encoding_ = rest.substr(0, h.headerSize + static_cast<size_t>(h.contentLength));
  rest.remove_prefix(e.encoding_.size());
  return e;
}

Element Element::Iterator::operator*() const {
  // Works on a copy, so dereferencing doesn't advance the iterator.
  std::string_view rest = rest_;
  return take(rest);
}

Element::Iterator& Element::Iterator::operator++() {
  (void)take(rest_);
  return *this;
}

size_t Element::Children(std::span<Element> first) const {
  size_t n = 0;
  for (Element child : *this) {
    if (n < first.size()) first[n] = child;
    ++n;
  }
  // Clears slots left from an earlier use of the same array.
  for (size_t i = n; i < first.size(); ++i) first[i] = Element();
  return n;
}

size_t Element::ChildCount() const { return Children({}); }

std::optional<uint64_t> Element::Uint() const {
  if (!universalPrimitive(TagInteger) && !universalPrimitive(TagEnumerated)) return std::nullopt;
  return DecodeInteger(Content());
}

std::optional<int64_t> Element::Int() const {
  if (!universalPrimitive(TagInteger) && !universalPrimitive(TagEnumerated)) return std::nullopt;
  const std::string_view content = Content();
  if (content.empty() || content.size() > 8) return std::nullopt;
  uint64_t value = (static_cast<uint8_t>(content[0]) & 0x80) ? ~uint64_t{0} : 0;  // the sign, extended
  for (char c : content) value = (value << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(value);
}

std::optional<bool> Element::Bool() const {
  if (!universalPrimitive(TagBoolean)) return std::nullopt;
  return DecodeInteger(Content()) != 0;
}

std::optional<std::string_view> Element::String() const {
  if (!universalPrimitive(TagOctetString) && !universalPrimitive(TagPrintableString)) return std::nullopt;
  return Content();
}

bool Element::HasValue() const {
  return universalPrimitive(TagBoolean) || universalPrimitive(TagInteger) ||
         universalPrimitive(TagEnumerated) || universalPrimitive(TagOctetString) ||
         universalPrimitive(TagPrintableString);
}

namespace {

// Content size once re-encoded with shortest lengths.
size_t dataSize(const Element& e) {
  if (!e.Constructed()) return e.Content().size();
  size_t n = 0;
  // A child received as 04 81 01 61 takes four octets but counts as three here, since its length
  // fits in one octet.
  for (Element child : e) n += ElementSize(dataSize(child));
  return n;
}

void appendReencoded(std::string& out, const Element& e) {
  if (!e.Constructed()) {
    out.append(e.Content());
    return;
  }
  for (Element child : e) {
    AppendHeader(out, child.Identifier(), dataSize(child));
    appendReencoded(out, child);
  }
}

bool shortestLengths(const Element& e) {
  const size_t n = e.Content().size();
  if (e.Encoding().size() != ElementSize(n)) return false;
  // The size test alone would pass 30 80: it is two octets long, just like an empty element with
  // length 00.
  if (n < 0x80 && static_cast<uint8_t>(e.Encoding()[1]) != n) return false;  // 80: indefinite, read as 0
  if (!e.Constructed()) return true;
  for (Element child : e) {
    if (!shortestLengths(child)) return false;
  }
  return true;
}

}  // namespace

void AppendData(std::string& out, const Element& e) {
  // Peers write shortest lengths; only other octets need the rewrite.
  bool same = true;
  // The element's own header isn't tested, since only its content is written. A primitive has no
  // children, so its content is copied as it is.
  for (Element child : e) same = same && shortestLengths(child);
  if (same) {
    out.append(e.Content());
  } else {
    appendReencoded(out, e);
  }
}

base::Expected<Element, ReadError> ReadElement(std::string_view data) {
  std::string_view in = data;
  if (const char* why = check(in, 0))
    return base::unexpected(ReadError{ReadErrorKind::Malformed, std::string("malformed BER element: ") + why});
  // check has moved in past the element, so the view is cut from a fresh copy of data.
  std::string_view first = data;
  return Element::take(first);
}

}  // namespace ber
