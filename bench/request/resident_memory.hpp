// The request bench's memory table: the resident size of a daemon (its own process, /proc's
// VmRSS) that holds 2,000 and 200 small compiled artifacts, after they were made and hit once,
// and after 10^5 more hits spread over them by four clients; and the bytes it holds per artifact
// beside the artifact's payload (the difference of the two daemons over the difference of their
// artifact counts). Plain functions for the bench's main thread.
#pragma once

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "daemon_process.hpp"

namespace bench_memory {

namespace fs = std::filesystem;
using namespace kestrum_test_client;

// The process's resident set in bytes, 0 when /proc does not tell.
inline double resident_bytes(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  return 0;
}

struct Figures {
  int artifacts = 0;
  double after_fill = 0; // resident bytes
  double after_hits = 0;
  double payload = 0; // bytes of every artifact's object
};

// One compile request; whether it was answered from the cache. Exits on a failure.
inline bool compile_unit(const std::string& endpoint, const ToolCall& call) {
  const auto reply = try_exchange(endpoint, compile_ephemeral(call));
  const auto tool = reply ? tool_reply(*reply) : std::nullopt;
  if (!tool || tool->exit_code != 0) {
    fmt::print("the compile failed: {}\n",
               reply ? (tool ? tool->stderr_text : error_text(*reply)) : reply.error());
    std::exit(1);
  }
  return tool->cached;
}

// `work(i)` for i in [0, n) on `threads` threads, each taking the next i.
template <typename F> void spread(long n, int threads, F work) {
  std::atomic<long> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (long i; (i = next.fetch_add(1)) < n;) work(i);
    });
  for (auto& t : pool) t.join();
}

// A fresh daemon, `artifacts` one-function C units compiled and hit once each, then `hits` hits.
// KESTRUM_MEMORY_MALLOC_CONF, when set, is the daemons' MALLOC_CONF (jemalloc's statistics at
// exit, or heap profiles, for a look at what holds the memory); what they print is shown.
inline Figures measure(int artifacts, long hits, std::chrono::milliseconds settle) {
  TempHome home;
  StartOptions options;
  const char* conf = std::getenv("KESTRUM_MEMORY_MALLOC_CONF");
  if (conf && *conf) options.extra_env.push_back(std::string("MALLOC_CONF=") + conf);
  DaemonProcess daemon(home, options);
  if (!daemon.wait_listening() || !daemon.wait_for_line("file watcher pipeline started")) {
    fmt::print("memory: the daemon did not start:\n{}\n", daemon.log_text());
    std::exit(1);
  }
  const std::string endpoint = home.endpoint();
  // As kestrum-launch sends it: the client's whole environment, here this process's with the
  // daemon's home in place of its own.
  auto env = home.environment();
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    if (!var.starts_with("HOME=") && !var.starts_with("XDG_RUNTIME_DIR=") &&
        !var.starts_with("PATH=") && !var.starts_with("NO_COLOR="))
      env.emplace_back(var);
  }
  const fs::path dir = home.root() / "units";
  fs::create_directories(dir);
  std::vector<ToolCall> calls;
  for (int i = 0; i < artifacts; ++i) {
    std::ofstream(dir / fmt::format("u{}.c", i))
        << fmt::format("int unit_{0}(int x) {{ return x * {0} + {1}; }}\n"
                       "int unit_{0}_twice(int x) {{ return unit_{0}(unit_{0}(x)); }}\n",
                       i, i % 7);
    calls.push_back(ToolCall{"gcc",
                             {"-O1", "-c", fmt::format("u{}.c", i), "-o", fmt::format("u{}.o", i)},
                             dir.native(),
                             env,
                             1});
  }
  constexpr int kClients = 4;
  // The miss that makes the artifact, then the full-check hit that writes its fast-path entries.
  spread(artifacts, kClients, [&](long i) {
    compile_unit(endpoint, calls[static_cast<std::size_t>(i)]);
    compile_unit(endpoint, calls[static_cast<std::size_t>(i)]);
  });
  std::this_thread::sleep_for(settle);
  Figures f;
  f.artifacts = artifacts;
  f.after_fill = resident_bytes(daemon.pid());
  for (int i = 0; i < artifacts; ++i) {
    std::error_code ec;
    f.payload += static_cast<double>(fs::file_size(dir / fmt::format("u{}.o", i), ec));
  }
  std::atomic<long> missed{0};
  spread(hits, kClients, [&](long i) {
    if (!compile_unit(endpoint, calls[static_cast<std::size_t>(i % artifacts)])) ++missed;
  });
  std::this_thread::sleep_for(settle);
  f.after_hits = resident_bytes(daemon.pid());
  if (missed.load() != 0) fmt::print("memory: {} of the hits were compiled again\n", missed.load());
  daemon.stop(StopBy::Shutdown, endpoint);
  if (conf && *conf) {
    const std::string log = daemon.log_text();
    const auto begin = log.find("___ Begin jemalloc statistics ___");
    fmt::print("{}\n", begin == std::string::npos ? log : log.substr(begin));
  }
  return f;
}

inline void print_table(long hits, std::chrono::milliseconds settle) {
  const Figures big = measure(2000, hits, settle);
  const Figures small = measure(200, hits, settle);
  constexpr double kMb = 1024.0 * 1024.0;
  fmt::print("resident memory of the daemon, {} hits after the fill\n", hits);
  fmt::print("{:<10} {:>12} {:>12} {:>12} {:>10}\n", "artifacts", "payload MB", "fill MB",
             "hits MB", "growth");
  for (const Figures* f : {&big, &small})
    fmt::print("{:<10} {:>12.2f} {:>12.1f} {:>12.1f} {:>9.1f}%\n", f->artifacts, f->payload / kMb,
               f->after_fill / kMb, f->after_hits / kMb,
               100.0 * (f->after_hits - f->after_fill) / f->after_fill);
  const double count = big.artifacts - small.artifacts;
  const double held = (big.after_hits - small.after_hits) / count;
  const double payload = (big.payload - small.payload) / count;
  fmt::print("bytes held per artifact after the hits: {:.0f}, of which payload {:.0f}, records "
             "{:.0f}\n",
             held, payload, held - payload);
  fmt::print("goal: the hits add at most 10% to the resident size after the fill; records at most "
             "4096 bytes an artifact\n");
}

} // namespace bench_memory
