// Cost of counting one request, from one thread and from several at once: by key
// (a lookup under the map's lock) and through a Counter resolved once; and what
// timing one operation into a latency histogram adds to it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "stats/histogram.h"
#include "stats/stats.h"

namespace {

veyrun::stats::Registry& registry() {
  static veyrun::stats::Registry reg;
  return reg;
}

// Several keys, as the frontend map holds, so a lookup is not a single compare.
std::shared_ptr<veyrun::stats::Map> frontendMap() {
  static const std::shared_ptr<veyrun::stats::Map> map = [] {
    auto m = registry().NewMap("frontend");
    for (const char* key : {"bind_reqs", "bind_successes", "closes", "compare_reqs", "compare_successes",
                            "search_reqs", "search_successes"})
      m->Add(key, 0);
    return m;
  }();
  return map;
}

void BM_AddByKey(benchmark::State& state) {
  auto map = frontendMap();
  for (auto _ : state) map->Add("search_reqs", 1);
}
BENCHMARK(BM_AddByKey)->Threads(1)->Threads(8)->UseRealTime();

void BM_AddThroughCounter(benchmark::State& state) {
  const veyrun::stats::Counter counter = frontendMap()->CounterFor("search_reqs");
  for (auto _ : state) counter.Add(1);
}
BENCHMARK(BM_AddThroughCounter)->Threads(1)->Threads(8)->UseRealTime();

// What a search pays for its latency: the clock read at its end (its start is
// read for its time limit anyway) and the observation, here of a start 100 µs
// back, as long as a search of the config backend takes under load.
void BM_ObserveLatency(benchmark::State& state) {
  static const veyrun::stats::Histogram histogram(veyrun::stats::LatencyBounds());
  const auto started = std::chrono::steady_clock::now() - std::chrono::microseconds(100);
  for (auto _ : state) histogram.Observe(std::chrono::steady_clock::now() - started);
}
BENCHMARK(BM_ObserveLatency)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
