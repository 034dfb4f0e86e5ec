/*
 * Parses a filter string and returns, in lower case, the value of an objectClass equality test
 * found by walking the node tree recursively. A parse error is passed on, and a filter without
 * such a test gives an empty string.
 */
#include "ldap/casefold.h"
#include "ldap/filter/filter.h"
#include "ldap/filter/search_filter.h"

namespace ldap {
namespace {

// The last objectClass equality found, "" when none.
std::string_view filterType(const filter::Node& node) {
  if (const auto* f = std::get_if<filter::Equality>(&node))
    return EqualFold(f->Attribute, "objectclass") ? f->Value : std::string_view();
  // A negated test counts too: (!(objectClass=group)) gives "group".
  if (const auto* f = std::get_if<filter::Not>(&node)) return filterType(f->Operand());
  const std::vector<filter::Node>* operands = nullptr;
  if (const auto* f = std::get_if<filter::And>(&node)) operands = &f->Operands;
  if (const auto* f = std::get_if<filter::Or>(&node)) operands = &f->Operands;
  std::string_view type;
  if (operands) {
    for (const auto& operand : *operands) {
      const std::string_view found = filterType(operand);
      // Operands without a match must not wipe an earlier one: (&(objectClass=user)(cn=x)) keeps
      // "user".
      if (!found.empty()) type = found;
    }
  }
  return type;
}

}  // namespace

Result<std::string> GetFilterType(std::string_view filter) {
  auto parsed = ParseFilter(filter);
  if (!parsed) return unexpected(std::move(parsed.error()));
  // The view found points into strings that parsed owns, so the lower-cased text is made while
  // parsed still lives.
  return ToLower(filterType(parsed->Root()));
}

}  // namespace ldap
