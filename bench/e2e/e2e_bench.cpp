// End-to-end benchmark: a generated 200-file C++ tree (whose core header asks `__has_include`)
// built by CMake and Ninja plain and through kestrum-launch (compiler and linker launcher), cold
// and warm, every output compared with the plain build's, and through ccache (compiler launcher,
// a cache folder of its own) cold and warm; a leveldb-shaped tree's warm rebuild, plain, through
// kestrum-launch and through ccache in interleaved rounds (medians); then the memory a daemon
// holds after 10^5 hits beside what it held after the fill, and a soak of the 64-client load.
// Prints the ratios against the plain build and against ccache measured in the same run.
// Arguments are ignored (bench/run.sh passes benchmark flags); KESTRUM_SOAK_SECONDS (default 600)
// sets the soak's length, KESTRUM_E2E_JOBS ninja's -j, KESTRUM_E2E_PARTS which parts run (any of
// "build,rebuild,memory,soak", default all).
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "bounded_run.hpp"
#include "ccache_peer.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "load.hpp"
#include "rounds.hpp"
#include "tree200.hpp"

namespace {

using namespace kestrum_test_client;
using bench_rounds::env_number;
using bench_rounds::median;
using Clock = std::chrono::steady_clock;
constexpr auto kStepBound = std::chrono::hours(1);

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs a step of the build; a failure ends the benchmark with its output.
double timed(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const fs::path& cwd) {
  const auto start = Clock::now();
  const RunResult r = run_bounded({argv, env, cwd.native(), kStepBound});
  const double s = seconds_since(start);
  if (r.status != 0 || r.timed_out) {
    fmt::print("e2e: `{}` failed ({}):\n{}{}\n", fmt::join(argv, " "), r.status, r.out, r.err);
    std::exit(1);
  }
  return s;
}

// Objects, archives and the executable of a build directory, by relative path.
std::map<std::string, std::string> build_outputs(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext != ".o" && ext != ".a" && e.path().filename() != "app") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace(fs::relative(e.path(), dir).native(),
                std::string{std::istreambuf_iterator<char>(in), {}});
  }
  return out;
}

std::size_t differing(const std::map<std::string, std::string>& plain,
                      const std::map<std::string, std::string>& made) {
  std::size_t n = 0;
  for (const auto& [path, bytes] : plain) {
    const auto it = made.find(path);
    if (it == made.end() || it->second != bytes) {
      if (n < 5) fmt::print("  differs from plain: {}\n", path);
      ++n;
    }
  }
  return n + (made.size() > plain.size() ? made.size() - plain.size() : 0);
}

long rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

bool daemon_compiles(const TempHome& home, const fs::path& scratch) {
  fs::create_directories(scratch);
  std::ofstream(scratch / "p.c") << "int p(void) { return 0; }\n";
  const ToolCall probe{"gcc", {"-c", "p.c", "-o", "p.o"}, scratch.native(), home.environment(), 1};
  auto reply = try_exchange(home.endpoint(), compile_ephemeral(probe));
  if (!reply) return false;
  if (!tool_reply(*reply)) {
    fmt::print("e2e: skipped, the daemon does not compile yet: {}\n", error_text(*reply));
    return false;
  }
  return true;
}

