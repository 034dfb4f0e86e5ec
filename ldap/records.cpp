/*
 * Looks up attribute values by exact name, skipping null records and returning copies.
 */
#include "ldap/records.h"

namespace ldap {

std::vector<std::string> Entry::GetAttributeValues(std::string_view attribute) const {
  for (const auto& a : Attributes) {
    if (a && a->Name == attribute) return a->Values;
  }
  return {};
}

std::string Entry::GetAttributeValue(std::string_view attribute) const {
  for (const auto& a : Attributes) {
    // The first match settles it: without values it gives "", just like a missing attribute.
    if (a && a->Name == attribute) return a->Values.empty() ? std::string() : a->Values.front();
  }
  return {};
}

}  // namespace ldap
