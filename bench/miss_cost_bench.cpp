// The daemon's own CPU per compile request, outside the compiler, on C++ units that read 1, 232
// and 1,000 headers: hits and misses, each fresh and right after a sibling unit missed into the
// same object directory. Every unit's common header asks `__has_include` for a header that exists
// and for one that does not; the larger units add the standard library's regular expressions and
// then user headers of their own. The daemon runs in this process, so its CPU is the process's
// less this thread's (the client here only waits on the socket); the compiler's is that of the
// children the daemon reaped. `daemon_cpu_us` runs from the request to its reply, `after_reply_us`
// over the quiet time after it (the persist job, the watcher's reports of the outputs). The goals
// of a miss (at most 1 ms at 232 headers, 3 ms at 1,000) are shown, not asserted.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kestrum-daemon/pipeline/compile_arms.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

#include "bench_socket.hpp"

namespace {

namespace fs = std::filesystem;
using kestrum_protocol::Request;
using kestrum_protocol::Response;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Long enough for the persist job and the watcher's batch of a miss to be over.
constexpr auto kSettle = std::chrono::milliseconds(150);

nanoseconds cpu_clock(clockid_t id) {
  timespec t{};
  ::clock_gettime(id, &t);
  return std::chrono::seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
}

nanoseconds children_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  const auto tv = [](const timeval& v) {
    return std::chrono::seconds(v.tv_sec) + std::chrono::microseconds(v.tv_usec);
  };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// CPU consumed so far: by the daemon's threads (the process less this thread) and by the tools it
// ran and reaped.
struct CpuSample {
  nanoseconds daemon, tools;
  static CpuSample now() {
    return {cpu_clock(CLOCK_PROCESS_CPUTIME_ID) - cpu_clock(CLOCK_THREAD_CPUTIME_ID),
            children_cpu()};
  }
};

// A tree of units `a` (measured) and `b` (its sibling) reading `target` headers each, objects in
// obj/, and the daemon's session working in src/.
struct Scene {
  fs::path src, inc, obj;
  std::string session;
  int headers = 0; // as the compiler counts them
  int salt = 0;    // written into every user header; a new one gives contents never seen
  int own_headers = 0, target_headers = 0;

  Scene(const fs::path& root, int target, int fd)
      : src(root / "src"), inc(root / "inc"), obj(root / "obj") {
    fs::create_directories(obj);
    kestrum_testing::write_file(inc / "present.h", "#define PRESENT 1\n");
    write_headers(target, 0);
    for (const char* unit : {"a", "b"})
      kestrum_testing::write_file(src / (std::string(unit) + ".cpp"),
                                  fmt::format("#include \"common.h\"\nint {}_unit(int x) {{ return "
                                              "x + PRESENT + HAVE_ABSENT; }}\n",
                                              unit));
    // The standard headers count for what they are; user headers make up the rest.
    headers = count_headers();
    const int own = std::max(0, target - headers);
    write_headers(target, own);
    headers = count_headers();
    session = bench_socket::start_session(fd, src.native());
  }

  // common.h, its probes, and `own` user headers it includes; `salt` marks the contents.
  void write_headers(int target, int own) {
    std::string common = "#pragma once\n";
    if (target > 1) common += "#include <regex>\n";
    common += "#if __has_include(\"present.h\")\n#include \"present.h\"\n#endif\n"
              "#if __has_include(<absent.h>)\n#define HAVE_ABSENT 1\n#else\n"
              "#define HAVE_ABSENT 0\n#endif\n";
    common += fmt::format("// salt {}\n", salt);
    for (int i = 0; i < own; ++i) {
      kestrum_testing::write_file(
          inc / fmt::format("h{}.h", i),
          fmt::format("#pragma once\n// salt {}\ninline int f{}(int x) {{ return x * {} + {}; }}\n",
                      salt, i, i + 1, i));
      common += fmt::format("#include \"h{}.h\"\n", i);
    }
    kestrum_testing::write_file(inc / "common.h", common);
    own_headers = own;
    target_headers = target;
  }