void build_benchmark(TempHome& home, DaemonProcess& daemon) {
  const long jobs = env_number("KESTRUM_E2E_JOBS", std::max(2L, sysconf(_SC_NPROCESSORS_ONLN)));
  const fs::path tree = home.root() / "tree200";
  e2e_bench::generate_tree200(tree, {});
  const auto env = home.environment();
  const std::vector<std::string> configure{"cmake",
                                           "-G",
                                           "Ninja",
                                           "-S",
                                           tree.native(),
                                           "-DCMAKE_BUILD_TYPE=Release",
                                           "-DCMAKE_CXX_COMPILER=g++"};
  auto plain_cfg = configure;
  plain_cfg.insert(plain_cfg.end(), {"-B", (tree / "build-plain").native()});
  auto k_cfg = configure;
  k_cfg.insert(k_cfg.end(), {"-B", (tree / "build-k").native(),
                             std::string("-DCMAKE_CXX_COMPILER_LAUNCHER=") + KESTRUM_LAUNCH_EXE,
                             std::string("-DCMAKE_CXX_LINKER_LAUNCHER=") + KESTRUM_LAUNCH_EXE});
  timed(plain_cfg, env, tree);
  timed(k_cfg, env, tree);
  const auto ninja = [&](const char* dir) {
    return std::vector<std::string>{"ninja", "-C", (tree / dir).native(), "-j",
                                    std::to_string(jobs)};
  };
  const double plain_cold = timed(ninja("build-plain"), env, tree);
  const auto plain = build_outputs(tree / "build-plain");
  timed({"ninja", "-C", (tree / "build-plain").native(), "-t", "clean"}, env, tree);
  const double plain_again = timed(ninja("build-plain"), env, tree);
  const double k_cold = timed(ninja("build-k"), env, tree);
  const std::size_t cold_diff = differing(plain, build_outputs(tree / "build-k"));
  timed({"ninja", "-C", (tree / "build-k").native(), "-t", "clean"}, env, tree);
  const auto before = status(home.endpoint());
  const double k_warm = timed(ninja("build-k"), env, tree);
  const auto after = status(home.endpoint());
  const std::size_t warm_diff = differing(plain, build_outputs(tree / "build-k"));
  // ccache in a build folder of its own: a cold build fills its cache, the warm one after a clean
  // hits for every compile and links as the plain build does.
  const auto ccache = ccache_peer::find();
  double c_cold = 0, c_warm = 0;
  std::size_t ccache_diff = 0;
  if (ccache) {
    const auto c_env = ccache_peer::environment(env, home.root() / "ccache");
    auto c_cfg = configure;
    c_cfg.insert(c_cfg.end(), {"-B", (tree / "build-ccache").native(),
                               "-DCMAKE_CXX_COMPILER_LAUNCHER=" + ccache->native()});
    timed(c_cfg, c_env, tree);
    c_cold = timed(ninja("build-ccache"), c_env, tree);
    timed({"ninja", "-C", (tree / "build-ccache").native(), "-t", "clean"}, c_env, tree);
    c_warm = timed(ninja("build-ccache"), c_env, tree);
    ccache_diff = differing(plain, build_outputs(tree / "build-ccache"));
  }
  const double plain_mean = (plain_cold + plain_again) / 2;
  const auto units = std::count_if(plain.begin(), plain.end(),
                                   [](const auto& kv) { return kv.first.ends_with(".o"); });
  fmt::print("e2e build: {} C++ units, ninja -j{}, daemon pid {}\n", units, jobs, daemon.pid());
  fmt::print("  plain build               {:8.2f} s (twice: {:.2f} s, {:.2f} s)\n", plain_mean,
             plain_cold, plain_again);
  fmt::print("  kestrum cold              {:8.2f} s   kestrum / plain = {:.3f} (goal <= 1.03)",
             k_cold, k_cold / plain_mean);
  if (ccache) fmt::print("; kestrum / ccache cold = {:.3f}", k_cold / c_cold);
  fmt::print("\n  kestrum warm              {:8.2f} s   plain / kestrum = {:.2f}x", k_warm,
             plain_mean / k_warm);
  if (ccache) fmt::print("; ccache warm / kestrum = {:.2f}x", c_warm / k_warm);
  // Every unit reads the core header's `__has_include` probes: each one kept is a hit here.
  fmt::print("; hits {} of {} units, link hits {}\n", after.cache_hits - before.cache_hits, units,
             after.link_hits - before.link_hits);
  fmt::print("  outputs differing from plain: cold {}, warm {} (must be 0)\n", cold_diff,
             warm_diff);
  if (ccache) {
    fmt::print("  ccache cold               {:8.2f} s   ccache / plain = {:.3f}\n", c_cold,
               c_cold / plain_mean);
    fmt::print(
        "  ccache warm               {:8.2f} s   plain / ccache = {:.2f}x; outputs differing "
        "from plain: {}\n",
        c_warm, plain_mean / c_warm, ccache_diff);
  } else {
    fmt::print("  {}\n", ccache_peer::kMissing);
  }
}

