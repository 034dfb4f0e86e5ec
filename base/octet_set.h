#pragma once
// A set of octets, each tested with one table lookup. std::string_view's
// find_first_of compares every octet with every member instead, which on a
// per-request path costs more than the copying around it.
#include <array>
#include <string_view>

namespace base {

class OctetSet {
 public:
  constexpr explicit OctetSet(std::string_view members) {
    for (char c : members) in_[static_cast<unsigned char>(c)] = true;
  }

  [[nodiscard]] constexpr bool Contains(char c) const { return in_[static_cast<unsigned char>(c)]; }

  // Whether some octet of s is in the set.
  [[nodiscard]] constexpr bool AnyIn(std::string_view s) const {
    for (char c : s)
      if (Contains(c)) return true;
    return false;
  }

 private:
  std::array<bool, 256> in_{};
};

}  // namespace base