  // Every header's contents made new: no cache of the daemon knows them.
  void resalt() {
    ++salt;
    write_headers(target_headers, own_headers);
  }

  std::vector<std::string> line(const std::string& unit, int definition) const {
    return {"-std=c++17",
            "-O1",
            "-I../inc",
            "-c",
            unit + ".cpp",
            "-o",
            "../obj/" + unit + ".o",
            fmt::format("-DBENCH_DEFINITION={}", definition)};
  }

  int count_headers() const {
    auto run = platform::run_process({"g++",
                                      {"-std=c++17", "-I../inc", "-M", "a.cpp"},
                                      src.native(),
                                      std::nullopt,
                                      std::nullopt,
                                      {},
                                      {}});
    if (!run || run->exit_code != 0) std::abort();
    int n = 0;
    std::size_t at = 0;
    const std::string& text = run->stdout_bytes;
    // Every dependency but the source, one word each (no header here has a blank in its path).
    while ((at = text.find_first_not_of(" \\\n", at)) != std::string::npos) {
      const std::size_t end = text.find_first_of(" \\\n", at);
      const std::string word = text.substr(at, end - at);
      if (!word.ends_with(':') && word != "a.cpp") ++n;
      at = end;
    }
    return n;
  }
};

// The daemon in this process with its watcher, one client connection, and a scene per size.
struct Bench {
  kestrum_testing::TempDir tmp{"kestrum-miss-cost-bench"};
  std::optional<bench_socket::InProcessDaemon> daemon;
  int fd = -1;
  std::map<int, std::unique_ptr<Scene>> scenes;
  int definition = 0; // each miss compiles a line never seen

  Bench() {
    daemon.emplace(tmp.path() / "sock", tmp.path() / "cache",
                   std::make_shared<kestrum_daemon::pipeline::PipelineToolHandler>());
    while (!daemon->server->state()->watcher_active.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = bench_socket::connect_to(daemon->endpoint);
  }

  Scene& scene(int size) {
    auto& s = scenes[size];
    if (!s) s = std::make_unique<Scene>(tmp.path() / fmt::format("n{}", size), size, fd);
    return *s;
  }

  Response compile(const Scene& s, const std::vector<std::string>& args) {
    Request::Compile c;
    c.session_id = s.session;
    c.args = args;
    c.cwd = s.src.native();
    c.compiler = "g++";
    return bench_socket::exchange(fd, Request{c});
  }

  // A miss of the sibling into the same object directory, then quiet.
  void sibling_miss(const Scene& s) {
    if (cached(compile(s, s.line("b", ++definition)))) std::abort();
    std::this_thread::sleep_for(kSettle);
  }

  static bool cached(const Response& r) {
    auto* c = r.get_if<Response::CompileResult>();
    if (!c || c->exit_code != 0) std::abort();
    return c->cached;
  }
};

Bench& bench() {
  static Bench* b = new Bench; // never destroyed: the server runs until the process exits
  return *b;
}

// The request measured, then the quiet time after it.
struct Measured {
  nanoseconds daemon{0}, after{0}, tools{0};
  int wrong = 0; // answers that were not of the kind measured

  void request(benchmark::State& state, Bench& b, const Scene& s,
               const std::vector<std::string>& args, bool want_cached) {
    const CpuSample c0 = CpuSample::now();
    const auto t0 = Clock::now();
    const bool hit = Bench::cached(b.compile(s, args));
    const auto t1 = Clock::now();
    const CpuSample c1 = CpuSample::now();
    std::this_thread::sleep_for(kSettle);
    const CpuSample c2 = CpuSample::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    daemon += c1.daemon - c0.daemon;
    after += c2.daemon - c1.daemon;
    tools += c1.tools - c0.tools;
    wrong += hit != want_cached;
  }

