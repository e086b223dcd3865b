// Compile requests through the daemon's socket against the same compile run plainly, on one
// translation unit that includes 232 headers: a hit answered by the fast path, a hit answered by
// the full check (source and every header checked), and a miss (a new -D each time, so every
// request compiles). Ratios are against the plain compile measured in the same run, and against
// ccache (when installed) compiling the same line in the same run with a cache folder of its own:
// a ccache hit beside each hit, a ccache miss (a definition of its own each time) beside each
// miss.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrum-daemon/pipeline/compile_arms.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-protocol/wire.hpp"
#include "platform/process.hpp"
#include "testing/temp_dir.hpp"

#include "bench_socket.hpp"
#include "ccache_peer.hpp"

extern char** environ;

namespace {

using bench_socket::connect_to;
using bench_socket::exchange;
using bench_socket::InProcessDaemon;
namespace fs = std::filesystem;
using kestrum_protocol::Request;
using kestrum_protocol::Response;
using Clock = std::chrono::steady_clock;

constexpr int kHeaders = 232;

// The daemon in this process with its watcher, and the tree it compiles.
struct Bench {
  kestrum_testing::TempDir tmp{"kestrum-compile-bench"};
  fs::path dir = tmp.path();
  fs::path src = dir / "src";
  std::optional<InProcessDaemon> daemon;
  int fd = -1;
  std::string session;
  std::optional<fs::path> ccache = ccache_peer::find();
  platform::EnvPairs ccache_env;

