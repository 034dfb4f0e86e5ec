// A received filter element to a SearchFilter, in one pass, its nodes viewing
// a copy of the received octets. Also notes what keeps the string form from reading back
// as the same filter.
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/octet_set.h"
#include "ldap/filter/search_filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

// The string form writes an attribute description as it is, so any of these in
// one would make the string read as something else than the element.
constexpr base::OctetSet filterSyntax("()&|!=<>~");

class Decoder {
 public:
  explicit Decoder(std::forward_list<std::string>& owned) : owned_(owned) {}

  // nullopt: the element is malformed.
  std::optional<filter::Node> Node(const ber::Element& e, int depth);
  [[nodiscard]] bool ReadsBack() const { return readsBack_; }

 private:
  // A value as the string form would show it. A constructed string's content is
  // what its children hold, re-encoded; no client sends one, and its string
  // would read back as other octets.
  std::string_view content(const ber::Element& e) {
    if (!e.Constructed()) return e.Content();
    readsBack_ = false;
    std::string data;
    ber::AppendData(data, e);
    return owned_.emplace_front(std::move(data));
  }
  std::string_view description(const ber::Element& e) {
    const std::string_view name = content(e);
    if (filterSyntax.AnyIn(name)) readsBack_ = false;
    return name;
  }

  template <class Assertion>
  std::optional<filter::Node> assertion(const ber::Element& e);
  std::optional<filter::Node> substrings(const ber::Element& e);

  std::forward_list<std::string>& owned_;
  bool readsBack_ = true;
};

// The first two children (more are not looked at).
std::optional<std::pair<ber::Element, ber::Element>> firstTwo(const ber::Element& e) {
  auto it = e.begin();
  if (it == e.end()) return std::nullopt;
  const ber::Element first = *it;
  if (++it == e.end()) return std::nullopt;
  return std::pair{first, *it};
}

template <class Assertion>
std::optional<filter::Node> Decoder::assertion(const ber::Element& e) {
  const auto children = firstTwo(e);
  if (!children) return std::nullopt;
  const Assertion a{description(children->first), content(children->second)};
  // An empty equality value has no string form that reads back.
  if constexpr (std::is_same_v<Assertion, filter::Equality>) {
    if (a.Value.empty()) readsBack_ = false;
  }
  return a;
}

// RFC 4511 4.5.1.7.2: at most one initial (first) and one final (last), any
// number of "any" between them.
std::optional<filter::Node> Decoder::substrings(const ber::Element& e) {
  const auto children = firstTwo(e);
  if (!children) return std::nullopt;
  filter::Substrings out{description(children->first), std::nullopt, {}, std::nullopt};
  bool empty = true;
  for (const ber::Element component : children->second) {
    if (out.Final) return std::nullopt;
    const std::string_view value = content(component);
    switch (component.Tag()) {
      case FilterSubstringsInitial:
        if (!empty) return std::nullopt;
        out.Initial = value;
        break;
      case FilterSubstringsAny:
        out.Any.push_back(value);
        break;
      case FilterSubstringsFinal:
        out.Final = value;
        break;
      default:
        return std::nullopt;
    }
    empty = false;
  }
  if (empty) return std::nullopt;
  // Without an "any", empty components write "(a=*)", which reads as a Present;
  // it is one here too, as it then evaluates alike.
  if (out.Any.empty() && out.Initial.value_or("").empty() && out.Final.value_or("").empty())
    return filter::Present{out.Attribute};
  return out;
}

std::optional<filter::Node> Decoder::Node(const ber::Element& e, int depth) {
  if (depth > MaxFilterDepth) return std::nullopt;
  switch (e.Tag()) {
    case FilterAnd:
    case FilterOr: {
      std::vector<filter::Node> operands;
      for (const ber::Element operand : e) {
        auto node = Node(operand, depth + 1);
        if (!node) return std::nullopt;
        operands.push_back(std::move(*node));
      }
      if (e.Tag() == FilterAnd) return filter::And{std::move(operands)};
      return filter::Or{std::move(operands)};
    }
    case FilterNot: {
      // RFC 4511 4.5.1: a Not holds exactly one filter.
      auto it = e.begin();
      if (it == e.end()) return std::nullopt;
      const ber::Element operand = *it;
      if (++it != e.end()) return std::nullopt;
      auto node = Node(operand, depth + 1);
      if (!node) return std::nullopt;
      return filter::Not(std::move(*node));
    }
    case FilterEqualityMatch:
      return assertion<filter::Equality>(e);
    case FilterGreaterOrEqual:
      return assertion<filter::GreaterOrEqual>(e);
    case FilterLessOrEqual:
      return assertion<filter::LessOrEqual>(e);
    case FilterApproxMatch:
      return assertion<filter::Approx>(e);
    case FilterSubstrings:
      return substrings(e);
    case FilterPresent:
      return filter::Present{description(e)};
    default:
      // Its string form "()" reads as an error, which the server reports.
      readsBack_ = false;
      return filter::Extensible{e.Encoding()};
  }
}

}  // namespace

Result<SearchFilter> DecodeFilter(const ber::Element& received) {
  // A handler may keep a copy of its request past the message (a test double
  // that records calls does): the filter views octets of its own.
  std::forward_list<std::string> owned;
  const auto element = ber::ReadElement(owned.emplace_front(received.Encoding()));
  Decoder decoder(owned);
  auto root = element ? decoder.Node(*element, 1) : std::nullopt;
  if (!root) return unexpected(Error::New(ResultFilterDecompile, "ldap: error decompiling filter"));
  return SearchFilter(std::move(*root), std::move(owned), decoder.ReadsBack(), received.Encoding().size());
}

}  // namespace ldap
