// What a reload costs every operation: taking the backend's current snapshot,
// beside copying a plain shared pointer (its reference count alone), from
// several threads at once.
#include <memory>

#include <benchmark/benchmark.h>

#include "service/config_backend/reloadable_backend.h"
#include "service/statistics/service_maps.h"

namespace {

veyrun::reloadableConfigBackend& backend() {
  static veyrun::reloadableConfigBackend* b = [] {
    veyrun::InitStats();
    veyrun::config cfg;
    cfg.Backend.BaseDN = "dc=example,dc=com";
    return new veyrun::reloadableConfigBackend(cfg);
  }();
  return *b;
}

void BM_SnapshotAcquire(benchmark::State& state) {
  veyrun::reloadableConfigBackend& b = backend();
  for (auto _ : state) {
    auto snapshot = b.Current();
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SnapshotAcquire)->Threads(1)->Threads(4)->Threads(8);

void BM_SharedPtrCopy(benchmark::State& state) {
  static const auto shared = std::make_shared<const veyrun::config>();
  for (auto _ : state) {
    auto copy = shared;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SharedPtrCopy)->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
