#pragma once
// Whether two trees are the same node for node: what each field holds, not
// only the octets they encode to (a value differs unseen there).
#include "ber/packet.h"

namespace testtree {

inline bool SameTree(const ber::Packet& a, const ber::Packet& b) {
  if (a.ClassType != b.ClassType || a.TagType != b.TagType || a.Tag != b.Tag || a.Value != b.Value ||
      a.Data != b.Data ||
      a.decodedUniversalPrimitive != b.decodedUniversalPrimitive || a.Children.size() != b.Children.size())
    return false;
  for (size_t i = 0; i < a.Children.size(); ++i) {
    const auto& x = a.Children[i];
    const auto& y = b.Children[i];
    if (!x || !y) {
      if (x || y) return false;
    } else if (!SameTree(*x, *y)) {
      return false;
    }
  }
  return true;
}

}  // namespace testtree
