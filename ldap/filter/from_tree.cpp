/*
 * Converts a BER packet tree into typed filter nodes, recursing through And, Or and Not and
 * reading the other items from their own packets. The rules chosen at the start decide what a
 * malformed element does: with TreeRules::Print the whole conversion ends in nullopt, otherwise
 * that element alone becomes an Extensible and its siblings are still converted. The nodes hold
 * views, not copies, so the tree must outlive them unchanged.
 */
#include "ldap/filter/detail/from_tree.h"

#include <string_view>

#include "ldap/ldap.h"

namespace ldap {
namespace {

class TreeReader {
 public:
  explicit TreeReader(TreeRules rules) : rules_(rules) {}

  std::optional<filter::Node> Node(const ber::Packet* p, int depth) {
    // The root is depth 1, so depth 64 passes and 65 does not. Testing before any child is read
    // bounds the recursion.
    if (!p || depth > MaxFilterDepth) return malformed();
    switch (p->Tag) {
      case FilterAnd:
      case FilterOr: {
        // An And or Or without children is accepted and yields an empty operand list.
        std::vector<filter::Node> operands;
        for (const auto& child : p->Children) {
          auto node = Node(child.get(), depth + 1);
          // Reached only under the Print rules, since malformed() otherwise returns a node; the
          // operands gathered so far are dropped.
          if (!node) return std::nullopt;
          operands.push_back(std::move(*node));
        }
        if (p->Tag == FilterAnd) return filter::And{std::move(operands)};
        return filter::Or{std::move(operands)};
      }
      case FilterNot: {
        if (p->Children.size() != 1) return malformed();
        auto node = Node(p->Children[0].get(), depth + 1);
        if (!node) return std::nullopt;
        return filter::Not(std::move(*node));
      }
      case FilterEqualityMatch:
        return assertion<filter::Equality>(*p);
      case FilterGreaterOrEqual:
        return assertion<filter::GreaterOrEqual>(*p);
      case FilterLessOrEqual:
        return assertion<filter::LessOrEqual>(*p);
      case FilterApproxMatch:
        return assertion<filter::Approx>(*p);
      case FilterSubstrings:
        return substrings(*p);
      case FilterPresent:
        return filter::Present{p->Data};
      default:
        // An unknown tag is not treated as malformed: even the Print rules get a node here, with
        // an empty Encoding.
        return filter::Extensible{};
    }
  }

 private:
  std::optional<filter::Node> malformed() const {
    if (rules_ == TreeRules::Print) return std::nullopt;
    return filter::Extensible{};
  }

  // The attribute and value of an assertion, or of a Substrings element (its
  // name and sequence); nullptr where the rules find none.
  std::optional<std::string_view> text(const ber::Packet& p) const {
    // Print takes Data as it stands, so a packet with empty Data gives empty text and not nullopt.
    if (rules_ == TreeRules::Print) return p.Data;
    const std::string* s = ber::AsString(p);
    if (!s) return std::nullopt;
    return *s;
  }
  bool twoChildren(const ber::Packet& p) const {
    const size_t n = p.Children.size();
    // Three children fail under Evaluate but pass under the other rules, which ignore those after
    // the second. Both pointers are checked because the callers dereference them.
    if (rules_ == TreeRules::Evaluate ? n != 2 : n < 2) return false;
    return p.Children[0] && p.Children[1];
  }

  template <class Assertion>
  std::optional<filter::Node> assertion(const ber::Packet& p) const {
    if (!twoChildren(p)) return malformed();
    const auto attribute = text(*p.Children[0]);
    const auto value = text(*p.Children[1]);
    if (!attribute || !value) return malformed();
    return Assertion{*attribute, *value};
  }

  // RFC 4511 4.5.1.7.2: at most one initial (first) and one final (last).
  std::optional<filter::Node> substrings(const ber::Packet& p) const {
    if (!twoChildren(p)) return malformed();
    const auto attribute = text(*p.Children[0]);
    if (!attribute) return malformed();
    const auto& components = p.Children[1]->Children;
    if (components.empty()) return malformed();
    filter::Substrings out{*attribute, std::nullopt, {}, std::nullopt};
    for (size_t i = 0; i < components.size(); ++i) {
      const ber::Packet* c = components[i].get();
      if (!c) return malformed();
      switch (c->Tag) {
        case FilterSubstringsInitial:
          if (i != 0) return malformed();
          out.Initial = c->Data;
          break;
        case FilterSubstringsAny:
          out.Any.push_back(c->Data);
          break;
        case FilterSubstringsFinal:
          // For three components a final is accepted only at index 2 (2 + 1 == 3); a final
          // followed by anything is malformed.
          if (i + 1 != components.size()) return malformed();
          out.Final = c->Data;
          break;
        default:
          return malformed();
      }
    }
    return out;
  }

  TreeRules rules_;
};

}  // namespace

std::optional<filter::Node> nodeFromTree(const ber::Packet& tree, TreeRules rules) {
  return TreeReader(rules).Node(&tree, 1);
}

}  // namespace ldap
