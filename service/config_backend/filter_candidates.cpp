/*
 * Walks a filter tree recursively, either to collect the equality tests that each match must pass
 * or to find whether some attribute is tested. The collecting walk carries a flag, true at the
 * root, that And passes on and Or and Not clear; an extensible match anywhere ends it with false.
 */
#include "service/config_backend/filter_candidates.h"

#include <algorithm>

#include "ldap/casefold.h"

namespace veyrun {

namespace {

bool walk(const ldap::filter::Node& node, bool required, std::vector<EqualityTest>& out) {
  using namespace ldap::filter;
  if (const auto* f = std::get_if<And>(&node)) {
    for (const auto& operand : f->Operands)
      if (!walk(operand, required, out)) return false;
    return true;
  }
  if (const auto* f = std::get_if<Or>(&node)) {
    // No test below here is collected, as a match may satisfy another operand, but the operands
    // are still walked to find an extensible match. (&(uid=Ann)(|(cn=a)(cn=b))) gives just uid =
    // ann.
    for (const auto& operand : f->Operands)
      if (!walk(operand, false, out)) return false;
    return true;
  }
  if (const auto* f = std::get_if<Not>(&node)) return walk(f->Operand(), false, out);
  const Equality* equality = std::get_if<Equality>(&node);
  const Approx* approx = std::get_if<Approx>(&node);
  if (required && (equality || approx)) {
    out.push_back({ldap::ToLower(equality ? equality->Attribute : approx->Attribute),
                   ldap::ToLower(equality ? equality->Value : approx->Value)});
  }
  // Only an extensible match fails with an error, and for every entry.
  return !std::holds_alternative<Extensible>(node);
}

bool tests(const ldap::filter::Node& node, bool (*named)(std::string_view)) {
  using namespace ldap::filter;
  auto anyOf = [&](const std::vector<Node>& operands) {
    return std::any_of(operands.begin(), operands.end(), [&](const Node& n) { return tests(n, named); });
  };
  if (const auto* f = std::get_if<And>(&node)) return anyOf(f->Operands);
  if (const auto* f = std::get_if<Or>(&node)) return anyOf(f->Operands);
  if (const auto* f = std::get_if<Not>(&node)) return tests(f->Operand(), named);
  return std::visit(
      [&](const auto& item) {
        // An element type without an Attribute member counts as testing none.
        if constexpr (requires { item.Attribute; }) return named(item.Attribute);
        return false;
      },
      node);
}

}  // namespace

bool TestsAttribute(const ldap::SearchFilter& filter, bool (*named)(std::string_view)) {
  return tests(filter.Root(), named);
}

std::optional<std::vector<EqualityTest>> RequiredEqualities(const ldap::SearchFilter& filter) {
  std::vector<EqualityTest> out;
  // Tests gathered before the failure are dropped. An empty list is a different answer: the filter
  // can be evaluated but requires no equality.
  if (!walk(filter.Root(), true, out)) return std::nullopt;
  return out;
}

}  // namespace veyrun
