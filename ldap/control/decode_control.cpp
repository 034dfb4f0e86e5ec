/*
 * Turns a received control element into a ControlPaging or ControlString while labelling the tree
 * for printing. DecodeControl works out which child is the criticality and which the value, then
 * hands a paging value to pagingSequence, which rewrites that element in place. Since the tree is
 * changed, each step has to accept its own earlier result: doneControls decodes controls from a
 * tree that has already been labelled. Malformed input does not fail but falls back to a
 * ControlString with an empty value.
 */
#include <memory>
#include <string>

#include "ber/read.h"
#include "ldap/control/control.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

// Tests the element's kind rather than its Value, because DecodeControl replaces a cookie's Value
// with Octets and a later call must still recognise it.
bool isUniversalOctetString(const ber::Packet& p) {
  return p.ClassType == ber::ClassUniversal && p.TagType == ber::TypePrimitive &&
         p.Tag == ber::TagOctetString;
}

// The inner SEQUENCE { INTEGER size, OCTET STRING cookie } of a paging value,
// expanded into the value element on the first call; nullptr when malformed.
ber::PacketPtr pagingSequence(ber::Packet& value) {
  if (const std::string* raw = ber::AsString(value)) {
    auto inner = ber::DecodePacket(*raw);
    if (!inner) return nullptr;
    // Keeps the value's encoding while making the inner sequence visible in dumps.
    value.Data.clear();
    // With Value reset, AsString finds no string on the next call, so decoding is skipped and the
    // child appended here is used. The reset comes after decoding, which reads from raw.
    value.Value = std::monostate{};
    value.AppendChild(*inner);
  }
  if (value.Children.empty() || !value.Children[0]) return nullptr;
  ber::PacketPtr sequence = value.Children[0];
  // More than two children are accepted; those after the cookie are ignored.
  if (sequence->TagType != ber::TypeConstructed || sequence->Children.size() < 2 ||
      !sequence->Children[0] || !sequence->Children[1] || !ber::AsUint(*sequence->Children[0]) ||
      !isUniversalOctetString(*sequence->Children[1])) {
    return nullptr;
  }
  return sequence;
}

}  // namespace

ControlPtr DecodeControl(ber::Packet& packet) {
  const auto& children = packet.Children;
  auto malformed = [](std::string type, bool criticality) {
    return std::make_shared<ControlString>(std::move(type), criticality, std::string());
  };

  ber::Packet* typeElement = !children.empty() ? children[0].get() : nullptr;
  const std::string* typeValue = typeElement ? ber::AsString(*typeElement) : nullptr;
  if (!typeValue) return malformed("", false);
  const std::string type = *typeValue;
  typeElement->Description = "Control Type (" + std::string(ControlTypeMap(type)) + ")";

  bool criticality = false;
  ber::Packet* value = children.size() >= 2 ? children[1].get() : nullptr;
  // Three children are type, criticality and value, and the middle one must be a BOOLEAN. With
  // two, the kind of the second decides: a BOOLEAN is the criticality, anything else is taken as
  // the value.
  if (children.size() == 3) {
    const bool* flag = value ? ber::AsBool(*value) : nullptr;
    if (!flag) return malformed(type, false);
    criticality = *flag;
    value->Description = "Criticality";
    value = children[2].get();
  } else if (value && ber::AsBool(*value)) {
    // RFC 4511 allows a criticality without a value; there is no value to read then.
    value->Description = "Criticality";
    return malformed(type, *ber::AsBool(*value));
  }
  // Reached with null when the control has a type and nothing more.
  if (!value) return malformed(type, criticality);
  value->Description = "Control Value";

  if (type == ControlTypePaging) {
    value->Description += " (Paging)";
    ber::PacketPtr sequence = pagingSequence(*value);
    if (!sequence) return malformed(type, criticality);
    sequence->Description = "Search Control Value";
    ber::Packet& size = *sequence->Children[0];
    ber::Packet& cookie = *sequence->Children[1];
    size.Description = "Paging Size";
    cookie.Description = "Cookie";
    // The cookie is taken from Data, which stays untouched, so a repeated call reads the same
    // octets whatever Value holds by then.
    ber::Octets octets(cookie.Data.begin(), cookie.Data.end());
    cookie.Value = octets;
    return std::make_shared<ControlPaging>(static_cast<uint32_t>(*ber::AsUint(size)), std::move(octets));
  }

  const std::string* controlValue = ber::AsString(*value);
  if (!controlValue) return malformed(type, criticality);
  return std::make_shared<ControlString>(type, criticality, *controlValue);
}

}  // namespace ldap
