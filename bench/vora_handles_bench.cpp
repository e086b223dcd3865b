// The tree handles' read side on 100,000 artifact-like entries: point lookups through
// `Btree::get` next to std::map::find and LMDB's mdb_get on the same keys (x_map, x_lmdb), and a
// whole-tree checksum verification and the repair's page walk next to XXH3-128 over the same
// page bytes already in memory, the floor of any verification (x_xxh3). Every ratio is our time
// over theirs, measured in the same run.
#include <benchmark/benchmark.h>

#include "vora/tree_store/page_store/repair_trees.hpp"
#include "vora_bench_data.hpp"

namespace {

using namespace vora_bench;

struct Loaded {
  std::shared_ptr<TransactionalMemory> mem = open_db(temp_dir().path / "handles.vora");
  std::map<std::string, std::string> model = map_insert_all();
  Lmdb peer{temp_dir().path / "lmdb-handles"};
  Loaded() {
    vora_insert_all(mem);
    peer.insert_all();
  }
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

void BM_PointLookup100k(benchmark::State& state) {
  auto& db = loaded();
  const auto tree = committed_tree(db.mem);
  const auto& keys = entries().keys;
  double ours = 0, map = 0, lmdb = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::size_t sum = 0;
    for (const auto& k : keys) {
      const auto v = tree.get(bytes(k));
      if (!v || !*v) std::abort();
      sum += (**v).value()[0];
    }
    ours += seconds_since(start);
    state.PauseTiming();
    start = Clock::now();
    std::size_t msum = 0;
    for (const auto& k : keys) msum += static_cast<unsigned char>(db.model.find(k)->second[0]);
    map += seconds_since(start);
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(db.peer.env, nullptr, MDB_RDONLY, &txn) != 0) std::abort();
    start = Clock::now();
    std::size_t lsum = 0;
    for (const auto& k : keys) {
      MDB_val key{k.size(), const_cast<char*>(k.data())}, value;
      if (mdb_get(txn, db.peer.dbi, &key, &value) != 0) std::abort();
      lsum += static_cast<const unsigned char*>(value.mv_data)[0];
    }
    lmdb += seconds_since(start);
    mdb_txn_abort(txn);
    if (sum != msum || sum != lsum) std::abort();
    state.ResumeTiming();
  }
  state.counters["x_map"] = ours / map;
  state.counters["x_lmdb"] = ours / lmdb;
}
BENCHMARK(BM_PointLookup100k)->Unit(benchmark::kMillisecond)->Iterations(10);

// The bytes of every page of the tree, back to back: what any verification must at least hash.
std::vector<std::uint8_t> all_page_bytes(TransactionalMemory& mem) {
  std::vector<std::uint8_t> out;
  const auto walked =
      for_each_table_page({mem.get_data_root(), std::nullopt, std::nullopt}, mem,
                          [&](PageNumber p) -> std::expected<void, vora::StorageError> {
                            const auto page = mem.get_page(p);
                            if (!page) return std::unexpected(page.error());
                            out.insert(out.end(), page->memory().begin(), page->memory().end());
                            return {};
                          });
  if (!walked) std::abort();
  return out;
}

template <class Run> void against_hash_floor(benchmark::State& state, Run run) {
  auto& db = loaded();
  const auto floor_bytes = all_page_bytes(*db.mem);
  double ours = 0, floor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    run(*db.mem);
    ours += seconds_since(start);
    state.PauseTiming();
    start = Clock::now();
    benchmark::DoNotOptimize(page_store::xxh3_128(floor_bytes));
    floor += seconds_since(start);
    state.ResumeTiming();
  }
  state.counters["x_xxh3"] = ours / floor;
  state.counters["MB"] = static_cast<double>(floor_bytes.size()) / 1e6;
}

void BM_VerifyTree100k(benchmark::State& state) {
  against_hash_floor(state, [](TransactionalMemory& mem) {
    const auto ok = RawTree{mem.get_data_root(), text_tree().desc, mem}.verify_checksum();
    if (!ok || !*ok) std::abort();
  });
}
BENCHMARK(BM_VerifyTree100k)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RepairWalk100k(benchmark::State& state) {
  against_hash_floor(state, [](TransactionalMemory& mem) {
    const auto& d = text_tree().desc;
    page_store::TreeReachablePages walker({d, std::nullopt}, {d, std::nullopt}, {d, std::nullopt});
    std::size_t pages = 0;
    const auto walked = walker.for_each_page(mem, [&](PageNumber) {
      ++pages;
      return std::expected<void, vora::StorageError>{};
    });
    if (!walked || pages == 0) std::abort();
  });
}
BENCHMARK(BM_RepairWalk100k)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
