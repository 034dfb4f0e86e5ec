#include "service/config/config_check.h"

#include <cstdint>
#include <map>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ldap/dn.h"

namespace veyrun {
namespace {

// "#3 dave": a record by its place in the file, which the table name precedes.
template <class Record>
std::string placed(const std::vector<Record>& records, size_t i) {
  return fmt::format("#{} {}", i + 1, records[i].Name);
}
std::string userAt(const config& cfg, size_t i) { return "[[Users]] " + placed(cfg.Users, i); }
std::string groupAt(const config& cfg, size_t i) { return "[[Groups]] " + placed(cfg.Groups, i); }

// Binds look a user up by the name as a DN value (case folded), and a later
// user of the same name takes the earlier one's place; each is still an entry.
void duplicateUsers(const config& cfg, std::vector<std::string>& out) {
  std::map<std::string, std::vector<size_t>> byName;
  for (size_t i = 0; i < cfg.Users.size(); ++i) byName[ldap::NormalizeDNValue(cfg.Users[i].Name)].push_back(i);
  for (size_t i = 0; i < cfg.Users.size(); ++i) {
    const auto& same = byName[ldap::NormalizeDNValue(cfg.Users[i].Name)];
    if (same.size() < 2 || same.front() != i) continue;
    std::vector<std::string> places;
    for (size_t at : same) places.push_back(fmt::format("#{}", at + 1));
    AddWarning(out, fmt::format("[[Users]] {} share the name {}: a bind checks #{}, the last of them; a search finds each",
                              ShortList(places), cfg.Users[i].Name, same.back() + 1));
  }
}

// One UnixID for two accounts, or for two groups, makes file owners and
// memberships ambiguous on every client.
template <class Record>
void sharedIDs(const std::vector<Record>& records, std::string_view table, std::string_view consequence,
               std::vector<std::string>& out) {
  std::map<int64_t, std::vector<size_t>> byID;
  for (size_t i = 0; i < records.size(); ++i) {
    if constexpr (std::is_same_v<Record, configUser>)
      if (records[i].Service) continue;  // no POSIX account: its ID is never read
    byID[records[i].UnixID].push_back(i);
  }
  for (const auto& [id, at] : byID) {
    if (at.size() < 2) continue;
    std::vector<std::string> names;
    for (size_t i : at) names.push_back(placed(records, i));
    AddWarning(out, fmt::format("UnixID {} is shared by {} {}{}", id, table, ShortList(names), consequence));
  }
}

void unknownOtherGroups(const config& cfg, std::vector<std::string>& out) {
  std::unordered_set<int64_t> known;
  for (const configGroup& g : cfg.Groups) known.insert(g.UnixID);
  for (size_t i = 0; i < cfg.Users.size(); ++i) {
    for (int64_t gid : cfg.Users[i].OtherGroups)
      if (!known.contains(gid)) AddWarning(out, fmt::format("{}: OtherGroups {} matches no group", userAt(cfg, i), gid));
  }
  for (size_t i = 0; i < cfg.Groups.size(); ++i)
    for (int64_t gid : cfg.Groups[i].MemberGroups)
      if (!known.contains(gid)) AddWarning(out, fmt::format("{}: MemberGroups {} matches no group", groupAt(cfg, i), gid));
}

}  // namespace

std::string ShortList(const std::vector<std::string>& items) {
  constexpr size_t named = 5;
  if (items.size() <= named) return fmt::format("{}", fmt::join(items, ", "));
  return fmt::format("{} and {} more", fmt::join(items.begin(), items.begin() + named, ", "), items.size() - named);
}

void AddWarning(std::vector<std::string>& warnings, std::string text) {
  constexpr size_t most = 1000;
  if (warnings.size() < most)
    warnings.push_back(std::move(text));
  else if (warnings.size() == most)
    warnings.emplace_back("more warnings left out");
}

std::vector<std::string> CheckConfig(const config& cfg) {
  std::vector<std::string> out;
  // The proxy answers from its upstreams: users and groups here mean nothing to it.
  if (cfg.Backend.Datastore != "config" && !cfg.Backend.Datastore.empty()) return out;
  duplicateUsers(cfg, out);
  sharedIDs(cfg.Users, "[[Users]]", "", out);
  sharedIDs(cfg.Groups, "[[Groups]]", ": a user's PrimaryGroup of it names the first", out);
  unknownOtherGroups(cfg, out);
  return out;
}

}  // namespace veyrun
