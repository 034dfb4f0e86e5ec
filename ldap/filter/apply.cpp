#include "ldap/casefold.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

constexpr FilterMatch cannotEvaluate{false, LDAPResultOperationsError};
constexpr FilterMatch noMatch{false, 0};
constexpr FilterMatch match{true, 0};

FilterMatch applyEquality(const ber::Packet& f, const Entry& entry) {
  if (f.Children.size() != 2 || !f.Children[0] || !f.Children[1]) return cannotEvaluate;
  const std::string* name = ber::AsString(*f.Children[0]);
  const std::string* value = ber::AsString(*f.Children[1]);
  if (!name || !value) return cannotEvaluate;
  for (const auto& attribute : entry.Attributes) {
    if (!attribute || !EqualFold(attribute->Name, *name)) continue;
    for (const auto& candidate : attribute->Values) {
      if (EqualFold(candidate, *value)) return match;
    }
  }
  return noMatch;
}

FilterMatch applyPresent(const ber::Packet& f, const Entry& entry) {
  for (const auto& attribute : entry.Attributes) {
    if (attribute && EqualFold(attribute->Name, f.Data)) return match;
  }
  return noMatch;
}

FilterMatch applyFilter(const ber::Packet& f, const Entry& entry, int depth) {
  // Compiled filters are never deeper; this only bounds the recursion.
  if (depth > MaxFilterDepth) return cannotEvaluate;
  switch (f.Tag) {
    case FilterEqualityMatch:
      return applyEquality(f, entry);
    case FilterPresent:
      return applyPresent(f, entry);
    case FilterAnd:
      for (const auto& operand : f.Children) {
        if (!operand) return cannotEvaluate;
        const FilterMatch m = applyFilter(*operand, entry, depth + 1);
        if (m.ResultCode != 0) return {false, m.ResultCode};
        if (!m.Matches) return noMatch;
      }
      return match;
    case FilterOr: {
      // Every operand is evaluated, so an operand that cannot be evaluated is
      // reported even after a match.
      bool any = false;
      for (const auto& operand : f.Children) {
        if (!operand) return cannotEvaluate;
        const FilterMatch m = applyFilter(*operand, entry, depth + 1);
        if (m.ResultCode != 0) return {false, m.ResultCode};
        any = any || m.Matches;
      }
      return {any, 0};
    }
    case FilterNot: {
      if (f.Children.size() != 1 || !f.Children[0]) return cannotEvaluate;
      const FilterMatch m = applyFilter(*f.Children[0], entry, depth + 1);
      if (m.ResultCode != 0) return {false, m.ResultCode};
      return {!m.Matches, 0};
    }
    default:
      // Substrings, ordering, approximate and extensible matches are not evaluated.
      return cannotEvaluate;
  }
}

}  // namespace

FilterMatch ServerApplyFilter(const ber::Packet& filter, const Entry& entry) {
  return applyFilter(filter, entry, 1);
}

}  // namespace ldap
