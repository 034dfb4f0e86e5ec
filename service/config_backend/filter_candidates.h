#pragma once
// Which equality tests every entry matching a filter must pass, so a backend
// can hand out only the candidates of an index instead of all its entries.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/filter/search_filter.h"

namespace veyrun {

struct EqualityTest {
  std::string Attribute;  // lower-cased
  std::string Value;      // lower-cased
};

// The equality tests (approximate ones included: they compare alike) of a
// compiled filter that sit under And elements only, so every matching entry
// passes each of them. nullopt when the filter holds an element that evaluation
// rejects with an error: then every entry must be offered, so that the error is
// reported exactly as without an index.
[[nodiscard]] std::optional<std::vector<EqualityTest>> RequiredEqualities(const ldap::SearchFilter& filter);

// Whether some element of the filter, anywhere in it, tests an attribute for
// which named is true.
[[nodiscard]] bool TestsAttribute(const ldap::SearchFilter& filter, bool (*named)(std::string_view));

}  // namespace veyrun
