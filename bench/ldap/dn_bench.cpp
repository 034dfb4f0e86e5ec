// Cost of comparing DNs as names: what a scope check pays per entry.
#include <benchmark/benchmark.h>

#include "ldap/dn.h"
#include "ldap/ldap.h"

namespace {

constexpr const char* entryDN = "cn=alice,ou=staff,dc=example,dc=com";

void BM_NormalizeDN(benchmark::State& state) {
  static const char* const dns[] = {entryDN, "CN=Alice Smith, OU=Staff+UID=x, DC=Example,DC=com"};
  const char* dn = dns[state.range(0)];
  state.SetLabel(dn);
  for (auto _ : state) benchmark::DoNotOptimize(ldap::NormalizeDN(dn));
}
// Both bounds are inclusive indexes into dns, so 0 and 1 cover its two strings; a string added
// there needs a higher upper bound here.
BENCHMARK(BM_NormalizeDN)->DenseRange(0, 1);

// The entry lies two levels below the base, so it is inside the subtree.
void BM_InScopeSubtree(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ldap::InScope(ldap::ScopeWholeSubtree, entryDN, "dc=example,dc=com"));
}
BENCHMARK(BM_InScopeSubtree);

}  // namespace

BENCHMARK_MAIN();
