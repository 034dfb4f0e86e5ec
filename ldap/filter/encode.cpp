// A SearchFilter to BER: the octets a client sends, or the same as a tree.
#include <string>
#include <string_view>

#include "ber/read.h"
#include "ber/writer.h"
#include "ldap/filter/detail/elements.h"
#include "ldap/filter/search_filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

// Class, form and tag number share one octet, so they combine by OR: 0xa0 here, and a Not (tag 2)
// becomes 0xa2.
constexpr uint8_t constructedContext = ber::ClassContext | ber::TypeConstructed;
constexpr uint8_t octetString = ber::ClassUniversal | ber::TypePrimitive | ber::TagOctetString;

// The components a Substrings element holds: the non-empty ones in order, or one
// empty "any" when none is (the string form's normal form).
template <class F>
void forEachComponent(const filter::Substrings& f, F&& component) {
  // Both the size pass and the writing pass go through this function, so the lengths in the
  // headers agree with the components that follow. For Initial "x", Any {""} and Final "z", the
  // callback sees just "x" and "z".
  bool any = false;
  auto add = [&](uint8_t tag, std::string_view value) {
    if (value.empty()) return;
    component(tag, value);
    any = true;
  };
  if (f.Initial) add(FilterSubstringsInitial, *f.Initial);
  for (const std::string_view value : f.Any) add(FilterSubstringsAny, value);
  if (f.Final) add(FilterSubstringsFinal, *f.Final);
  // A sequence without components would be refused when decoded, so one empty "any" stands in.
  if (!any) component(FilterSubstringsAny, std::string_view());
}

template <class Assertion>
constexpr uint8_t assertionTag() {
  if constexpr (std::is_same_v<Assertion, filter::Equality>) return FilterEqualityMatch;
  if constexpr (std::is_same_v<Assertion, filter::GreaterOrEqual>) return FilterGreaterOrEqual;
  if constexpr (std::is_same_v<Assertion, filter::LessOrEqual>) return FilterLessOrEqual;
  // What is left is Approx. Another node type with a Value needs its own line above, or it would
  // be encoded with this tag.
  return FilterApproxMatch;
}

// Declared ahead because contentSize and elementSize call each other, one level of nesting per
// round.
size_t contentSize(const filter::Node& node);

size_t elementSize(const filter::Node& node) {
  // Encoding already includes its own header, so none is added.
  if (const auto* e = std::get_if<filter::Extensible>(&node)) return e->Encoding.size();
  return ber::ElementSize(contentSize(node));
}

size_t operandsSize(const std::vector<filter::Node>& operands) {
  size_t size = 0;
  for (const auto& operand : operands) size += elementSize(operand);
  return size;
}

// Content of the inner sequence only; callers add its header. Components "a" and "b" take 3 octets
// each, giving 6.
size_t sequenceSize(const filter::Substrings& f) {
  size_t size = 0;
  forEachComponent(f, [&](uint8_t /*tag*/, std::string_view value) { size += ber::ElementSize(value.size()); });
  return size;
}

// The length a node's header announces, which must equal what OctetWriter writes after that
// header. For (cn=a*b) the attribute takes 4 octets and the sequence 2 + 6 = 8, so the content is
// 12 and the whole element 14.
size_t contentSize(const filter::Node& node) {
  return std::visit(
      [](const auto& f) -> size_t {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, filter::And> || std::is_same_v<T, filter::Or>) {
          return operandsSize(f.Operands);
        } else if constexpr (std::is_same_v<T, filter::Not>) {
          return elementSize(f.Operand());
        } else if constexpr (std::is_same_v<T, filter::Present>) {
          return f.Attribute.size();
        } else if constexpr (std::is_same_v<T, filter::Substrings>) {
          return ber::ElementSize(f.Attribute.size()) + ber::ElementSize(sequenceSize(f));
        } else if constexpr (std::is_same_v<T, filter::Extensible>) {
          return 0;  // written whole, as received
        } else {
          return ber::ElementSize(f.Attribute.size()) + ber::ElementSize(f.Value.size());
        }
      },
      node);
}

// Sizes are worked out again at each level: nesting is bounded (MaxFilterDepth),
// and the usual filter is one or two levels deep.
struct OctetWriter {
  std::string& out;

