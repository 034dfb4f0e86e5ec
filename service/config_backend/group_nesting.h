#pragma once
// Nested groups ([[Groups]] MemberGroups) resolved once at load: the members of
// a listed group are members of the listing one too, transitively. Most
// applications do not follow nesting, so entries carry the flattened result.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/config/config.h"

namespace veyrun {

class GroupNesting {
 public:
  explicit GroupNesting(const std::vector<configGroup>& groups);

  // The groups a user in the direct groups belongs to: those, and every group
  // that contains one of them through MemberGroups; ascending, each once.
  [[nodiscard]] std::vector<int64_t> Closure(const std::vector<int64_t>& direct) const;

  // The names of the groups that contain themselves (a cycle), in
  // configuration order; empty without one. A cycle is no error: each group on
  // it has the members of all of them.
  [[nodiscard]] const std::vector<std::string>& InCycle() const { return inCycle_; }

 private:
  // A group ID -> every other group ID that contains it, directly or not.
  std::unordered_map<int64_t, std::vector<int64_t>> containers_;
  std::vector<std::string> inCycle_;
};

}  // namespace veyrun
