// The long run of the B-tree's ordered-map model test: more seeds and many more operations per
// seed than `make test` can afford, at both page sizes. A mismatch prints the seed and the last
// operations and fails the run; the counter gives the operations checked per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "testing/vora/btree_model.hpp"

namespace {

using vora::tree_store::testing::ModelRun;

void BM_ModelSoak(benchmark::State& state) {
  const auto page_size = static_cast<std::uint32_t>(state.range(0));
  constexpr int kOps = 20000;
  std::uint64_t seed = 1000;
  for (auto _ : state) {
    ModelRun run(page_size, seed++);
    if (!run.run(kOps)) {
      std::fprintf(stderr, "%s\n", run.failure().c_str());
      std::abort();
    }
  }
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(kOps) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelSoak)
    ->Arg(512)
    ->Arg(4096)
    ->ArgName("page")
    ->Unit(benchmark::kSecond)
    ->Iterations(4);

} // namespace

BENCHMARK_MAIN();
