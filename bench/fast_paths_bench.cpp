// The compile fast paths in-process, on a context of 232 headers whose files are warm in the
// metadata cache and watched by the real file watcher: the first fast path (fingerprint of the
// request text and the decision), the second (the decision for a known context key), and the full
// stat-validated check of the same context (every input hashed through the metadata cache, one
// stat each, then the graph's verdict). `full_over_first` and `full_over_second` are the full
// check's time over each fast path's, measured side by side in every iteration. Restoring the
// outputs costs the same on every path and is not measured here.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrum-daemon/pipeline/compile_request.hpp"
#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "kestrum-daemon/pipeline/pipeline_test_support.hpp"
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"
#include "platform/log.hpp"
#include "testing/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace graph = kestrum_depgraph::graph;
namespace pl = kestrum_daemon::pipeline;
using kestrum_core::NormalizedPath;
using Clock = std::chrono::steady_clock;

constexpr int kHeaders = 232;

struct Scene {
  pl::testing::WatchedDaemon d;
  kestrum_testing::TempDir tmp{"kestrum-fast-bench"};
  NormalizedPath source;
  std::vector<NormalizedPath> headers;
  std::vector<std::string> args;
  std::string cwd;
  pl::EnvList env;
  kestrum_hash::ContentHash key;
  kestrum_hash::ContentHash fingerprint;
  // The decision's instant; the paths are asked one second later, however long the run takes.
  Clock::time_point made_at = Clock::now();

  Scene() {
    const fs::path root = tmp.path();
    cwd = (root / "src").native();
    std::string text;
    for (int i = 0; i < kHeaders; ++i) {
      const std::string name = "h" + std::to_string(i) + ".h";
      kestrum_testing::write_file(root / "inc" / name, "int v" + std::to_string(i) + ";\n");
      headers.emplace_back(root / "inc" / name);
      text += "#include \"" + name + "\"\n";
    }
    kestrum_testing::write_file(root / "src/a.c", text);
    source = NormalizedPath(root / "src/a.c");
    d.watch({NormalizedPath(root / "src"), NormalizedPath(root / "inc")});

    kestrum_depgraph::context::CompileContext c;
    c.source_file = source;
    c.user = {NormalizedPath(root / "inc")};
    key = c.context_key();
    auto& st = d.state();
    st.dep_graph->register_with_key(key, c);
    std::vector<NormalizedPath> all = {source};
    all.insert(all.end(), headers.begin(), headers.end());
    st.cache_system.register_tracked(all);
    graph::CurrentHashes hashes;
    for (const auto& p : all) hashes[p] = *pl::hash_file(st.cache_system, p.path(), 0);
    // The places are looked at once their directories are watched.
    graph::Observed observed;
    observed.armed_by = pl::armed_so_far(st);
    st.dep_graph->update_context(key, {headers, {}, false}, hashes, std::nullopt,
                                 std::move(observed));

    args = {"-c", "a.c", "-o", "a.o", "-I../inc", "-O2", "-g", "-Wall", "-DNDEBUG"};
    for (int i = 0; i < 20; ++i) args.push_back("-DFEATURE_" + std::to_string(i) + "=1");
    env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"HOME", "/root"},
           {"LANG", "C.UTF-8"},
           {"TERM", "xterm"},
           {"SHELL", "/bin/sh"}};
    fingerprint = pl::request_fingerprint("/usr/bin/gcc", args, cwd, env);
    pl::BuiltContext built;
    built.tools = {pl::identify(NormalizedPath("/usr/bin/gcc"))};
    const auto clock = st.cache_system.current_clock();
    st.verified_contexts.insert(key, pl::make_fast_key_entry(std::string(64, 'a'), made_at, clock,
                                                             pl::armed_so_far(st), built));
    // The request reached its compiler as the context did: the two share the one tool.
    st.request_map.insert(fingerprint,
                          kestrum_daemon::toolchain::RequestEntry{
                              source, NormalizedPath(root / "src/a.o"), key, built.tools});
  }

  bool first() {
    auto fp = pl::request_fingerprint("/usr/bin/gcc", args, cwd, env);
    return pl::first_fast_path(d.state(), fp, env, made_at + std::chrono::seconds(1)).has_value();
  }
  bool second() {
    return pl::second_fast_path(d.state(), key, source, env, made_at + std::chrono::seconds(1))
        .has_value();
  }
  bool full() {
    auto& st = d.state();
    const auto since = st.cache_system.current_clock();
    graph::CurrentHashes hashes;
    pl::HitPhases phases;
    if (!pl::hash_known_inputs(st, key, source, {}, since, hashes, phases, nullptr)) return false;
    return st.dep_graph->check_fast_key(key, hashes).has_value();
  }
};

Scene& scene() {
  static Scene* s = [] {
    platform::log::set_writer([](std::string_view) {});
    return new Scene();
  }();
  return *s;
}

template <typename F> double ns_of(F&& f) {
  const auto t0 = Clock::now();
  benchmark::DoNotOptimize(f());
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_FastPathsAgainstFullCheck(benchmark::State& state) {
  Scene& s = scene();
  if (!s.first() || !s.second() || !s.full()) {
    state.SkipWithError("a path did not answer");
    return;
  }
  double first = 0, second = 0, full = 0;
  for (auto _ : state) {
    first += ns_of([&] { return s.first(); });
    second += ns_of([&] { return s.second(); });
    full += ns_of([&] { return s.full(); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_us"] = first / n / 1000;
  state.counters["second_us"] = second / n / 1000;
  state.counters["full_check_us"] = full / n / 1000;
  state.counters["full_over_first"] = full / first;
  state.counters["full_over_second"] = full / second;
}
BENCHMARK(BM_FastPathsAgainstFullCheck)->Unit(benchmark::kMicrosecond);

void BM_FirstFastPath(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) benchmark::DoNotOptimize(s.first());
}
BENCHMARK(BM_FirstFastPath)->Unit(benchmark::kMicrosecond);

void BM_SecondFastPath(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) benchmark::DoNotOptimize(s.second());
}
BENCHMARK(BM_SecondFastPath)->Unit(benchmark::kMicrosecond);

// The watcher barrier alone, as every fast answer pays it.
void BM_WatcherSettled(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) benchmark::DoNotOptimize(pl::watcher_settled(s.d.state()));
}
BENCHMARK(BM_WatcherSettled)->Unit(benchmark::kNanosecond);

void BM_FullStatValidatedCheck(benchmark::State& state) {
  Scene& s = scene();
  for (auto _ : state) benchmark::DoNotOptimize(s.full());
}
BENCHMARK(BM_FullStatValidatedCheck)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
