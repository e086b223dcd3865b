// What a file-hash request costs when the metadata cache already knows the file: a `lookup` hit
// (map read, stat, map write) and a `lookup_since` hit (clock check, map read, stat), each shown
// next to a bare stat of the same file; the counter `x_bare_stat` is the hit's time over the
// stat's, measured in the same run. Then the fingerprint scans of a 10,000-file tree generated at
// start in a temporary directory (100 directories in two levels, 100 files each).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kestrum-fingerprint/scan.hpp"
#include "kestrum-fscache/cache_system.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path g_dir;
std::string g_file;
double g_bare_stat_ns = 0;

double bare_stat_ns() {
  constexpr int kCalls = 200'000;
  struct stat st;
  const auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    ::stat(g_file.c_str(), &st);
    benchmark::DoNotOptimize(st);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls;
}

void report_ratio(benchmark::State& state, Clock::duration spent) {
  const double per = std::chrono::duration<double, std::nano>(spent).count() /
                     static_cast<double>(state.iterations());
  state.counters["x_bare_stat"] = per / g_bare_stat_ns;
}

void BM_BareStat(benchmark::State& state) {
  struct stat st;
  for (auto _ : state) {
    ::stat(g_file.c_str(), &st);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_BareStat);

void BM_MetadataLookupHit(benchmark::State& state) {
  kestrum_fscache::MetadataCache cache;
  if (!cache.lookup(g_file)) state.SkipWithError("lookup failed");
  const auto t0 = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(cache.lookup(g_file));
  report_ratio(state, Clock::now() - t0);
}
BENCHMARK(BM_MetadataLookupHit);

void BM_LookupSinceHit(benchmark::State& state) {
  kestrum_fscache::CacheSystem cs;
  const kestrum_core::NormalizedPath path(g_file);
  cs.register_tracked(std::span(&path, 1));
  auto first = cs.lookup_since(path, cs.current_clock());
  if (!first) state.SkipWithError("lookup failed");
  const auto since = first ? first->clock : 0;
  const auto t0 = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(cs.lookup_since(path, since));
  report_ratio(state, Clock::now() - t0);
}
BENCHMARK(BM_LookupSinceHit);

void BM_ScanByExtension10k(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) n = kestrum_fingerprint::walk_files(g_dir / "tree", {"c"}, {})->size();
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_ScanByExtension10k)->Unit(benchmark::kMillisecond);

void BM_ScanByGlob10k(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state)
    n = kestrum_fingerprint::walk_files_glob(g_dir / "tree", {"**/*.c"}, {"**/skip/**"})->size();
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_ScanByGlob10k)->Unit(benchmark::kMillisecond);

void make_fixture() {
  g_file = (g_dir / "header.h").string();
  std::ofstream(g_file) << std::string(4096, 'x');
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      const fs::path d = g_dir / "tree" / ("d" + std::to_string(a)) / ("e" + std::to_string(b));
      fs::create_directories(d);
      for (int f = 0; f < 100; ++f) std::ofstream(d / ("f" + std::to_string(f) + ".c")) << f;
    }
  }
  // The cache trusts a hash only once the file's times lie in an earlier second than the
  // hashing; wait for that so the hits below are real hits.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const kestrum_testing::TempDir dir("kestrum-bench");
  g_dir = dir.path();
  make_fixture();
  g_bare_stat_ns = bare_stat_ns();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
