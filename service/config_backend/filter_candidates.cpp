#include "service/config_backend/filter_candidates.h"

#include "ldap/casefold.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace veyrun {

namespace {

// Depth is bounded by the compiler (MaxFilterDepth); the check keeps this walk
// safe on any element.
bool walk(const ber::Packet& f, bool required, int depth, std::vector<EqualityTest>& out) {
  if (depth > ldap::MaxFilterDepth) return false;
  switch (f.Tag) {
    case ldap::FilterAnd:
      for (const auto& child : f.Children)
        if (!child || !walk(*child, required, depth + 1, out)) return false;
      return true;
    case ldap::FilterOr:
      for (const auto& child : f.Children)
        if (!child || !walk(*child, false, depth + 1, out)) return false;
      return true;
    case ldap::FilterNot:
      return f.Children.size() == 1 && f.Children[0] && walk(*f.Children[0], false, depth + 1, out);
    case ldap::FilterEqualityMatch:
    case ldap::FilterApproxMatch: {
      if (f.Children.size() != 2 || !f.Children[0] || !f.Children[1]) return false;
      const std::string* attr = ber::AsString(*f.Children[0]);
      const std::string* value = ber::AsString(*f.Children[1]);
      if (!attr || !value) return false;
      if (required) out.push_back({ldap::ToLower(*attr), ldap::ToLower(*value)});
      return true;
    }
    case ldap::FilterPresent:
      return true;
    default: {
      // Any other test fails with an error either for every entry or for none:
      // trying it on an empty entry tells which.
      static const ldap::Entry empty;
      return ldap::ServerApplyFilter(f, empty).ResultCode == 0;
    }
  }
}

}  // namespace

std::optional<std::vector<EqualityTest>> RequiredEqualities(const ber::Packet& filter) {
  std::vector<EqualityTest> out;
  if (!walk(filter, true, 0, out)) return std::nullopt;
  return out;
}

}  // namespace veyrun
