// Cost of the filter work a server does per search: decode the request's filter
// once, then evaluate it against each entry a backend returned. The names are
// kept from the tree-based code, so that runs before and after line up.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ber/element.h"
#include "ldap/filter/filter.h"
#include "ldap/filter/search_filter.h"

namespace {

// accountEntry satisfies both parts, so evaluation has to look at both conditions; an entry
// failing the first could end the AND early.
constexpr const char* accountFilter = "(&(objectClass=posixAccount)(uid=alice))";

// objectClass and uid, which accountFilter asks for, sit among other attributes, objectClass
// behind seven of them, so finding an attribute by name is part of what is measured.
ldap::Entry accountEntry() {
  ldap::Entry e;
  e.DN = "cn=alice,ou=staff,ou=users,dc=example,dc=org";
  auto add = [&](const char* name, std::vector<std::string> values) {
    e.Attributes.push_back(
        std::make_shared<ldap::EntryAttribute>(ldap::EntryAttribute{name, std::move(values)}));
  };
  add("cn", {"alice"});
  add("uid", {"alice"});
  add("givenName", {"Alice"});
  add("sn", {"Example"});
  add("ou", {"staff"});
  add("uidNumber", {"5001"});
  add("mail", {"alice@example.org"});
  add("objectClass", {"posixAccount", "shadowAccount"});
  add("loginShell", {"/bin/bash"});
  add("homeDirectory", {"/home/alice"});
  add("description", {"alice via ldap"});
  add("gecos", {"alice via ldap"});
  add("gidNumber", {"5501"});
  return e;
}

// Text to the filter a client encodes and a backend evaluates.
void BM_CompileFilter(benchmark::State& state) {
  for (auto _ : state) {
    auto compiled = ldap::ParseFilter(accountFilter);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_CompileFilter);

// The same as the tree CompileFilter still returns to its callers.
void BM_CompileFilterTree(benchmark::State& state) {
  for (auto _ : state) {
    auto compiled = ldap::CompileFilter(accountFilter);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_CompileFilterTree);

void BM_ServerApplyFilter(benchmark::State& state) {
  const ldap::Entry entry = accountEntry();
  auto compiled = ldap::ParseFilter(accountFilter);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ldap::EvaluateFilter(compiled->Root(), entry));
  }
}
BENCHMARK(BM_ServerApplyFilter);

// The kinds that fold values on each call: substrings and ordering.
void BM_ApplyOtherKinds(benchmark::State& state) {
  static const char* const filters[] = {"(uid=al*c*)", "(uidNumber>=1000)", "(mail<=b)", "(cn~=ALICE)"};
  const char* filter = filters[state.range(0)];
  state.SetLabel(filter);
  const ldap::Entry entry = accountEntry();
  auto compiled = ldap::ParseFilter(filter);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ldap::EvaluateFilter(compiled->Root(), entry));
  }
}
BENCHMARK(BM_ApplyOtherKinds)->DenseRange(0, 3);

void BM_CompileAndApply(benchmark::State& state) {
  const ldap::Entry entry = accountEntry();
  for (auto _ : state) {
    auto compiled = ldap::ParseFilter(accountFilter);
    benchmark::DoNotOptimize(ldap::EvaluateFilter(compiled->Root(), entry));
  }
}
BENCHMARK(BM_CompileAndApply);

// The string form of a compiled filter read back.
void BM_DecompileAndRecompile(benchmark::State& state) {
  auto compiled = ldap::ParseFilter(accountFilter);
  for (auto _ : state) {
    auto again = ldap::ParseFilter(ldap::PrintFilter(*compiled));
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_DecompileAndRecompile);

// A received filter element to the compiled filter, the text form made as well
// (the server keeps it): through the text (a filter that does not read back),
// or straight from the element (every other one).
const char* const receivedFilters[] = {
    accountFilter, "(&(objectClass=posixAccount)(|(uid=al*ce)(cn=*lice*))(!(uidNumber<=100)))"};

// The octets a client sends for receivedFilters[state.range(0)], which labels the run.
std::string receivedOctets(benchmark::State& state) {
  state.SetLabel(receivedFilters[state.range(0)]);
  return (*ldap::CompileFilter(receivedFilters[state.range(0)]))->Bytes();
}

void BM_ReceivedViaText(benchmark::State& state) {
  const std::string octets = receivedOctets(state);
  const ber::Element element = *ber::ReadElement(octets);
  for (auto _ : state) {
    auto text = ldap::DecompileFilter(element);
    auto compiled = ldap::ParseFilter(*text);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_ReceivedViaText)->DenseRange(0, 1);

void BM_ReceivedOnePass(benchmark::State& state) {
  const std::string octets = receivedOctets(state);
  const ber::Element element = *ber::ReadElement(octets);
  for (auto _ : state) {
    auto compiled = ldap::DecodeFilter(element);
    auto text = ldap::PrintFilter(*compiled);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_ReceivedOnePass)->DenseRange(0, 1);

// The compiled filter in a request a proxy sends upstream.
void BM_EncodeFilter(benchmark::State& state) {
  const std::string octets = receivedOctets(state);
  const auto compiled = ldap::DecodeFilter(*ber::ReadElement(octets));
  for (auto _ : state) {
    std::string out;
    ldap::AppendFilterOctets(out, compiled->Root());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeFilter)->DenseRange(0, 1);

void BM_GetFilterType(benchmark::State& state) {
  for (auto _ : state) {
    // Takes the filter as text, so any parsing it needs is included in each turn.
    benchmark::DoNotOptimize(ldap::GetFilterType(accountFilter));
  }
}
BENCHMARK(BM_GetFilterType);

}  // namespace

BENCHMARK_MAIN();
