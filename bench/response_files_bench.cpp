// The response-file expansion a compile request pays before anything else: a build tool's
// response file of 300 arguments that names two more files. A cache hit re-validates the three
// files through the metadata cache (a stat each); a fresh expansion reads, hashes and tokenises
// them. Both run in the same binary; the hit reports its speed-up over the fresh expansion
// measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kestrum-daemon/toolchain/response_files.hpp"
#include "testing/temp_dir.hpp"

namespace {

using kestrum_daemon::toolchain::expand_args_cached;
using kestrum_daemon::toolchain::ResponseFileCache;
using kestrum_daemon::toolchain::Syntax;

struct Tree {
  kestrum_testing::TempDir dir{"kestrum-bench"};
  std::vector<std::string> args{"-c", "@target.rsp", "src/x.cpp", "-o", "obj/x.o"};

  Tree() {
    std::string top;
    for (int i = 0; i < 150; ++i)
      top += "-I/work/project/src/module" + std::to_string(i) + "/include ";
    top += "@defs.rsp @warnings.rsp";
    std::string defs, warnings;
    for (int i = 0; i < 100; ++i) defs += "\"-DFEATURE_" + std::to_string(i) + "=a b\"\n";
    for (int i = 0; i < 50; ++i) warnings += "-Wno-warning-" + std::to_string(i) + " ";
    dir.write("target.rsp", top);
    dir.write("defs.rsp", defs);
    dir.write("warnings.rsp", warnings);
    // A build's response files are older than the current second; files changed within it are
    // hashed again on every look-up until the clock has moved past their change time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  std::string cwd() const { return dir.path().string(); }
};

// Mean nanoseconds of `n` expansions into a fresh cache each time.
double fresh_ns(const Tree& tree, kestrum_fscache::CacheSystem& files, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    ResponseFileCache cache;
    auto out = expand_args_cached(cache, files, tree.args, tree.cwd(), Syntax::Quoted);
    benchmark::DoNotOptimize(out);
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / n;
}

void BM_ResponseFileFreshExpansion(benchmark::State& state) {
  Tree tree;
  kestrum_fscache::CacheSystem files;
  std::size_t produced = 0;
  for (auto _ : state) {
    ResponseFileCache cache;
    auto out = expand_args_cached(cache, files, tree.args, tree.cwd(), Syntax::Quoted);
    produced = out.args.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["args"] = static_cast<double>(produced);
}
BENCHMARK(BM_ResponseFileFreshExpansion)->Unit(benchmark::kMicrosecond);

void BM_ResponseFileCacheHit(benchmark::State& state) {
  Tree tree;
  kestrum_fscache::CacheSystem files;
  ResponseFileCache cache;
  // Fill the entry and the metadata cache: the state of every later compile of the target.
  for (int i = 0; i < 2; ++i)
    (void)expand_args_cached(cache, files, tree.args, tree.cwd(), Syntax::Quoted);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = expand_args_cached(cache, files, tree.args, tree.cwd(), Syntax::Quoted);
    benchmark::DoNotOptimize(out);
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  const double hit = spent.count() / static_cast<double>(state.iterations());
  const double fresh = fresh_ns(tree, files, 200);
  state.counters["fresh_us"] = fresh / 1000;
  state.counters["x_faster_than_fresh"] = fresh / hit;
}
BENCHMARK(BM_ResponseFileCacheHit)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
