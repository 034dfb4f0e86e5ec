/*
 * Finds the object class a search filter names by compiling the string and walking the resulting
 * tree recursively. The walk keeps the value as written; lower-casing happens once, after it has
 * finished.
 */
#include "ldap/casefold.h"
#include "ldap/filter/filter.h"
#include "ldap/ldap.h"

namespace ldap {
namespace {

// CompileFilter has already limited the nesting to MaxFilterDepth, which also bounds this
// recursion.
Result<std::string> parseFilterType(const ber::Packet& f) {
  switch (f.Tag) {
    case FilterEqualityMatch: {
      if (f.Children.size() != 2 || !f.Children[0] || !f.Children[1]) {
        return unexpected(Error::Plain("Equality match must have only two children"));
      }
      const std::string* name = ber::AsString(*f.Children[0]);
      const std::string* value = ber::AsString(*f.Children[1]);
      if (name && value && EqualFold(*name, "objectclass")) return *value;
      return std::string();
    }
    case FilterAnd:
    case FilterOr: {
      std::string type;
      for (const auto& operand : f.Children) {
        if (!operand) continue;
        auto childType = parseFilterType(*operand);
        if (!childType) return childType;
        // An operand without an object class leaves an earlier find in place:
        // (&(objectClass=person)(cn=x)) gives person, while (|(objectClass=a)(objectClass=b))
        // gives b.
        if (!childType->empty()) type = std::move(*childType);
      }
      return type;
    }
    case FilterNot:
      if (f.Children.size() != 1 || !f.Children[0]) {
        return unexpected(Error::Plain("Not filter must have only one child"));
      }
      return parseFilterType(*f.Children[0]);
    default:
      return std::string();
  }
}

}  // namespace

Result<std::string> GetFilterType(std::string_view filter) {
  auto compiled = CompileFilter(filter);
  if (!compiled) return unexpected(compiled.error());
  auto type = parseFilterType(**compiled);
  if (!type) return type;
  return ToLower(*type);
}

}  // namespace ldap
