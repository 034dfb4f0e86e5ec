/*
 * Turns the MemberGroups lists round into a map from each group to those that list it, then walks
 * that map upward from every nested group and keeps the whole set, so that Closure needs one
 * lookup per direct group.
 */
#include "service/config_backend/group_nesting.h"

#include <algorithm>
#include <unordered_set>

namespace veyrun {

GroupNesting::GroupNesting(const std::vector<configGroup>& groups) {
  std::unordered_map<int64_t, std::vector<int64_t>> directContainers;
  for (const configGroup& g : groups)
    for (int64_t member : g.MemberGroups) directContainers[member].push_back(g.UnixID);

  // Groups are few beside users: a walk up from each nested group is cheap.
  std::unordered_set<int64_t> cyclic;
  for (const auto& [gid, direct] : directContainers) {
    std::unordered_set<int64_t> seen;
    std::vector<int64_t> todo = direct;
    while (!todo.empty()) {
      const int64_t next = todo.back();
      todo.pop_back();
      // A group reached twice is not expanded again; this is what ends the walk on a cycle.
      if (!seen.insert(next).second) continue;
      if (auto it = directContainers.find(next); it != directContainers.end())
        todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    // The starting group is not put in seen beforehand, so it is there only if the walk came back
    // to it: when 1 lists 2 and 2 lists 1, the walk from 1 meets 2, then 1.
    if (seen.erase(gid) > 0) cyclic.insert(gid);
    if (!seen.empty()) containers_[gid] = {seen.begin(), seen.end()};
  }
  for (const configGroup& g : groups)
    if (cyclic.count(g.UnixID) > 0) inCycle_.push_back(g.Name);
}

std::vector<int64_t> GroupNesting::Closure(const std::vector<int64_t>& direct) const {
  std::vector<int64_t> out = direct;
  for (int64_t gid : direct)
    if (auto it = containers_.find(gid); it != containers_.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace veyrun
