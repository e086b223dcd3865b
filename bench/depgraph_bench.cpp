// The dependency graph's two costs that users feel: saving and loading the snapshot of a large
// graph (20,000 contexts, what a big tree builds up), which the periodic save and every start-up
// pay; and the full check of one compile context with 300 headers whose metadata is cached, the
// work a cache hit does before it can answer: one stat-validated hash lookup per input and the
// graph's verdict. The baseline of the check is hashing the same 301 files from their contents,
// what a cache without the metadata layer would do; the ratio is printed as a counter. The load
// also reports what the loaded graph holds in memory (the allocator's count of live bytes), with
// its paths interned and with every path given a text of its own, the form before interning.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <jemalloc/jemalloc.h>

#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/snapshot.hpp"
#include "kestrum-fscache/cache_system.hpp"
#include "kestrum-hash/hash_file.hpp"
#include "testing/temp_dir.hpp"

namespace {

using kestrum_testing::TempDir;

namespace fs = std::filesystem;
using kestrum_core::NormalizedPath;
using kestrum_depgraph::graph::ContextEntry;
using kestrum_depgraph::graph::ContextState;
using kestrum_depgraph::graph::CurrentHashes;
using kestrum_depgraph::graph::DepGraph;
using kestrum_depgraph::graph::MonoClock;
using kestrum_hash::ContentHash;

// 20,000 contexts over a tree of 4,000 headers, each with the lists a real compile carries.
void fill_graph(DepGraph& g, int contexts) {
  std::mt19937 rng(7);
  auto header = [&] {
    return NormalizedPath(
        fmt::format("/home/dev/project/src/module{}/include/header_{}.h", rng() % 200, rng() % 20));
  };
  for (int i = 0; i < contexts; ++i) {
    ContextEntry e;
    e.context.source_file =
        NormalizedPath(fmt::format("/home/dev/project/src/module{}/file_{}.cpp", i % 200, i));
    e.context.user = {"/home/dev/project/include", "/home/dev/project/third_party/include"};
    e.context.system = {"/opt/sdk/include"};
    e.context.defines = {"NDEBUG", "PROJECT_VERSION=3", "USE_FEATURE_X=1"};
    e.context.flags = {"-O2", "-fPIC", "-g", "-std=c++20"};
    e.context.unknown_flags = {"-Wall", "-Wextra", "-pthread"};
    for (int k = 0; k < 30; ++k) e.resolved_includes.push_back(header());
    e.last_file_hashes.emplace_back(e.context.source_file, kestrum_hash::hash_bytes("s"));
    for (const auto& p : e.resolved_includes)
      e.last_file_hashes.emplace_back(p, kestrum_hash::hash_bytes(p.path()));
    e.last_used = MonoClock::now();
    e.artifact_key = kestrum_hash::hash_bytes(std::to_string(i));
    e.state = ContextState::Updated;
    g.contexts().insert(kestrum_hash::hash_bytes(fmt::format("ctx{}", i)), std::move(e));
  }
}

void BM_SnapshotSave20k(benchmark::State& state) {
  TempDir dir{"kestrum-bench"};
  DepGraph g;
  fill_graph(g, 20'000);
  NormalizedPath file(dir.path() / "depgraph.bin");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = kestrum_depgraph::snapshot::save_to_file(g, file);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  // The floor in the same run: only writing the same bytes to a new file.
  std::string bytes;
  {
    std::ifstream in(file.path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  constexpr int kWrites = 5;
  const auto write_start = std::chrono::steady_clock::now();
  for (int r = 0; r < kWrites; ++r) {
    std::ofstream out(dir.path() / "copy.bin", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::chrono::duration<double, std::milli> write =
      std::chrono::steady_clock::now() - write_start;
  const double per_save = spent.count() / static_cast<double>(state.iterations());
  state.counters["contexts"] = 20'000;
  state.counters["file_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["write_only_ms"] = write.count() / kWrites;
  state.counters["x_of_write"] = per_save / (write.count() / kWrites);
}
BENCHMARK(BM_SnapshotSave20k)->Unit(benchmark::kMillisecond);

// The floor of a load: the file's bytes in one sized read.
std::string read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// Bytes the allocator has handed out and not taken back, by its own statistics.
double allocated_mib() {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  ::mallctl("epoch", &epoch, &size, &epoch, size);
  std::size_t allocated = 0;
  size = sizeof allocated;
  if (::mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0) return 0;
  return static_cast<double>(allocated) / (1 << 20);
}

// Gives every path of every context a text of its own, as paths were stored before interning
// (the bench graph has no file nodes), and lets the path table drop the shared texts.
void unshare_paths(DepGraph& g) {
  auto own = [](NormalizedPath& p) { p = NormalizedPath::from_string(std::string(p.path())); };
  g.contexts().for_each_mut([&](const ContentHash&, ContextEntry& e) {
    own(e.context.source_file);
    for (auto* list : {&e.context.iquote, &e.context.user, &e.context.system, &e.context.after,
                       &e.context.force_includes, &e.resolved_includes})
      for (auto& p : *list) own(p);
    for (auto& pair : e.last_file_hashes) own(pair.first);
  });
  g.paths().sweep();
}

void BM_SnapshotLoad20k(benchmark::State& state) {
  TempDir dir{"kestrum-bench"};
  NormalizedPath file(dir.path() / "depgraph.bin");
  {
    DepGraph g;
    fill_graph(g, 20'000);
    if (!kestrum_depgraph::snapshot::save_to_file(g, file)) state.SkipWithError("save failed");
  }
  // The floor is read once after every load, in turn with it, so that both see the page cache
  // and the machine in the same state.
  std::chrono::duration<double, std::milli> loads{0}, reads{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      auto g = kestrum_depgraph::snapshot::load_from_file(file);
      if (!g) state.SkipWithError(g.error().message().c_str());
      benchmark::DoNotOptimize(g);
    }
    const auto loaded = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_whole_file(file.path()));
    const std::chrono::duration<double, std::milli> load = loaded - start;
    loads += load;
    reads += std::chrono::steady_clock::now() - loaded;
    state.SetIterationTime(load.count() / 1000);
  }
  state.counters["contexts"] = 20'000;
  state.counters["read_only_ms"] = reads.count() / static_cast<double>(state.iterations());
  state.counters["x_of_read"] = loads.count() / reads.count();
  const double base = allocated_mib();
  auto g = kestrum_depgraph::snapshot::load_from_file(file);
  if (!g) return;
  const double interned = allocated_mib() - base;
  unshare_paths(**g);
  const double unshared = allocated_mib() - base;
  state.counters["graph_MiB"] = interned;
  state.counters["unshared_MiB"] = unshared;
  state.counters["x_less_memory"] = unshared / interned;
}
BENCHMARK(BM_SnapshotLoad20k)->UseManualTime()->Unit(benchmark::kMillisecond);

// A source with 300 real headers on disk, registered and updated in a graph, their hashes in
// the metadata cache and their paths tracked by the change journal.
struct CheckFixture {
  TempDir dir{"kestrum-bench"};
  std::vector<NormalizedPath> inputs; // the source first
  kestrum_fscache::CacheSystem cache;
  DepGraph graph;
  ContentHash key;

  CheckFixture() {
    auto write = [&](const std::string& name, const std::string& text) {
      fs::path p = dir.path() / name;
      std::ofstream(p) << text;
      inputs.emplace_back(p);
    };
    write("main.cpp", "int main() { return 0; }\n");
    for (int i = 0; i < 300; ++i)
      write(fmt::format("header_{}.h", i), std::string(4096, static_cast<char>('a' + i % 26)));
    kestrum_depgraph::context::CompileContext ctx;
    ctx.source_file = inputs.front();
    ctx.flags = {"-O2"};
    key = graph.register_context(ctx);
    cache.register_tracked(inputs);
    CurrentHashes hashes = lookup_all();
    graph.update_context(key, {std::vector(inputs.begin() + 1, inputs.end()), {}, false}, hashes);
    // The cache trusts a hash only of a file whose times lie in an earlier second than the
    // hashing; let the files age past that, then hash once more to verify them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    lookup_all();
  }

  CurrentHashes lookup_all() {
    CurrentHashes hashes;
    const auto since = cache.current_clock();
    for (const auto& p : inputs)
      if (auto r = cache.lookup_since(p, since)) hashes.emplace(p, r->hash);
    return hashes;
  }
};

void BM_FullCheck300CachedHeaders(benchmark::State& state) {
  CheckFixture f;
  std::uint64_t hits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto since = f.cache.current_clock();
    CurrentHashes hashes = f.lookup_all();
    auto verdict = f.graph.check(
        f.key, [&](const NormalizedPath& p) { return f.cache.changes.changed_since(p, since); },
        hashes);
    hits += verdict.kind == kestrum_depgraph::graph::CheckVerdict::Kind::Hit;
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  if (hits != static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("the check did not hit");
  // The baseline in the same run: every input hashed from its contents.
  constexpr int kBaseRounds = 20;
  const auto base_start = std::chrono::steady_clock::now();
  for (int r = 0; r < kBaseRounds; ++r)
    for (const auto& p : f.inputs) benchmark::DoNotOptimize(kestrum_hash::hash_file(p.path()));
  const std::chrono::duration<double, std::micro> base =
      std::chrono::steady_clock::now() - base_start;
  const double per_check = spent.count() / static_cast<double>(state.iterations());
  state.counters["inputs"] = static_cast<double>(f.inputs.size());
  state.counters["hash_all_us"] = base.count() / kBaseRounds;
  state.counters["x_faster"] = base.count() / kBaseRounds / per_check;
}
BENCHMARK(BM_FullCheck300CachedHeaders)->Unit(benchmark::kMicrosecond);

// Only the graph's part: the verdict over hashes the caller already holds.
void BM_GraphCheckOnly300(benchmark::State& state) {
  CheckFixture f;
  CurrentHashes hashes = f.lookup_all();
  for (auto _ : state) {
    const auto since = f.cache.current_clock();
    benchmark::DoNotOptimize(f.graph.check(
        f.key, [&](const NormalizedPath& p) { return f.cache.changes.changed_since(p, since); },
        hashes));
  }
}
BENCHMARK(BM_GraphCheckOnly300)->Unit(benchmark::kMicrosecond);

// The artifact key of 301 input pairs, the part of every verdict that grows with the headers:
// its bytes gathered in one buffer and hashed at once, against the same bytes fed to the hasher
// piece by piece (four small updates per input) measured in the same iterations.
void BM_ArtifactKey301(benchmark::State& state) {
  std::vector<kestrum_depgraph::graph::FilePair> pairs;
  for (int i = 0; i < 301; ++i)
    pairs.emplace_back(
        NormalizedPath(fmt::format("/home/dev/project/include/module_{}/header_{}.h", i % 17, i)),
        kestrum_hash::hash_bytes(std::to_string(i)));
  const ContentHash context_key = kestrum_hash::hash_bytes("context");
  using Clock = std::chrono::steady_clock;
  Clock::duration one{}, piecewise{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(kestrum_depgraph::graph::artifact_key(context_key, pairs));
    const auto t1 = Clock::now();
    // The same sort the key does, so only the feeding differs.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    kestrum_hash::StreamHasher h;
    h.update(kestrum_depgraph::graph::kArtifactKeyTag).nul().update(context_key).nul();
    for (const auto& [path, hash] : pairs) h.update(path.case_key()).nul().update(hash).nul();
    benchmark::DoNotOptimize(h.finalize());
    piecewise += Clock::now() - t1;
    one += t1 - t0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["one_buffer_us"] = std::chrono::duration<double, std::micro>(one).count() / n;
  state.counters["piecewise_us"] = std::chrono::duration<double, std::micro>(piecewise).count() / n;
  state.counters["x_faster"] =
      std::chrono::duration<double>(piecewise).count() / std::chrono::duration<double>(one).count();
}
BENCHMARK(BM_ArtifactKey301)->Unit(benchmark::kMicrosecond);

// The baseline: hashing the 301 inputs from their contents.
void BM_Baseline_HashAll300(benchmark::State& state) {
  CheckFixture f;
  for (auto _ : state)
    for (const auto& p : f.inputs) benchmark::DoNotOptimize(kestrum_hash::hash_file(p.path()));
}
BENCHMARK(BM_Baseline_HashAll300)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
