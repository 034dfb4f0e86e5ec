#include <cstdint>
#include <utility>

#include "ber/detail/header.h"
#include "ber/element.h"
#include "ber/detail/pool.h"
#include "ber/read.h"

namespace ber {

namespace {

const uint8_t* octets(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Number of elements laid end to end in content, counted from their headers
// (stops at the first that does not fit; decoding then reports it).
size_t countElements(std::string_view content) {
  size_t n = 0;
  while (!content.empty()) {
    const detail::Header h = detail::ParseHeader(octets(content), content.size());
    if (h.status != detail::Header::Ok || h.contentLength > content.size() - h.headerSize) break;
    content.remove_prefix(h.headerSize + static_cast<size_t>(h.contentLength));
    ++n;
  }
  return n;
}

// What one decoded element holds: the node with its shared-pointer control block
// and its slot in the parent, its content octets, and a string value held apart
// from them once it is too long for the string's inline buffer.
size_t elementCost(size_t content, uint8_t id) {
  constexpr size_t node = sizeof(Packet) + 2 * sizeof(void*) + sizeof(PacketPtr);
  const bool stringValue = (id & (ClassBitmask | TypeBitmask)) == (ClassUniversal | TypePrimitive) &&
                           ((id & TagBitmask) == TagOctetString || (id & TagBitmask) == TagPrintableString);
  return node + content + (stringValue && content > 15 ? content : 0);
}

class Decoder {
 public:
  explicit Decoder(size_t budget) : budget_(budget) {}

  // Decodes the element at the start of in and advances in past it; nullptr on
  // failure, with why() telling the reason.
  PacketPtr decode(std::string_view& in, size_t depth) {
    const detail::Header h = detail::ParseHeader(octets(in), in.size());
    if (h.status == detail::Header::Short) return fail("cut element header");
    if (h.status == detail::Header::TooManyLengthOctets) return fail("more than 8 length octets");
    if (h.contentLength > in.size() - h.headerSize) return fail("length past the enclosing content");
    const uint8_t id = static_cast<uint8_t>(in[0]);
    const size_t cost = elementCost(static_cast<size_t>(h.contentLength), id);
    if (cost > budget_) {
      overBudget_ = true;
      return fail("decoded tree above the budget for the message's size");
    }
    budget_ -= cost;
    std::string_view content = in.substr(h.headerSize, static_cast<size_t>(h.contentLength));
    in.remove_prefix(h.headerSize + content.size());

    auto p = detail::MakePacket();
    p->ClassType = id & ClassBitmask;
    p->TagType = id & TypeBitmask;
    p->Tag = id & TagBitmask;
    if (p->TagType == TypeConstructed) {
      if (depth >= MaxNestingDepth) return fail("elements nested too deeply");
      // Re-encoded children never take more room than they did on the wire.
      p->Data.reserve(content.size());
      p->Children.reserve(countElements(content));
      while (!content.empty()) {
        PacketPtr child = decode(content, depth + 1);
        if (!child) return nullptr;
        child->AppendBytes(p->Data);
        p->Children.push_back(std::move(child));
      }
      return p;
    }
    p->Data.assign(content);
    if (p->ClassType != ClassUniversal) return p;
    p->decodedUniversalPrimitive = true;
    switch (p->Tag) {
      case TagBoolean: p->Value = DecodeInteger(content) != 0; break;
      case TagInteger:
      case TagEnumerated: p->Value = DecodeInteger(content); break;
      case TagOctetString:
      case TagPrintableString: p->Value = DecodeString(content); break;
      default: break;
    }
    return p;
  }

  const char* why() const { return why_; }
  bool overBudget() const { return overBudget_; }

 private:
  PacketPtr fail(const char* why) {
    why_ = why;
    return nullptr;
  }
  const char* why_ = "";
  size_t budget_;
  bool overBudget_ = false;
};

}  // namespace

size_t TreeCost(const Element& e) {
  size_t n = elementCost(e.Content().size(), e.Identifier());
  for (Element child : e) n += TreeCost(child);
  return n;
}

Frame FrameElement(std::span<const uint8_t> received, size_t maxSize) {
  Frame f;
  const detail::Header h = detail::ParseHeader(received.data(), received.size());
  if (h.status == detail::Header::Short) return f;
  if (h.status == detail::Header::TooManyLengthOctets || h.contentLength > maxSize ||
      h.contentLength > SIZE_MAX - h.headerSize) {
    f.status = Frame::Invalid;
    f.error = ReadErrorKind::TooLarge;
    return f;
  }
  f.size = h.headerSize + static_cast<size_t>(h.contentLength);
  f.status = received.size() >= f.size ? Frame::Complete : Frame::NeedMore;
  return f;
}

base::Expected<PacketPtr, ReadError> DecodePacket(std::string_view data) {
  const size_t budget = data.size() > (SIZE_MAX - DecodeBudgetSlack) / DecodeBudgetPerOctet
                            ? SIZE_MAX
                            : data.size() * DecodeBudgetPerOctet + DecodeBudgetSlack;
  Decoder decoder(budget);
  PacketPtr p = decoder.decode(data, 0);
  if (!p)
    return base::unexpected(ReadError{decoder.overBudget() ? ReadErrorKind::TooLarge : ReadErrorKind::Malformed,
                                std::string("malformed BER element: ") + decoder.why()});
  return p;
}

}  // namespace ber
