// DNs from a peer (bind DNs, search bases, compare targets): normalizing never
// crashes, its result is its own normal form, and the allocation-free path for
// plain DNs agrees with the full parser (a leading blank forces the latter).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ldap/dn.h"
#include "ldap/ldap.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the entry, the rest the base.
  const size_t newline = input.find('\n');
  const std::string_view entry = input.substr(0, newline);
  const std::string_view base = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const auto normal = ldap::NormalizeDN(entry);
  const std::string padded = " " + std::string(entry);
  check(ldap::NormalizeDN(padded) == normal);
  const auto rdns = ldap::SplitDN(entry);
  check(rdns.has_value() == normal.has_value());
  if (normal) {
    check(ldap::NormalizeDN(*normal) == normal);
    std::string joined;
    for (const auto& rdn : *rdns) joined += (joined.empty() ? "" : ",") + rdn;
    check(joined == *normal);
    check(ldap::InScope(ldap::ScopeWholeSubtree, entry, entry));
    check(ldap::InScope(ldap::ScopeBaseObject, entry, *normal));
  }
  for (int scope : {ldap::ScopeBaseObject, ldap::ScopeSingleLevel, ldap::ScopeWholeSubtree}) {
    const bool inScope = ldap::InScope(scope, entry, base);
    check(ldap::InScope(scope, padded, base) == inScope);
    check(ldap::InScope(scope, entry, " " + std::string(base)) == inScope);
  }
  return 0;
}
