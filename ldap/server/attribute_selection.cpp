#include "ldap/server/detail/attribute_selection.h"

#include <algorithm>

#include "ldap/casefold.h"

namespace ldap {
namespace {

// Up to this many names a linear case-insensitive scan beats folding every
// attribute name; past it (a hostile list) a hash set keeps the cost per entry flat.
constexpr size_t linearNames = 16;

}  // namespace

AttributeSelection::AttributeSelection(const std::vector<std::string>& requested) {
  all_ = requested.empty() || (requested.size() == 1 && requested[0].empty()) ||
         std::find(requested.begin(), requested.end(), "*") != requested.end();
  if (all_) return;
  for (const auto& name : requested) {
    if (name == "1.1" || name.empty()) continue;
    if (lowered_.insert(ToLower(name)).second && lowered_.size() <= linearNames)
      names_.push_back(name);
  }
  if (lowered_.size() > linearNames) names_.clear();
}

bool AttributeSelection::wanted(const std::string& name) const {
  if (lowered_.size() > linearNames) return lowered_.count(ToLower(name)) > 0;
  return std::any_of(names_.begin(), names_.end(),
                     [&](const std::string& n) { return EqualFold(name, n); });
}

void AttributeSelection::Select(const Entry& entry, std::vector<const EntryAttribute*>& out) const {
  out.clear();
  for (const auto& a : entry.Attributes) {
    if (a && (all_ || wanted(a->Name))) out.push_back(a.get());
  }
}

std::vector<const EntryAttribute*> filterAttributes(const Entry& entry,
                                                    const std::vector<std::string>& attributes) {
  std::vector<const EntryAttribute*> out;
  AttributeSelection(attributes).Select(entry, out);
  return out;
}

}  // namespace ldap
