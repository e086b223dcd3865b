// Link and archive requests served from the cache, next to running the same tool directly in
// the same iteration: an archive hit (`ar rcsD` of 20 members) and an executable link hit
// (`gcc -o app` of 20 objects) through the daemon's socket, the output removed before each run
// so that the hit restores it. `ratio` is the hit's time over the plain run's.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "kestrum-daemon/pipeline/compile_arms.hpp"
#include "kestrum-ipc/blocking.hpp"
#include "platform/process.hpp"
#include "testing/temp_dir.hpp"

#include "bench_socket.hpp"

namespace {

namespace fs = std::filesystem;
using kestrum_protocol::Request;
using kestrum_protocol::Response;

constexpr int kMembers = 20;

// The member order matters: `dir` is initialised from `tmp` and `work` from `dir`, so each must be
// declared after the one it reads.
struct Daemon {
  kestrum_testing::TempDir tmp{"kestrum-link-bench"};
  fs::path dir = tmp.path();
  fs::path work = dir / "w";
  std::optional<bench_socket::InProcessDaemon> server;
  std::vector<std::string> objects;

  Daemon() {
    fs::create_directories(work);
    for (int i = 0; i < kMembers; ++i) {
      const std::string name = "m" + std::to_string(i);
      // Unit i defines only its own f<i>, and m0 alone adds main, so the 20 objects link without
      // duplicate symbols. The linked program would return f0(0) - 1 = 0.
      std::ofstream(work / (name + ".c"))
          << "int f" << i << "(int x) { return x * " << i << " + 1; }\n"
          << (i == 0 ? "int main(void) { return f0(0) - 1; }\n" : "");
      const std::string cmd = "cd '" + work.native() + "' && gcc -O2 -c " + name + ".c";
      if (std::system(cmd.c_str()) != 0) std::abort();
      objects.push_back(name + ".o");
    }
    // The server starts after the objects are built, so none of those compiles passes through it.
    server.emplace(dir / "sock", dir / "c",
                   std::make_shared<kestrum_daemon::pipeline::PipelineToolHandler>());
  }
};

Daemon& daemon() {
  static Daemon* d = new Daemon; // never destroyed: the server runs until the process exits
  return *d;
}

std::vector<std::pair<std::string, std::string>> client_env() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/bin:/bin"}};
}

// False means the tool succeeded but was not answered from the cache. A transport failure, another
// kind of reply or a non-zero exit status aborts instead.
bool linked_from_cache(kestrum_ipc::BlockingConnection& conn, const Request& request) {
  if (!conn.send(request)) std::abort();
  auto reply = conn.recv<Response>();
  if (!reply || !*reply) std::abort();
  const auto* r = (**reply).get_if<Response::LinkResult>();
  if (!r || r->exit_code != 0) std::abort();
  return r->cached;
}

// `head` holds what precedes the objects on the command line, and `output` must repeat the file
// name given there, since that is the file removed before each run.
void hit_against_plain(benchmark::State& state, const std::string& tool,
                       std::vector<std::string> head, const std::string& output) {
  Daemon& d = daemon();
  std::vector<std::string> args = std::move(head);
  args.insert(args.end(), d.objects.begin(), d.objects.end());
  Request::LinkEphemeral link;
  link.tool = kestrum_core::NormalizedPath(tool);
  link.args = args;
  link.cwd = kestrum_core::NormalizedPath(d.work.native());
  link.env = client_env();
  const Request request{link};
  auto conn = kestrum_ipc::BlockingConnection::connect(d.server->endpoint);
  if (!conn) std::abort();
  fs::remove(d.work / output);
  (void)linked_from_cache(*conn, request); // the miss that stores it
  // The plain run gets the same relative arguments and environment but its own directory, so
  // neither side overwrites the other's output.
  platform::ProcessSpec plain{tool, args, (d.dir / "plain").native(), link.env, std::nullopt,
                              {},   {}};
  fs::create_directories(d.dir / "plain");
  for (const auto& o : d.objects)
    fs::copy_file(d.work / o, d.dir / "plain" / o, fs::copy_options::overwrite_existing);

  std::chrono::nanoseconds hit_ns{0}, plain_ns{0};
  std::size_t misses = 0;
  for (auto _ : state) {
    // Both removals come before t0 and stay out of the two sums. With `r`, ar would otherwise
    // update the existing archive rather than build a new one.
    fs::remove(d.work / output);
    fs::remove(d.dir / "plain" / output);
    const auto t0 = std::chrono::steady_clock::now();
    // A miss is counted but its time still goes into `hit_ns`, so `hit_us` is a pure hit figure
    // only when `misses` is 0.
    if (!linked_from_cache(*conn, request)) ++misses;
    const auto t1 = std::chrono::steady_clock::now();
    auto ran = platform::run_process(plain);
    const auto t2 = std::chrono::steady_clock::now();
    if (!ran || ran->exit_code != 0) std::abort();
    hit_ns += t1 - t0;
    plain_ns += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["hit_us"] = static_cast<double>(hit_ns.count()) / n / 1000;
  state.counters["plain_us"] = static_cast<double>(plain_ns.count()) / n / 1000;
  // The iteration count cancels out here: 2 ms of hits against 40 ms of plain runs gives 0.05.
  state.counters["ratio"] =
      static_cast<double>(hit_ns.count()) / static_cast<double>(plain_ns.count());
  state.counters["misses"] = static_cast<double>(misses);
}

void BM_ArchiveHit(benchmark::State& state) {
  hit_against_plain(state, "ar", {"rcsD", "lib.a"}, "lib.a");
}
// Wall time is used because the work happens in server threads and child processes, which this
// thread's CPU time would not show. The reported time covers the whole iteration, hit and plain
// run together; the counters separate them.
BENCHMARK(BM_ArchiveHit)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ExecutableLinkHit(benchmark::State& state) {
  hit_against_plain(state, "gcc", {"-o", "app"}, "app");
}
BENCHMARK(BM_ExecutableLinkHit)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