// A warm rebuild of a tree shaped as leveldb's build is (39 library units and a program in three
// static libraries), whole processes each: plain g++, g++ behind kestrum-launch (compiles and
// the program's link: CMake runs `ar qc` and `ranlib` for a static library itself, never through
// the linker launcher, so those three archives never reach the daemon) and behind ccache, each in a
// build folder of its own writing its own objects. Each round cleans and rebuilds every engine's
// folder, a different engine first each round, after one cold build each; the medians of
// KESTRUM_REBUILD_ROUNDS rounds (default 5) are printed.
void warm_rebuilds(TempHome& home) {
  const long rounds = env_number("KESTRUM_REBUILD_ROUNDS", 5);
  const long jobs = env_number("KESTRUM_E2E_JOBS", std::max(2L, sysconf(_SC_NPROCESSORS_ONLN)));
  const fs::path tree = home.root() / "leveldb-shaped";
  e2e_bench::generate_tree200(tree, {7, 3, 13});
  const auto env = home.environment();
  const auto ccache = ccache_peer::find();
  struct Engine {
    std::string name, dir;
    std::vector<std::string> env, launchers;
    std::vector<double> seconds;
  };
  std::vector<Engine> engines = {
      {"plain g++", "build-plain", env, {}, {}},
      {"kestrum-launch",
       "build-k",
       env,
       {std::string("-DCMAKE_CXX_COMPILER_LAUNCHER=") + KESTRUM_LAUNCH_EXE,
        std::string("-DCMAKE_CXX_LINKER_LAUNCHER=") + KESTRUM_LAUNCH_EXE},
       {}},
  };
  if (ccache)
    engines.push_back({"ccache",
                       "build-ccache",
                       ccache_peer::environment(env, home.root() / "ccache-leveldb-shaped"),
                       {"-DCMAKE_CXX_COMPILER_LAUNCHER=" + ccache->native()},
                       {}});
  const auto ninja = [&](const Engine& e) {
    return std::vector<std::string>{"ninja", "-C", (tree / e.dir).native(), "-j",
                                    std::to_string(jobs)};
  };
  for (const Engine& e : engines) {
    std::vector<std::string> cfg{"cmake",
                                 "-G",
                                 "Ninja",
                                 "-S",
                                 tree.native(),
                                 "-B",
                                 (tree / e.dir).native(),
                                 "-DCMAKE_BUILD_TYPE=Release",
                                 "-DCMAKE_CXX_COMPILER=g++"};
    cfg.insert(cfg.end(), e.launchers.begin(), e.launchers.end());
    timed(cfg, e.env, tree);
    timed(ninja(e), e.env, tree); // cold: fills the caches
  }
  const auto plain = build_outputs(tree / "build-plain");
  const auto before = status(home.endpoint());
  for (long r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < engines.size(); ++k) {
      Engine& e = engines[(k + static_cast<std::size_t>(r)) % engines.size()];
      timed({"ninja", "-C", (tree / e.dir).native(), "-t", "clean"}, e.env, tree);
      e.seconds.push_back(timed(ninja(e), e.env, tree));
    }
  const auto after = status(home.endpoint());
  const std::size_t diff = differing(plain, build_outputs(tree / "build-k"));
  const auto units = std::count_if(plain.begin(), plain.end(),
                                   [](const auto& kv) { return kv.first.ends_with(".o"); });
  fmt::print("leveldb-shaped warm rebuild: {} C++ units, 3 archives (CMake runs ar itself) and "
             "1 link through the launcher, ninja -j{}, median of {} rounds\n",
             units, jobs, rounds);
  const double base = median(engines[0].seconds);
  const double k = median(engines[1].seconds);
  fmt::print("  {:<16} {:>9} {:>12} {:>16}\n", "engine", "seconds", "plain / it", "it / kestrum");
  for (const Engine& e : engines) {
    const double m = median(e.seconds);
    fmt::print("  {:<16} {:>9.3f} {:>11.2f}x {:>16.2f}\n", e.name, m, base / m, m / k);
  }
  if (!ccache) fmt::print("  {}\n", ccache_peer::kMissing);
  fmt::print("  kestrum hits {} of {} compiles, link hits {} of {}; outputs differing from plain: "
             "{} (must be 0)\n",
             after.cache_hits - before.cache_hits, units * rounds,
             after.link_hits - before.link_hits, rounds, diff);
}

