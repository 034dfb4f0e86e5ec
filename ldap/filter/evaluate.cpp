// A SearchFilter evaluated against an entry.
#include <string>
#include <string_view>
#include <vector>

#include "ldap/casefold.h"
#include "ldap/filter/filter.h"
#include "ldap/filter/search_filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

constexpr FilterMatch cannotEvaluate{false, LDAPResultOperationsError};
constexpr FilterMatch noMatch{false, 0};
constexpr FilterMatch match{true, 0};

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

template <bool greater>
FilterMatch ordering(std::string_view attribute, std::string_view value, const Entry& entry) {
  const std::string lowerAssertion = ToLower(value);
  return {anyValue(entry, attribute,
                   [&](const std::string& v) {
                     const int order = compareOrdering(v, value, lowerAssertion);
                     return greater ? order >= 0 : order <= 0;
                   }),
          0};
}

// The components lower-cased; they must appear in order and must not overlap.
struct LowerSubstrings {
  explicit LowerSubstrings(const filter::Substrings& f) : initial(ToLower(f.Initial.value_or(""))),
                                                          final(ToLower(f.Final.value_or(""))) {
    any.reserve(f.Any.size());
    for (const std::string_view piece : f.Any) any.push_back(ToLower(piece));
  }

  [[nodiscard]] bool Matches(std::string_view value) const {
    size_t pos = initial.size();
    if (!value.starts_with(initial)) return false;
    if (value.size() - pos < final.size() || !value.ends_with(final)) return false;
    const size_t end = value.size() - final.size();
    for (const auto& piece : any) {
      const size_t found = value.substr(0, end).find(piece, pos);
      if (found == std::string_view::npos) return false;
      pos = found + piece.size();
    }
    return true;
  }

  std::string initial;
  std::vector<std::string> any;
  std::string final;
};

struct Evaluator {
  const Entry& entry;

  FilterMatch operator()(const filter::And& f) const {
    for (const auto& operand : f.Operands) {
      const FilterMatch m = EvaluateFilter(operand, entry);
      if (m.ResultCode != 0) return {false, m.ResultCode};
      if (!m.Matches) return noMatch;
    }
    return match;
  }
  FilterMatch operator()(const filter::Or& f) const {
    // Every operand is evaluated, so an operand that cannot be evaluated is
    // reported even after a match.
    bool any = false;
    for (const auto& operand : f.Operands) {
      const FilterMatch m = EvaluateFilter(operand, entry);
      if (m.ResultCode != 0) return {false, m.ResultCode};
      any = any || m.Matches;
    }
    return {any, 0};
  }
  FilterMatch operator()(const filter::Not& f) const {
    const FilterMatch m = EvaluateFilter(f.Operand(), entry);
    if (m.ResultCode != 0) return {false, m.ResultCode};
    return {!m.Matches, 0};
  }
  // Equality Match and Approx Match alike: without regard to letter case.
  FilterMatch operator()(const filter::Equality& f) const { return {HasEqualValue(entry, f.Attribute, f.Value), 0}; }
  FilterMatch operator()(const filter::Approx& f) const { return {HasEqualValue(entry, f.Attribute, f.Value), 0}; }
  FilterMatch operator()(const filter::GreaterOrEqual& f) const { return ordering<true>(f.Attribute, f.Value, entry); }
  FilterMatch operator()(const filter::LessOrEqual& f) const { return ordering<false>(f.Attribute, f.Value, entry); }
  FilterMatch operator()(const filter::Substrings& f) const {
    const LowerSubstrings s(f);
    return {anyValue(entry, f.Attribute, [&](const std::string& v) { return s.Matches(ToLower(v)); }), 0};
  }
  FilterMatch operator()(const filter::Present& f) const {
    for (const auto& attribute : entry.Attributes) {
      if (attribute && EqualFold(attribute->Name, f.Attribute)) return match;
    }
    return noMatch;
  }
  // Extensible match needs matching rules this server does not have.
  FilterMatch operator()(const filter::Extensible& /*unused*/) const { return cannotEvaluate; }
};

}  // namespace

bool HasEqualValue(const Entry& entry, std::string_view attribute, std::string_view value) {
  return anyValue(entry, attribute, [&](const std::string& v) { return EqualFold(v, value); });
}

FilterMatch EvaluateFilter(const filter::Node& node, const Entry& entry) {
  return std::visit(Evaluator{entry}, node);
}

}  // namespace ldap
