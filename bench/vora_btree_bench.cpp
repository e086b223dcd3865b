// The B-tree's costs that a user feels: inserting 100,000 artifact-like entries (64 hex digit
// keys, 75-byte values, random order) with one durable commit, and scanning them all in key
// order. Each line also runs std::map and LMDB on the same keys in the same run and prints the
// ratios (x_map, x_lmdb: our time over theirs). Files live in a temporary folder removed at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>
#include <lmdb.h>

#include "testing/temp_dir.hpp"
#include "vora/tree_store/btree_iters.hpp"
#include "vora/tree_store/btree_mutator.hpp"
#include "vora/tree_store/page_store/file_backend/unix.hpp"

namespace {

using kestrum_testing::TempDir;

using namespace vora::tree_store;
using page_store::CommitProtocol;
using page_store::SyncMode;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 100000;

TempDir& temp_dir() {
  static TempDir dir{"vora-btree-bench"};
  return dir;
}

struct Entries {
  std::vector<std::string> keys, values;
};

const Entries& entries() {
  static const Entries e = [] {
    Entries out;
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kEntries; ++i) {
      out.keys.push_back(fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng()));
      out.values.push_back(std::string(75, static_cast<char>('a' + i % 26)));
    }
    return out;
  }();
  return e;
}

ByteSpan bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const TreeDescriptor& text_tree() {
  static const TreeDescriptor d = TreeDescriptor::of<vora::StrKey, vora::Bytes>();
  return d;
}

std::shared_ptr<TransactionalMemory> open_db(const fs::path& path) {
  auto backend = page_store::file_backend::FileBackend::open(path.string());
  if (!backend) std::abort();
  auto mem = TransactionalMemory::open(
      std::make_unique<page_store::file_backend::FileBackend>(std::move(*backend)), {});
  if (!mem || !(*mem)->mark_recovery_required()) std::abort();
  return *mem;
}

// Inserts every entry in one write transaction and commits it durably; returns the root.
std::optional<TreeRoot> vora_insert_all(TransactionalMemory& mem) {
  std::optional<TreeRoot> root;
  std::vector<PageNumber> freed;
  AllocatedPages allocated;
  auto guards = std::make_shared<WritableGuards>();
  const auto& e = entries();
  for (std::size_t i = 0; i < kEntries; ++i) {
    TreeMutator m(root, mem, freed, allocated, ModifyUncommitted::Yes, text_tree(), guards);
    auto r = m.insert(bytes(e.keys[i]), bytes(e.values[i]));
    if (!r) std::abort();
  }
  if (!mem.commit({root, {}, {}}, 1, SyncMode::Full, CommitProtocol::OnePhase)) std::abort();
  return root;
}

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const fs::path& dir) {
    fs::create_directories(dir);
    if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, std::size_t{1} << 30) != 0 ||
        mdb_env_open(env, dir.c_str(), 0, 0600) != 0)
      std::abort();
  }
  ~Lmdb() { mdb_env_close(env); }
  void insert_all() {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0)
      std::abort();
    const auto& e = entries();
    for (std::size_t i = 0; i < kEntries; ++i) {
      MDB_val k{e.keys[i].size(), const_cast<char*>(e.keys[i].data())};
      MDB_val v{e.values[i].size(), const_cast<char*>(e.values[i].data())};
      if (mdb_put(txn, dbi, &k, &v, 0) != 0) std::abort();
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
  std::size_t scan() {
    MDB_txn* txn = nullptr;
    MDB_cursor* cursor = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0 ||
        mdb_cursor_open(txn, dbi, &cursor) != 0)
      std::abort();
    std::size_t sum = 0;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
      sum += k.mv_size + static_cast<const unsigned char*>(v.mv_data)[0];
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return sum;
  }
};

std::map<std::string, std::string> map_insert_all() {
  std::map<std::string, std::string> m;
  const auto& e = entries();
  for (std::size_t i = 0; i < kEntries; ++i) m.insert_or_assign(e.keys[i], e.values[i]);
  return m;
}

void BM_Insert100kOneDurableCommit(benchmark::State& state) {
  entries();
  double ours = 0, map = 0, lmdb = 0;
  int round = 0;
  for (auto _ : state) {
    const auto path = temp_dir().path() / fmt::format("insert-{}.vora", round);
    auto start = Clock::now();
    {
      auto mem = open_db(path);
      benchmark::DoNotOptimize(vora_insert_all(*mem));
      ours += seconds_since(start);
      state.PauseTiming();
    }
    fs::remove(path);
    start = Clock::now();
    benchmark::DoNotOptimize(map_insert_all());
    map += seconds_since(start);
    {
      const auto dir = temp_dir().path() / fmt::format("lmdb-insert-{}", round++);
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
  const auto path = temp_dir().path() / "scan.vora";
  auto mem = open_db(path);
  const auto root = vora_insert_all(*mem);
  const auto model = map_insert_all();
  Lmdb peer(temp_dir().path() / "lmdb-scan");
  peer.insert_all();
  double ours = 0, map = 0, lmdb = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto it = BtreeRangeIter::make(KeyRange::all(), root->root_page, mem, text_tree());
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
