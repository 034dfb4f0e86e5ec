// What start-up spends on the configuration, per part, for the users of
// bench/load/run.sh: reading the TOML text, and building the config backend's
// entries and indexes from it (a reload does both again).
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "service/config/config_load.h"
#include "service/config_backend/config_handler.h"
#include "service/statistics/service_maps.h"
#include "tests/support/password_digest.h"

namespace {

// The configuration bench/load/run.sh writes: users in group "users" and one of 100 more.
std::string configText(int users) {
  std::string text = "[Backend]\nBaseDN = \"dc=example,dc=com\"\n[[Groups]]\nName = \"users\"\nUnixID = 19999\n";
  for (int g = 0; g < 100; ++g) text += fmt::format("[[Groups]]\nName = \"group{}\"\nUnixID = {}\n", g, 20000 + g);
  for (int i = 0; i < users; ++i)
    text += fmt::format(
        "[[Users]]\nName = \"user{}\"\nUnixID = {}\nPrimaryGroup = 19999\nOtherGroups = [{}]\nPassSHA256 = \"{}\"\n", i,
        10000 + i, 20000 + i % 100, testsupport::PassSHA256Of(fmt::format("pass{}", i)));
  return text;
}

veyrun::config decoded(const std::string& text) {
  veyrun::config cfg;
  if (auto st = veyrun::DecodeConfig(text, cfg, "bench.toml"); !st) throw std::runtime_error(st.error());
  return cfg;
}

void BM_DecodeConfig(benchmark::State& state) {
  const std::string text = configText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto cfg = std::make_unique<veyrun::config>(decoded(text));
    benchmark::DoNotOptimize(cfg);
    state.PauseTiming();
    cfg.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DecodeConfig)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BuildHandler(benchmark::State& state) {
  veyrun::InitStats();
  const veyrun::config cfg = decoded(configText(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto handler = std::make_unique<veyrun::configHandler>(cfg);
    benchmark::DoNotOptimize(handler);
    state.PauseTiming();  // start-up never frees it; a reload frees it off the serving threads
    handler.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildHandler)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