void soak(TempHome& home, DaemonProcess& daemon) {
  const long secs = env_number("KESTRUM_SOAK_SECONDS", 600);
  LoadSpec spec{home.endpoint(), home.root() / "soak", home.environment(), 64, 4, 3, 1, {}};
  write_load_sources(spec.work, spec.units);
  const auto start = Clock::now();
  spec.until = [&] { return seconds_since(start) >= double(secs); };
  long rss_first_minute = 0;
  std::thread sampler([&] {
    while (!spec.until()) {
      if (rss_first_minute == 0 && seconds_since(start) >= std::min(60.0, secs / 2.0))
        rss_first_minute = rss_kib(daemon.pid());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const LoadResult r = run_load(spec);
  sampler.join();
  const long rss_end = rss_kib(daemon.pid());
  fmt::print("e2e soak: 64 clients for {} s: {} compiles, {} Status/Ping, errors {} (must be 0)\n",
             secs, r.compiles, r.side_requests, r.failures.size());
  for (std::size_t i = 0; i < std::min<std::size_t>(r.failures.size(), 5); ++i)
    fmt::print("  {}\n", r.failures[i]);
  fmt::print("  daemon resident memory: {} KiB after the first minute, {} KiB at the end, ratio "
             "{:.3f}\n",
             rss_first_minute, rss_end,
             rss_first_minute ? double(rss_end) / double(rss_first_minute) : 0.0);
}

// Memory held per request: the daemon's resident memory once `KESTRUM_MEMORY_UNITS` (2,000)
// small artifacts are kept, and again after `KESTRUM_MEMORY_HITS` (10^5) hits over them from 8
// clients. A hit loads its artifact's payloads back from their files once; what it leaves behind
// beyond that is what this figure shows.
void hits_memory(const TempHome& home, DaemonProcess& daemon) {
  const long units = env_number("KESTRUM_MEMORY_UNITS", 2000);
  const long hits = env_number("KESTRUM_MEMORY_HITS", 100'000);
  const fs::path dir = home.root() / "memory";
  fs::create_directories(dir);
  for (long i = 0; i < units; ++i)
    std::ofstream(dir / fmt::format("m{}.c", i))
        << fmt::format("int m{0}(int x) {{ return x * {0}; }}\n", i);
  const auto compile = [&](long i) {
    const std::string name = fmt::format("m{}", i % units);
    const ToolCall call{
        "gcc", {"-c", name + ".c", "-o", name + ".o"}, dir.native(), home.environment(), 1};
    const auto reply = try_exchange(home.endpoint(), compile_ephemeral(call));
    const auto tool = reply ? tool_reply(*reply) : std::nullopt;
    return tool && tool->exit_code == 0;
  };
  // `n` requests from 8 clients; how many failed.
  const auto from_clients = [&](long n) {
    std::atomic<long> next{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&] {
        for (long i; (i = next.fetch_add(1)) < n;)
          if (!compile(i)) failed.fetch_add(1);
      });
    for (auto& t : clients) t.join();
    return failed.load();
  };
  const long fill_failed = from_clients(units);
  const long rss_fill = rss_kib(daemon.pid());
  const std::uint64_t hits_before = status(home.endpoint()).cache_hits;
  const auto start = Clock::now();
  const long hit_failed = from_clients(hits);
  const double secs = seconds_since(start);
  const long rss_hits = rss_kib(daemon.pid());
  const std::uint64_t served = status(home.endpoint()).cache_hits - hits_before;
  fmt::print("e2e memory: {} artifacts, then {} hits ({} answered as hits, {:.0f} a second; "
             "failures {} and {}, must be 0)\n",
             units, hits, served, double(hits) / secs, fill_failed, hit_failed);
  fmt::print("  daemon resident memory: {} KiB after the fill, {} KiB after the hits, {:.2f} KiB "
             "a hit\n",
             rss_fill, rss_hits, double(rss_hits - rss_fill) / double(std::max(hits, 1L)));
}

} // namespace

int main() {
  TempHome home;
  DaemonProcess daemon(home, StartOptions{{"--foreground"}, {}, {}});
  if (!daemon.wait_listening()) {
    fmt::print("e2e: the daemon did not start:\n{}\n", daemon.log_text());
    return 1;
  }
  if (!daemon_compiles(home, home.root() / "probe")) return 0;
  const auto wanted = [](const char* part) {
    return bench_rounds::env_lists("KESTRUM_E2E_PARTS", part);
  };
  if (wanted("build")) build_benchmark(home, daemon);
  if (wanted("rebuild")) warm_rebuilds(home);
  if (wanted("memory")) hits_memory(home, daemon);
  if (wanted("soak")) soak(home, daemon);
  const auto st = daemon.stop(StopBy::Shutdown, home.endpoint());
  fmt::print("e2e: daemon stopped with status {}\n", st ? std::to_string(*st) : "none (killed)");
  return st == 0 ? 0 : 1;
}
