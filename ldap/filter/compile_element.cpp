// A received filter element to the tree its string form compiles to, without the
// string: what the round trip normalises is done here on the element itself.
#include <optional>
#include <string_view>
#include <utility>

#include "base/octet_set.h"
#include "ldap/filter/detail/elements.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

// The string form writes an attribute description as it is, so any of these in
// one would make the string read as something else than the element.
constexpr base::OctetSet filterSyntax("()&|!=<>~");

// Values are escaped in the string form and come back as they were; a
// constructed string's content would come back re-encoded, which is left to
// the round trip (no client sends one).
std::optional<std::string_view> primitiveContent(const ber::Element& e) {
  if (e.Constructed()) return std::nullopt;
  return e.Content();
}

std::optional<std::string_view> description(const ber::Element& e) {
  auto content = primitiveContent(e);
  if (!content || filterSyntax.AnyIn(*content)) return std::nullopt;
  return content;
}

// The first two children, or nullopt when there are fewer (more are not looked at).
std::optional<std::pair<ber::Element, ber::Element>> firstTwo(const ber::Element& e) {
  auto it = e.begin();
  if (it == e.end()) return std::nullopt;
  const ber::Element first = *it;
  if (++it == e.end()) return std::nullopt;
  return std::pair{first, *it};
}

ber::PacketPtr compileAssertion(uint8_t tag, const ber::Element& e) {
  const auto children = firstTwo(e);
  if (!children) return nullptr;
  const auto attribute = description(children->first);
  const auto value = primitiveContent(children->second);
  // An empty equality value has no string form that compiles.
  if (!attribute || !value || (tag == FilterEqualityMatch && value->empty())) return nullptr;
  return newAssertion(tag, *attribute, *value);
}

// RFC 4511 4.5.1.7.2: at most one initial (first) and one final (last), any
// number of "any" between them. The string form joins them with asterisks and
// compiling splits them again, so empty components drop out, a sequence of
// empty "any" only keeps one, and one with no "any" and nothing else in it
// reads "(a=*)": a Present.
ber::PacketPtr compileSubstrings(const ber::Element& e) {
  const auto children = firstTwo(e);
  if (!children) return nullptr;
  const auto attribute = description(children->first);
  if (!attribute) return nullptr;
  auto sequence = newSubstringsSequence();
  size_t index = 0, anys = 0;
  std::optional<std::string_view> final;
  for (const ber::Element component : children->second) {
    const auto value = primitiveContent(component);
    if (!value || final) return nullptr;
    switch (component.Tag()) {
      case FilterSubstringsInitial:
        if (index != 0) return nullptr;
        break;
      case FilterSubstringsAny:
        ++anys;
        break;
      case FilterSubstringsFinal:
        final = value;
        break;
      default:
        return nullptr;
    }
    ++index;
    if (!final && !value->empty()) appendSubstringComponent(*sequence, component.Tag(), *value);
  }
  if (index == 0) return nullptr;
  if (final && !final->empty()) appendSubstringComponent(*sequence, FilterSubstringsFinal, *final);
  if (sequence->Children.empty()) {
    if (anys == 0) return newPresent(*attribute);
    appendSubstringComponent(*sequence, FilterSubstringsAny, "");
  }
  return newSubstrings(*attribute, std::move(sequence));
}

ber::PacketPtr compileElement(const ber::Element& e, int depth) {
  if (depth > MaxFilterDepth) return nullptr;
  // By tag alone, as the string form is written: class and form are not looked at.
  switch (const uint8_t tag = e.Tag()) {
    case FilterAnd:
    case FilterOr: {
      auto element = newFilterElement(tag);
      // The operands' encodings take about the room they took as received.
      element->Data.reserve(e.Content().size());
      for (const ber::Element operand : e) {
        auto compiled = compileElement(operand, depth + 1);
        if (!compiled) return nullptr;
        element->AppendChild(std::move(compiled));
      }
      return element;
    }
    case FilterNot: {
      // RFC 4511 4.5.1: a Not holds exactly one filter.
      auto it = e.begin();
      if (it == e.end()) return nullptr;
      const ber::Element operand = *it;
      if (++it != e.end()) return nullptr;
      auto compiled = compileElement(operand, depth + 1);
      if (!compiled) return nullptr;
      auto element = newFilterElement(FilterNot);
      element->AppendChild(std::move(compiled));
      return element;
    }
    case FilterEqualityMatch:
    case FilterGreaterOrEqual:
    case FilterLessOrEqual:
    case FilterApproxMatch:
      return compileAssertion(tag, e);
    case FilterSubstrings:
      return compileSubstrings(e);
    case FilterPresent: {
      const auto attribute = description(e);
      return attribute ? newPresent(*attribute) : nullptr;
    }
    default:
      // Extensible match and unknown choices: the string form cannot compile them.
      return nullptr;
  }
}

}  // namespace

ber::PacketPtr CompileFilterElement(const ber::Element& element) { return compileElement(element, 1); }

}  // namespace ldap
