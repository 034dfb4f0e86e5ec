// The config backend's own share of a bind and of an equality search, without
// the network and the server: the rest of the cost of a request is the
// server's and the kernel's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ldap/filter/filter.h"
#include "service/config_backend/config_handler.h"
#include "service/statistics/service_maps.h"
#include "stats/stats.h"
#include "tests/support/password_digest.h"

namespace {

// Every user has the primary group 19999 and one of the 100 numbered groups, so those groups fill
// evenly. User 250, for example, gets number 10250, group 20050 and the digest of "pass250".
veyrun::config makeConfig(int users) {
  veyrun::config cfg;
  cfg.Backend.BaseDN = "dc=example,dc=com";
  cfg.Groups.push_back({"users", 19999});
  for (int g = 0; g < 100; ++g) cfg.Groups.push_back({fmt::format("group{}", g), 20000 + g});
  for (int i = 0; i < users; ++i)
    cfg.Users.push_back({fmt::format("user{}", i), {20000 + i % 100}, testsupport::PassSHA256Of(fmt::format("pass{}", i)), 19999, {},
                         10000 + i});
  return cfg;
}

// The request carries its filter as text only, and that text is formatted inside the loop, so the
// formatting is part of the measured time.
void BM_Search(benchmark::State& state) {
  veyrun::InitStats();
  const int users = static_cast<int>(state.range(0));
  const veyrun::config cfg = makeConfig(users);
  veyrun::configHandler handler(cfg);
  ldap::SearchRequest req;
  req.BaseDN = "dc=example,dc=com";
  req.Scope = 2;
  int n = 0;
  for (auto _ : state) {
    req.Filter = fmt::format("(&(objectClass=posixAccount)(uid=user{}))", n);
    // 7919 shares no factor with 100 or 10000, so every user is searched once before any repeats,
    // in jumps instead of in order: with 100 users n goes 0, 19, 38, 57.
    n = (n + 7919) % users;
    auto out = handler.search("cn=user1,ou=users,dc=example,dc=com", req, "127.0.0.1:1");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Search)->Arg(100)->Arg(10000);

// As the server calls it: the filter arrives compiled.
void BM_SearchCompiled(benchmark::State& state) {
  veyrun::InitStats();
  const int users = static_cast<int>(state.range(0));
  const veyrun::config cfg = makeConfig(users);
  veyrun::configHandler handler(cfg);
  std::vector<ldap::SearchRequest> reqs(64);
  for (size_t i = 0; i < reqs.size(); ++i) {
    reqs[i].BaseDN = "dc=example,dc=com";
    reqs[i].Scope = 2;
    reqs[i].Filter = fmt::format("(&(objectClass=posixAccount)(uid=user{}))", (i * 7919) % users);
    reqs[i].CompiledFilter = std::make_shared<const ldap::SearchFilter>(*ldap::ParseFilter(reqs[i].Filter));
  }
  size_t n = 0;
  for (auto _ : state) {
    auto out = handler.search("cn=user1,ou=users,dc=example,dc=com", reqs[n], "127.0.0.1:1");
    n = (n + 1) % reqs.size();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SearchCompiled)->Arg(100)->Arg(10000)->Arg(100000);

// The name and the password are made from the same n, so each bind offers the password whose
// digest makeConfig stored for that user. Formatting both strings is timed too.
void BM_Bind(benchmark::State& state) {
  veyrun::InitStats();
  const int users = static_cast<int>(state.range(0));
  const veyrun::config cfg = makeConfig(users);
  veyrun::configHandler handler(cfg);
  int n = 0;
  for (auto _ : state) {
    auto out = handler.bind(fmt::format("cn=user{},ou=users,dc=example,dc=com", n), fmt::format("pass{}", n),
                            "127.0.0.1:1");
    n = (n + 7919) % users;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Bind)->Arg(100)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
