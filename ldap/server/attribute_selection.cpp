#include "ldap/server/detail/attribute_selection.h"

#include <algorithm>

#include "base/ascii.h"
#include "ldap/casefold.h"

namespace ldap {
namespace {

// Up to this many names a linear case-insensitive scan beats folding every
// attribute name; past it (a hostile list) a hash set keeps the cost per entry flat.
constexpr size_t linearNames = 16;

// RFC 3673: "+" asks for the operational attributes. Entries carry no flag, so
// these are the ones handlers here may return (the root DSE's, RFC 4512 5.1).
bool isOperational(std::string_view name) {
  static constexpr std::string_view names[] = {
      "namingContexts",    "defaultNamingContext", "supportedLDAPVersion", "supportedExtension",
      "supportedControl",  "supportedFeatures",    "vendorName",           "vendorVersion",
      "subschemaSubentry", "createTimestamp",      "modifyTimestamp",      "entryDN"};
  return std::any_of(std::begin(names), std::end(names),
                     [&](std::string_view n) { return EqualFold(n, name); });
}

}  // namespace

AttributeSelection::AttributeSelection(const std::vector<std::string>& requested) {
  all_ = requested.empty() || (requested.size() == 1 && requested[0].empty()) ||
         std::find(requested.begin(), requested.end(), "*") != requested.end();
  operational_ = std::find(requested.begin(), requested.end(), "+") != requested.end();
  // With "*" the names still pick an entry's operational attributes.
  if (all_ && operational_) return;
  names_.reserve(std::min(requested.size(), linearNames));
  for (const auto& name : requested) {
    if (name == "1.1" || name == "+" || name == "*" || name.empty()) continue;
    if (!lowered_.empty()) {
      lowered_.insert(ToLower(name));
      continue;
    }
    // A short list is kept as it came, without a folded copy of each name.
    if (std::any_of(names_.begin(), names_.end(),
                    [&](const std::string& n) { return EqualFold(name, n); }))
      continue;
    if (names_.size() < linearNames) {
      names_.push_back(name);
      const auto first = static_cast<unsigned char>(name[0]);
      if (first < 0x80)
        firsts_.set(static_cast<unsigned char>(base::LowerASCII(name[0])));
      else
        anyFirst_ = true;
      continue;
    }
    for (const auto& n : names_) lowered_.insert(ToLower(n));
    lowered_.insert(ToLower(name));
    names_.clear();
  }
}

bool AttributeSelection::wanted(const std::string& name) const {
  if (operational_ && isOperational(name)) return true;
  if (!lowered_.empty()) return lowered_.count(ToLower(name)) > 0;
  // EqualFold compares ASCII octets one by one, so an ASCII first octet that no
  // name starts with settles it.
  if (!anyFirst_ && !name.empty() && static_cast<unsigned char>(name[0]) < 0x80 &&
      !firsts_.test(static_cast<unsigned char>(base::LowerASCII(name[0]))))
    return false;
  return std::any_of(names_.begin(), names_.end(),
                     [&](const std::string& n) { return EqualFold(name, n); });
}

void AttributeSelection::Select(const Entry& entry, std::vector<const EntryAttribute*>& out) const {
  out.clear();
  const size_t user = entry.Attributes.size() - std::min(entry.Operational, entry.Attributes.size());
  for (size_t i = 0; i < entry.Attributes.size(); ++i) {
    const auto& a = entry.Attributes[i];
    if (!a) continue;
    const bool all = i < user ? all_ : operational_;
    if (all || wanted(a->Name)) out.push_back(a.get());
  }
}

std::vector<const EntryAttribute*> filterAttributes(const Entry& entry,
                                                    const std::vector<std::string>& attributes) {
  std::vector<const EntryAttribute*> out;
  AttributeSelection(attributes).Select(entry, out);
  return out;
}

}  // namespace ldap
