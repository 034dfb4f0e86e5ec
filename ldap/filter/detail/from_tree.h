#pragma once
// A filter tree (ber::Packet) read into the typed form, for the operations that
// still take trees. The nodes view the tree, which must outlive them.
#include <optional>

#include "ber/packet.h"
#include "ldap/filter/search_filter.h"

namespace ldap {

enum class TreeRules {
  // As the string form is written: extra children are not looked at, values are
  // any child's Data; a malformed node makes the whole tree unreadable (nullopt).
  Print,
  // As evaluation reads a tree: assertions hold exactly two strings, and a node
  // that does not becomes one that cannot be evaluated, found only if reached.
  Evaluate,
};

// An Extensible read here holds no encoding: these nodes are printed or
// evaluated, never encoded.
[[nodiscard]] std::optional<filter::Node> nodeFromTree(const ber::Packet& tree, TreeRules rules);

}  // namespace ldap