  Bench() {
    fs::create_directories(src / "inc");
    std::ofstream tu(src / "unit.c");
    for (int i = 0; i < kHeaders; ++i) {
      std::ofstream(src / "inc" / ("h" + std::to_string(i) + ".h"))
          << "#pragma once\nstatic inline int f" << i << "(int x) { return x * " << i + 1 << " + "
          << i << "; }\n";
      tu << "#include \"h" << i << ".h\"\n";
    }
    tu << "int unit(int x) { return f0(x) + f" << kHeaders - 1 << "(x); }\n";
    tu.close();
    daemon.emplace(dir / "sock", dir / "cache",
                   std::make_shared<kestrum_daemon::pipeline::PipelineToolHandler>());
    while (!daemon->server->state()->watcher_active.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = connect_to(daemon->endpoint);
    session = bench_socket::start_session(fd, src.native());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    fs::create_directories(dir / "ccache-out");
    for (const std::string& e : ccache_peer::environment(env, dir / "ccache")) {
      const auto eq = e.find('=');
      ccache_env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
    }
  }

  std::vector<std::string> line(const std::string& extra) const {
    std::vector<std::string> args{"-O1", "-Iinc", "-c", "unit.c", "-o", "unit.o"};
    if (!extra.empty()) args.push_back(extra);
    return args;
  }
  Response compile(const std::vector<std::string>& args) {
    Request::Compile c;
    c.session_id = session;
    c.args = args;
    c.cwd = src.native();
    c.compiler = "gcc";
    return exchange(fd, Request{c});
  }
  bool cached(const Response& r) const {
    auto* c = r.get_if<Response::CompileResult>();
    return c && c->exit_code == 0 && c->cached;
  }
  // The same compile run plainly, as the build tool would without the daemon.
  std::chrono::nanoseconds plain(const std::vector<std::string>& args) {
    const auto t0 = Clock::now();
    auto run =
        platform::run_process({"gcc", args, src.native(), std::nullopt, std::nullopt, {}, {}});
    if (!run || run->exit_code != 0) std::abort();
    return Clock::now() - t0;
  }
  // The same compile through ccache, writing its object outside the tree the daemon watches (so
  // that neither tool writes into a file the other one produced); zero when ccache is not
  // installed.
  std::chrono::nanoseconds through_ccache(std::vector<std::string> args) {
    if (!ccache) return {};
    for (auto& a : args)
      if (a == "unit.o") a = (dir / "ccache-out" / "unit.o").native();
    args.insert(args.begin(), "gcc");
    const auto t0 = Clock::now();
    auto run = platform::run_process(
        {ccache->native(), args, src.native(), ccache_env, std::nullopt, {}, {}});
    if (!run || run->exit_code != 0) std::abort();
    return Clock::now() - t0;
  }
};

Bench& bench() {
  static Bench* b = new Bench; // never destroyed: the server runs until the process exits
  return *b;
}

// `ccache_over_daemon` above 1: the daemon answered faster than ccache did the same line.
void report(benchmark::State& state, std::chrono::nanoseconds daemon,
            std::chrono::nanoseconds plain, std::chrono::nanoseconds ccache, const char* what) {
  const double n = static_cast<double>(state.iterations());
  const double d = static_cast<double>(daemon.count()) / n;
  const double p = static_cast<double>(plain.count()) / n;
  state.counters["daemon_us"] = d / 1000;
  state.counters["plain_us"] = p / 1000;
  state.counters["plain_over_daemon"] = p / d;
  if (bench().ccache) {
    const double c = static_cast<double>(ccache.count()) / n;
    state.counters["ccache_us"] = c / 1000;
    state.counters["ccache_over_daemon"] = c / d;
    state.SetLabel(std::string(what) + "; against the plain compile and ccache");
  } else {
    state.SetLabel(std::string(what) + "; " + std::string(ccache_peer::kMissing));
  }
}

// Hits: the first fast path answers a request repeated while nothing changed.
void BM_HitFastPath(benchmark::State& state) {
  Bench& b = bench();
  const auto args = b.line("");
  b.compile(args);
  b.compile(args);        // a full hit writes the fast-path entries
  b.through_ccache(args); // and ccache keeps the line too
  std::chrono::nanoseconds daemon{0}, plain{0}, ccache{0};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Response r = b.compile(args);
    daemon += Clock::now() - t0;
    if (!b.cached(r)) state.SkipWithError("not a hit");
    plain += b.plain(args);
    ccache += b.through_ccache(args);
  }
  report(state, daemon, plain, ccache, "fast-path hit");
}
BENCHMARK(BM_HitFastPath)->UseRealTime()->Iterations(50);

// Hits through the full check: the fast-path entries are dropped before each request, so the
// source and all 232 headers are checked through the metadata cache and the graph decides.
void BM_HitFullCheck(benchmark::State& state) {
  Bench& b = bench();
  const auto args = b.line("");
  b.compile(args);
  b.compile(args);
  b.through_ccache(args);
  auto& st = *b.daemon->server->state();
  std::chrono::nanoseconds daemon{0}, plain{0}, ccache{0};
  for (auto _ : state) {
    st.request_map.clear();
    st.verified_contexts.clear();
    const auto t0 = Clock::now();
    Response r = b.compile(args);
    daemon += Clock::now() - t0;
    if (!b.cached(r)) state.SkipWithError("not a hit");
    plain += b.plain(args);
    ccache += b.through_ccache(args);
  }
  report(state, daemon, plain, ccache, "full-check hit");
}
BENCHMARK(BM_HitFullCheck)->UseRealTime()->Iterations(50);

// Misses: a new definition each time, so each request compiles, reads the depfile, hashes the
// inputs and stores the object. `plain_over_daemon` below 1 is the overhead. Beside it, from the
// daemon's own phase counters and so free of the noise between two compiler runs:
// `outside_compiler_us` is the request's latency less the compiler run the daemon timed (the
// daemon's own work, its hops and the socket), `deps_us` the depfile reading and `hash_us` the
// hashing and checks of the inputs after the run.
void BM_Miss(benchmark::State& state) {
  Bench& b = bench();
  const auto& profiler = b.daemon->server->state()->profiler;
  const auto compile0 = profiler.miss_compile_ns.load(), deps0 = profiler.miss_deps_ns.load(),
             hash0 = profiler.miss_hash_ns.load();
  std::chrono::nanoseconds daemon{0}, plain{0}, ccache{0};
  static int n = 0; // across repetitions too: each request is a new line
  for (auto _ : state) {
    const auto args = b.line("-DBENCH_ITERATION=" + std::to_string(++n));
    const auto t0 = Clock::now();
    Response r = b.compile(args);
    daemon += Clock::now() - t0;
    if (b.cached(r)) state.SkipWithError("not a miss");
    plain += b.plain(args);
    // A definition the daemon's lines never carry: ccache has not seen the line either.
    ccache += b.through_ccache(b.line("-DBENCH_CCACHE_ITERATION=" + std::to_string(n)));
  }
  report(state, daemon, plain, ccache, "miss");
  const double misses = static_cast<double>(state.iterations());
  const auto per_miss_us = [&](std::uint64_t ns) {
    return static_cast<double>(ns) / misses / 1000;
  };
  state.counters["outside_compiler_us"] = per_miss_us(static_cast<std::uint64_t>(daemon.count()) -
                                                      (profiler.miss_compile_ns.load() - compile0));
  state.counters["deps_us"] = per_miss_us(profiler.miss_deps_ns.load() - deps0);
  state.counters["hash_us"] = per_miss_us(profiler.miss_hash_ns.load() - hash0);
  const double overhead =
      (static_cast<double>(daemon.count()) / static_cast<double>(plain.count()) - 1) * 100;
  state.counters["miss_overhead_pct"] = overhead;
}
BENCHMARK(BM_Miss)->UseRealTime()->Iterations(30);

} // namespace

int main(int argc, char** argv) {
  std::printf("compile requests on a unit of %d headers, against the same compile run plainly "
              "and through ccache (its own cache folder)\n",
              kHeaders);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
