#include <string>
#include <string_view>
#include <vector>

#include "ldap/casefold.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

constexpr FilterMatch cannotEvaluate{false, LDAPResultOperationsError};
constexpr FilterMatch noMatch{false, 0};
constexpr FilterMatch match{true, 0};

// The attribute and value of an assertion element (equality, ordering, approximate).
struct Assertion {
  const std::string* name = nullptr;
  const std::string* value = nullptr;
};

Assertion assertionOf(const ber::Packet& f) {
  if (f.Children.size() != 2 || !f.Children[0] || !f.Children[1]) return {};
  return {ber::AsString(*f.Children[0]), ber::AsString(*f.Children[1])};
}

// True when some value of an attribute named `name` satisfies test.
template <class Test>
bool anyValue(const Entry& entry, std::string_view name, Test test) {
  for (const auto& attribute : entry.Attributes) {
    if (!attribute || !EqualFold(attribute->Name, name)) continue;
    for (const auto& candidate : attribute->Values) {
      if (test(candidate)) return true;
    }
  }
  return false;
}

// Equality Match and Approx Match alike: without regard to letter case.
FilterMatch applyEquality(const ber::Packet& f, const Entry& entry) {
  const Assertion a = assertionOf(f);
  if (!a.name || !a.value) return cannotEvaluate;
  return {HasEqualValue(entry, *a.name, *a.value), 0};
}

// A decimal integer: an optional '-' and at least one digit, nothing else.
bool isInteger(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Both sides decimal integers of any length: compared by value, never converted,
// so that no number overflows.
int compareIntegers(std::string_view a, std::string_view b) {
  const bool negA = a[0] == '-';
  const bool negB = b[0] == '-';
  auto magnitude = [](std::string_view s) {
    if (s[0] == '-') s.remove_prefix(1);
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  const std::string_view ma = magnitude(a);
  const std::string_view mb = magnitude(b);
  const bool zeroA = ma == "0";
  const bool zeroB = mb == "0";
  const int signA = zeroA ? 0 : negA ? -1 : 1;
  const int signB = zeroB ? 0 : negB ? -1 : 1;
  if (signA != signB) return signA < signB ? -1 : 1;
  int order = ma.size() != mb.size() ? (ma.size() < mb.size() ? -1 : 1) : ma.compare(mb);
  if (order != 0) order = order < 0 ? -1 : 1;
  return signA < 0 ? -order : order;
}

// -1, 0 or 1 as value sorts before, with or after assertion: as integers when
// both are decimal integers (uidNumber>=1000), else as lower-cased octets.
int compareOrdering(std::string_view value, std::string_view assertion, const std::string& lowerAssertion) {
  if (isInteger(value) && isInteger(assertion)) return compareIntegers(value, assertion);
  const int order = ToLower(value).compare(lowerAssertion);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

FilterMatch applyOrdering(const ber::Packet& f, const Entry& entry) {
  const Assertion a = assertionOf(f);
  if (!a.name || !a.value) return cannotEvaluate;
  const bool greater = f.Tag == FilterGreaterOrEqual;
  const std::string lowerAssertion = ToLower(*a.value);
  return {anyValue(entry, *a.name,
                   [&](const std::string& v) {
                     const int order = compareOrdering(v, *a.value, lowerAssertion);
                     return greater ? order >= 0 : order <= 0;
                   }),
          0};
}

// The components of a Substrings element, lower-cased, checked for RFC 4511
// 4.5.1.7.2 order: at most one initial (first) and one final (last).
struct Substrings {
  const std::string* name = nullptr;
  std::string initial;
  std::vector<std::string> any;
  std::string final;
  bool hasInitial = false;
  bool hasFinal = false;
};

bool readSubstrings(const ber::Packet& f, Substrings& out) {
  if (f.Children.size() != 2 || !f.Children[0] || !f.Children[1]) return false;
  out.name = ber::AsString(*f.Children[0]);
  const auto& components = f.Children[1]->Children;
  if (!out.name || components.empty()) return false;
  for (size_t i = 0; i < components.size(); ++i) {
    const ber::Packet* c = components[i].get();
    if (!c) return false;
    std::string lower = ToLower(c->Data);
    switch (c->Tag) {
      case FilterSubstringsInitial:
        if (i != 0) return false;
        out.initial = std::move(lower);
        out.hasInitial = true;
        break;
      case FilterSubstringsAny:
        out.any.push_back(std::move(lower));
        break;
      case FilterSubstringsFinal:
        if (i + 1 != components.size()) return false;
        out.final = std::move(lower);
        out.hasFinal = true;
        break;
      default:
        return false;
    }
  }
  return true;
}

// The components must appear in order and must not overlap.
bool matchesSubstrings(std::string_view value, const Substrings& s) {
  size_t pos = 0;
  size_t end = value.size();
  if (s.hasInitial) {
    if (!value.starts_with(s.initial)) return false;
    pos = s.initial.size();
  }
  if (s.hasFinal) {
    if (value.size() - pos < s.final.size() || !value.ends_with(s.final)) return false;
    end = value.size() - s.final.size();
  }
  for (const auto& piece : s.any) {
    const size_t found = value.substr(0, end).find(piece, pos);
    if (found == std::string_view::npos) return false;
    pos = found + piece.size();
  }
  return true;
}

FilterMatch applySubstrings(const ber::Packet& f, const Entry& entry) {
  Substrings s;
  if (!readSubstrings(f, s)) return cannotEvaluate;
  return {anyValue(entry, *s.name,
                   [&](const std::string& v) { return matchesSubstrings(ToLower(v), s); }),
          0};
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
    case FilterApproxMatch:
      return applyEquality(f, entry);
    case FilterSubstrings:
      return applySubstrings(f, entry);
    case FilterGreaterOrEqual:
    case FilterLessOrEqual:
      return applyOrdering(f, entry);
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
      // Extensible match needs matching rules this server does not have.
      return cannotEvaluate;
  }
}

}  // namespace

bool HasEqualValue(const Entry& entry, std::string_view attribute, std::string_view value) {
  return anyValue(entry, attribute, [&](const std::string& v) { return EqualFold(v, value); });
}

FilterMatch ServerApplyFilter(const ber::Packet& filter, const Entry& entry) {
  return applyFilter(filter, entry, 1);
}

}  // namespace ldap
