/*
 * Builds filter elements bottom-up, each function returning a new packet. A parent's Data holds
 * its children's encodings, so a child has to be complete before it is appended. For a substring
 * filter that means making the sequence, appending its components in order, and only then passing
 * it to newSubstrings.
 */
#include "ldap/filter/detail/elements.h"

#include <utility>

#include "ber/writer.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

ber::PacketPtr newOctetString(std::string_view value) {
  return ber::NewString(ber::ClassUniversal, ber::TypePrimitive, ber::TagOctetString, value);
}

}  // namespace

ber::PacketPtr newFilterElement(uint8_t tag) {
  return ber::Encode(ber::ClassContext, ber::TypeConstructed, tag, {});
}

ber::PacketPtr newAssertion(uint8_t tag, std::string_view attribute, std::string_view value) {
  auto element = newFilterElement(tag);
  // Its two children's encodings, in one allocation rather than a growing string.
  element->Data.reserve(ber::ElementSize(attribute.size()) + ber::ElementSize(value.size()));
  // Attribute first, value second: readers tell the two apart by position alone.
  element->AppendChild(newOctetString(attribute));
  element->AppendChild(newOctetString(value));
  return element;
}

// Primitive, unlike the other filter elements here: the attribute name is the content itself, with
// no child around it.
ber::PacketPtr newPresent(std::string_view attribute) {
  return ber::NewString(ber::ClassContext, ber::TypePrimitive, FilterPresent, attribute);
}

ber::PacketPtr newSubstringsSequence() {
  return ber::Encode(ber::ClassUniversal, ber::TypeConstructed, ber::TagSequence, {});
}

void appendSubstringComponent(ber::Packet& sequence, uint8_t tag, std::string_view value) {
  sequence.AppendChild(ber::NewString(ber::ClassContext, ber::TypePrimitive, tag, value));
}

ber::PacketPtr newSubstrings(std::string_view attribute, ber::PacketPtr sequence) {
  auto element = newFilterElement(FilterSubstrings);
  element->AppendChild(newOctetString(attribute));
  element->AppendChild(std::move(sequence));
  return element;
}

}  // namespace ldap