  void report(benchmark::State& state, const Scene& s, const char* what, const char* goal) const {
    const double n = static_cast<double>(state.iterations());
    const auto us = [n](nanoseconds t) { return static_cast<double>(t.count()) / n / 1000; };
    state.counters["headers"] = s.headers;
    state.counters["daemon_cpu_us"] = us(daemon);
    state.counters["after_reply_us"] = us(after);
    state.counters["compiler_cpu_us"] = us(tools);
    if (tools.count() > 0)
      state.counters["daemon_over_compiler_pct"] =
          100.0 * static_cast<double>(daemon.count()) / static_cast<double>(tools.count());
    std::string label = fmt::format("{}, {} headers", what, s.headers);
    if (goal) label += fmt::format(" (goal {})", goal);
    if (wrong) {
      state.SkipWithError(fmt::format("{} answers were not a {}", wrong, what).c_str());
    }
    state.SetLabel(label);
  }
};

const char* miss_goal(int size) {
  return size == 232 ? "<= 1000 us" : size == 1000 ? "<= 3000 us" : nullptr;
}

enum Situation : int { Fresh = 0, AfterSiblingMiss = 1, UnseenHeaders = 2 };

// A hit of an unchanged unit; after a sibling's miss into its object directory when asked.
void BM_Hit(benchmark::State& state) {
  Bench& b = bench();
  const int size = static_cast<int>(state.range(0));
  const bool after_miss = state.range(1) == AfterSiblingMiss;
  Scene& s = b.scene(size);
  const auto args = s.line("a", 0);
  b.compile(s, args);
  b.compile(s, args); // a full hit writes the fast-path entries
  std::this_thread::sleep_for(kSettle);
  Measured m;
  for (auto _ : state) {
    if (after_miss) b.sibling_miss(s);
    m.request(state, b, s, args, true);
  }
  m.report(state, s, after_miss ? "hit after a sibling's miss" : "hit", nullptr);
}

// A miss (a definition never seen); fresh, after a sibling's miss into the same object directory,
// or with every user header's contents new.
void BM_Miss(benchmark::State& state) {
  Bench& b = bench();
  const int size = static_cast<int>(state.range(0));
  const auto situation = static_cast<Situation>(state.range(1));
  Scene& s = b.scene(size);
  b.compile(s, s.line("a", ++b.definition)); // the headers hashed once
  std::this_thread::sleep_for(kSettle);
  Measured m;
  for (auto _ : state) {
    if (situation == AfterSiblingMiss) b.sibling_miss(s);
    if (situation == UnseenHeaders) {
      s.resalt();
      std::this_thread::sleep_for(kSettle);
    }
    m.request(state, b, s, s.line("a", ++b.definition), false);
  }
  m.report(state, s,
           situation == Fresh              ? "miss"
           : situation == AfterSiblingMiss ? "miss after a sibling's miss"
                                           : "miss on unseen headers",
           miss_goal(size));
}

void sizes(benchmark::internal::Benchmark* b, std::initializer_list<int> situations) {
  for (int size : {1, 232, 1000})
    for (int situation : situations) b->Args({size, situation});
}
void hit_rows(benchmark::internal::Benchmark* b) {
  sizes(b, {Fresh, AfterSiblingMiss});
}
void miss_rows(benchmark::internal::Benchmark* b) {
  sizes(b, {Fresh, AfterSiblingMiss, UnseenHeaders});
}

BENCHMARK(BM_Hit)->Apply(hit_rows)->UseManualTime()->Iterations(10);
BENCHMARK(BM_Miss)->Apply(miss_rows)->UseManualTime()->Iterations(8);

} // namespace

int main(int argc, char** argv) {
  std::printf("daemon CPU per compile request outside the compiler (g++ -std=c++17 -O1), on units "
              "of 1, 232 and 1,000 headers whose common header asks __has_include\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