  void operator()(const filter::And& f) const { operands(FilterAnd, f.Operands); }
  void operator()(const filter::Or& f) const { operands(FilterOr, f.Operands); }
  void operator()(const filter::Not& f) const {
    // BER puts the length before the content, so the operand is measured first and then written.
    ber::AppendHeader(out, constructedContext | FilterNot, elementSize(f.Operand()));
    AppendFilterOctets(out, f.Operand());
  }
  // Serves the nodes that have a Value: Equality, GreaterOrEqual, LessOrEqual and Approx. The
  // constraint makes a node type with neither a Value nor an overload of its own fail to compile.
  template <class Assertion>
    requires requires(Assertion a) { a.Value; }
  void operator()(const Assertion& f) const {
    ber::AppendHeader(out, constructedContext | assertionTag<Assertion>(),
                      ber::ElementSize(f.Attribute.size()) + ber::ElementSize(f.Value.size()));
    ber::AppendOctetString(out, octetString, f.Attribute);
    ber::AppendOctetString(out, octetString, f.Value);
  }
  void operator()(const filter::Present& f) const {
    ber::AppendOctetString(out, ber::ClassContext | ber::TypePrimitive | FilterPresent, f.Attribute);
  }
  void operator()(const filter::Substrings& f) const {
    // Used twice below, inside the outer length and as the sequence's own length.
    const size_t sequence = sequenceSize(f);
    ber::AppendHeader(out, constructedContext | FilterSubstrings,
                      ber::ElementSize(f.Attribute.size()) + ber::ElementSize(sequence));
    ber::AppendOctetString(out, octetString, f.Attribute);
    ber::AppendHeader(out, ber::ClassUniversal | ber::TypeConstructed | ber::TagSequence, sequence);
    forEachComponent(f, [&](uint8_t tag, std::string_view value) {
      ber::AppendOctetString(out, ber::ClassContext | ber::TypePrimitive | tag, value);
    });
  }
  void operator()(const filter::Extensible& f) const { out += f.Encoding; }

  void operands(uint8_t tag, const std::vector<filter::Node>& nodes) const {
    ber::AppendHeader(out, constructedContext | tag, operandsSize(nodes));
    // Recurses through the public function, which appends to the same string. No operands leaves a
    // header of length 0.
    for (const auto& node : nodes) AppendFilterOctets(out, node);
  }
};

struct TreeBuilder {
  ber::PacketPtr operator()(const filter::And& f) const { return operands(FilterAnd, f.Operands); }
  ber::PacketPtr operator()(const filter::Or& f) const { return operands(FilterOr, f.Operands); }
  ber::PacketPtr operator()(const filter::Not& f) const {
    auto element = newFilterElement(FilterNot);
    // FilterTree returns the finished operand, nested levels included, before it is attached.
    element->AppendChild(FilterTree(f.Operand()));
    return element;
  }
  template <class Assertion>
    requires requires(Assertion a) { a.Value; }
  ber::PacketPtr operator()(const Assertion& f) const {
    return newAssertion(assertionTag<Assertion>(), f.Attribute, f.Value);
  }
  ber::PacketPtr operator()(const filter::Present& f) const { return newPresent(f.Attribute); }
  ber::PacketPtr operator()(const filter::Substrings& f) const {
    auto sequence = newSubstringsSequence();
    forEachComponent(f, [&](uint8_t tag, std::string_view value) { appendSubstringComponent(*sequence, tag, value); });
    return newSubstrings(f.Attribute, std::move(sequence));
  }
  ber::PacketPtr operator()(const filter::Extensible& f) const {
    auto decoded = ber::DecodePacket(f.Encoding);
    // If the octets do not decode, a childless element with the extensible tag takes their place,
    // so the parent still gets a child to append.
    return decoded ? *decoded : newFilterElement(FilterExtensibleMatch);
  }

  ber::PacketPtr operands(uint8_t tag, const std::vector<filter::Node>& nodes) const {
    auto element = newFilterElement(tag);
    for (const auto& node : nodes) element->AppendChild(FilterTree(node));
    return element;
  }
};

}  // namespace

// Adds to what out already holds, which lets an enclosing node write its header first.
void AppendFilterOctets(std::string& out, const filter::Node& node) {
  std::visit(OctetWriter{out}, node);
}

ber::PacketPtr FilterTree(const filter::Node& node) {
  return std::visit(TreeBuilder{}, node);
}

}  // namespace ldap
