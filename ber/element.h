#pragma once
// A view of one received BER element, read in place: no node, no copy, no
// allocation. ReadElement checks the whole element once, as strictly as
// DecodePacket; the children of an element it returns are then read without
// further checks. Views point into the caller's octets and live no longer.
//
//   auto message = ber::ReadElement(octets);          // error: close the connection
//   std::array<ber::Element, 3> parts;
//   size_t n = message->Children(parts);              // n: every child, parts: the first 3
//   std::optional<uint64_t> id = parts[0].Uint();
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/expected.h"
#include "ber/packet.h"
#include "ber/read_error.h"

namespace ber {

class Element {
 public:
  // An empty view (identifier 0, no octets); what Children leaves in slots past the last child.
  Element() = default;

  [[nodiscard]] uint8_t Identifier() const { return id_; }
  [[nodiscard]] uint8_t ClassType() const { return id_ & ClassBitmask; }
  [[nodiscard]] uint8_t TagType() const { return id_ & TypeBitmask; }
  // The low five bits of the identifier (31 is not taken as an escape, as in DecodePacket).
  [[nodiscard]] uint8_t Tag() const { return id_ & TagBitmask; }
  [[nodiscard]] bool Constructed() const { return TagType() == TypeConstructed; }
  // Whether the identifier octet is exactly classType | tagType | tag.
  [[nodiscard]] bool Is(uint8_t identifier) const { return id_ == identifier; }

  // The content octets as received (for a constructed element, its children's encodings).
  [[nodiscard]] std::string_view Content() const { return encoding_.substr(headerSize_); }
  // The whole element as received: identifier, length octets, content.
  [[nodiscard]] std::string_view Encoding() const { return encoding_; }

  // The values DecodePacket would give the element, or nullopt when it would give
  // none of that kind: universal primitive INTEGER or ENUMERATED read unsigned
  // (octets beyond the last eight shift out), BOOLEAN (any non-zero content is
  // true), OCTET STRING or PrintableString.
  [[nodiscard]] std::optional<uint64_t> Uint() const;
  // A universal primitive INTEGER or ENUMERATED read as two's complement (FF is
  // -1): nullopt when of another kind, empty, or longer than eight octets.
  // Leading 00 or FF octets that change nothing are accepted.
  [[nodiscard]] std::optional<int64_t> Int() const;
  [[nodiscard]] std::optional<bool> Bool() const;
  [[nodiscard]] std::optional<std::string_view> String() const;
  // Whether DecodePacket would give it a value of some kind (one of the above).
  [[nodiscard]] bool HasValue() const;

  // The children in order; none for a primitive element.
  class Iterator {
   public:
    Element operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return rest_.data() == other.rest_.data(); }

   private:
    friend class Element;
    explicit Iterator(std::string_view rest) : rest_(rest) {}
    std::string_view rest_;
  };
  [[nodiscard]] Iterator begin() const { return Iterator(Constructed() ? Content() : end().rest_); }
  [[nodiscard]] Iterator end() const { return Iterator(encoding_.substr(encoding_.size())); }

  // Fills `first` with the first children (empty views past the last) and returns
  // how many children there are in all.
  [[nodiscard]] size_t Children(std::span<Element> first) const;
  [[nodiscard]] size_t ChildCount() const;

 private:
  friend base::Expected<Element, ReadError> ReadElement(std::string_view data);
  // Reads the header at the start of octets already checked; advances past the element.
  static Element take(std::string_view& rest);
  bool universalPrimitive(uint8_t tag) const {
    return id_ == (ClassUniversal | TypePrimitive | tag);
  }
  uint8_t id_ = 0;
  uint8_t headerSize_ = 0;  // at most 10
  std::string_view encoding_;
};

// Appends the content as a decoded Packet's Data holds it: the octets received
// for a primitive, the children re-encoded with shortest lengths for a constructed
// element (so a long-form length inside reads as DecodePacket reads it).
void AppendData(std::string& out, const Element& e);

// The octets DecodePacket's budget counts for the tree it would build of e.
[[nodiscard]] size_t TreeCost(const Element& e);

// The element at the start of data (trailing octets are ignored), checked
// throughout: fails with ReadErrorKind::Malformed on a cut header, a length past
// the enclosing content, more than 8 length octets or nesting deeper than
// MaxNestingDepth, with the messages of DecodePacket. Allocates nothing.
[[nodiscard]] base::Expected<Element, ReadError> ReadElement(std::string_view data);

}  // namespace ber
