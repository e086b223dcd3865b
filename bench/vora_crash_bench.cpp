// The long run of the randomized power-loss lives of a database file that `make test` runs a
// few of: VORA_CRASH_LIVES lives (1,000 by default) per page size and region size, reported with
// how often the power went, also inside a repair. A broken check stops `make bench` with the
// life's description.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "testing/vora/crash_life.hpp"

namespace {

using namespace vora::tree_store::page_store;

int lives() {
  const char* env = std::getenv("VORA_CRASH_LIVES");
  return env ? std::atoi(env) : 1000;
}

void crash_lives(benchmark::State& state) {
  const auto& config = kCrashLifeConfigs[state.range(0)];
  state.SetLabel(config.name);
  CrashLifeStats total;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    for (int seed = 0; seed < lives(); ++seed) {
      CrashLife life(config, static_cast<std::uint64_t>(seed));
      if (const auto lived = life.run(8); !lived) {
        std::fprintf(stderr, "crash life failed: %s\n", lived.error().c_str());
        std::exit(1);
      }
      total.sessions += life.stats().sessions;
      total.commits += life.stats().commits;
      total.power_losses += life.stats().power_losses;
      total.repairs += life.stats().repairs;
      total.losses_in_repair += life.stats().losses_in_repair;
      ++runs;
    }
  }
  state.counters["lives"] = static_cast<double>(runs);
  state.counters["sessions"] = static_cast<double>(total.sessions);
  state.counters["commits"] = static_cast<double>(total.commits);
  state.counters["power_losses"] = static_cast<double>(total.power_losses);
  state.counters["repairs"] = static_cast<double>(total.repairs);
  state.counters["losses_in_repair"] = static_cast<double>(total.losses_in_repair);
  state.counters["lives_per_s"] =
      benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
}

BENCHMARK(crash_lives)
    ->DenseRange(0, std::size(kCrashLifeConfigs) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
