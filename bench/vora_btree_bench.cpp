// The B-tree's costs that a user feels, through the tree handles: inserting 100,000
// artifact-like entries (64 hex digit keys, 75-byte values, random order) with one durable
// commit, and scanning them all in key order. Each line also runs std::map and LMDB on the same
// keys in the same run and prints the ratios (x_map, x_lmdb: our time over theirs). Files live in
// a temporary folder removed at exit.
#include <benchmark/benchmark.h>

#include "vora_bench_data.hpp"

namespace {

using namespace vora_bench;

void BM_Insert100kOneDurableCommit(benchmark::State& state) {
  entries();
  double ours = 0, map = 0, lmdb = 0;
  int round = 0;
  for (auto _ : state) {
    const auto path = temp_dir().path / fmt::format("insert-{}.vora", round);
    auto start = Clock::now();
    {
      auto mem = open_db(path);
      benchmark::DoNotOptimize(vora_insert_all(mem));
      ours += seconds_since(start);
      state.PauseTiming();
    }
    fs::remove(path);
    start = Clock::now();
    benchmark::DoNotOptimize(map_insert_all());
    map += seconds_since(start);
    {
      const auto dir = temp_dir().path / fmt::format("lmdb-insert-{}", round++);
      Lmdb peer(dir);
      start = Clock::now();
      peer.insert_all();
      lmdb += seconds_since(start);
      fs::remove_all(dir);
    }
    state.ResumeTiming();
  }
  state.counters["x_map"] = ours / map;
  state.counters["x_lmdb"] = ours / lmdb;
}
BENCHMARK(BM_Insert100kOneDurableCommit)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScanAll100k(benchmark::State& state) {
  const auto path = temp_dir().path / "scan.vora";
  auto mem = open_db(path);
  vora_insert_all(mem);
  const auto tree = committed_tree(mem);
  const auto model = map_insert_all();
  Lmdb peer(temp_dir().path / "lmdb-scan");
  peer.insert_all();
  double ours = 0, map = 0, lmdb = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto it = tree.range(KeyRange::all());
    if (!it) std::abort();
    std::size_t sum = 0, n = 0;
    while (true) {
      auto e = it->next();
      if (!e) std::abort();
      if (!*e) break;
      sum += (*e)->key().size() + (*e)->value()[0];
      ++n;
    }
    if (n != kEntries) std::abort();
    benchmark::DoNotOptimize(sum);
    ours += seconds_since(start);
    state.PauseTiming();
    start = Clock::now();
    std::size_t msum = 0;
    for (const auto& [k, v] : model) msum += k.size() + static_cast<unsigned char>(v[0]);
    benchmark::DoNotOptimize(msum);
    map += seconds_since(start);
    start = Clock::now();
    if (peer.scan() != sum) std::abort();
    lmdb += seconds_since(start);
    state.ResumeTiming();
  }
  state.counters["x_map"] = ours / map;
  state.counters["x_lmdb"] = ours / lmdb;
}
BENCHMARK(BM_ScanAll100k)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
