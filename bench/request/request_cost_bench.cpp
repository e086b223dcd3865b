// The daemon's CPU per compile request, measured on the built daemon in a process of its own
// (its process CPU clock: every thread of it, none of the compilers it runs): hits and misses of
// generated C++ units whose source includes 3, 232 and 1,000 headers of their own; the path
// stat calls it makes per header of a miss (counted by `perf stat` on its threads, when perf can
// trace system calls here); and its CPU per hit when 1, 8 and 32 clients hit one 1,000-header
// unit at once, each client on its own connection per request writing an object of its own.
// Every row is measured over several rounds, the rows of one table taking turns within each round
// (a different one first each time); each figure is the median of its rounds. A miss's CPU runs
// from the request to the end of the quiet time after its reply (the persist job, the watcher's
// reports of the outputs). Arguments are ignored (bench/run.sh passes benchmark flags);
// KESTRUM_REQUEST_ROUNDS sets the rounds (default 7), KESTRUM_REQUEST_TABLES which tables run
// (any of "requests,stats,clients", default all; for a profile of one of them).
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "daemon_process.hpp"
#include "rounds.hpp"

namespace {

using namespace kestrum_test_client;
using bench_rounds::env_number;
using bench_rounds::median;
using Clock = std::chrono::steady_clock;

// Long enough for the persist job and the watcher's batch of a miss to be over.
constexpr auto kSettle = std::chrono::milliseconds(150);

// The CPU time of every thread of a process, in microseconds.
class ProcessCpu {
public:
  explicit ProcessCpu(pid_t pid) {
    if (::clock_getcpuclockid(pid, &clock_) != 0) std::abort();
  }
  double us() const {
    timespec t{};
    ::clock_gettime(clock_, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  }

private:
  clockid_t clock_{};
};

// A unit whose source includes `headers` headers of its own, in n<headers>/{src,inc,obj}.
struct Unit {
  fs::path src, inc, obj;
  int headers;
  int definition = 0; // each miss compiles a line never seen

  Unit(const fs::path& root, int n)
      : src(root / "src"), inc(root / "inc"), obj(root / "obj"), headers(n) {
    fs::create_directories(src);
    fs::create_directories(inc);
    fs::create_directories(obj);
    std::string source;
    for (int i = 0; i < n; ++i) {
      std::ofstream(inc / fmt::format("h{}.h", i)) << fmt::format(
          "#pragma once\ninline int f{}(int x) {{ return x * {} + {}; }}\n", i, i + 1, i);
      source += fmt::format("#include \"h{}.h\"\n", i);
    }
    source += "int a_unit(int x) { return x + f0(x); }\n";
    std::ofstream(src / "a.cpp") << source;
  }

  ToolCall call(const std::vector<std::string>& env, const std::string& object,
                int definition_of_line) const {
    return ToolCall{"g++",
                    {"-std=c++17", "-O1", "-I../inc", "-c", "a.cpp", "-o", "../obj/" + object,
                     fmt::format("-DBENCH_DEFINITION={}", definition_of_line)},
                    src.native(),
                    env,
                    1};
  }
};

// One compile request on a connection of its own; whether it was a hit. Aborts on a failure.
bool compile(const std::string& endpoint, const ToolCall& call) {
  const auto reply = try_exchange(endpoint, compile_ephemeral(call));
  const auto tool = reply ? tool_reply(*reply) : std::nullopt;
  if (!tool || tool->exit_code != 0) {
    fmt::print("request cost: the compile failed: {}\n",
               reply ? (tool ? tool->stderr_text : error_text(*reply)) : reply.error());
    std::exit(1);
  }
  return tool->cached;
}

// System calls of one process's threads, counted by `perf stat` from `start` to `stop`.
class SyscallCount {
public:
  static constexpr const char* kEvents = "syscalls:sys_enter_newfstatat,syscalls:sys_enter_statx,"
                                         "syscalls:sys_enter_newstat,syscalls:sys_enter_newlstat";
  explicit SyscallCount(pid_t pid, fs::path out) : out_(std::move(out)) {
    const std::string p = std::to_string(pid);
    perf_ = ::fork();
    if (perf_ == 0) {
      // Only the daemon's threads, not the compilers it starts.
      ::execlp("perf", "perf", "stat", "--no-inherit", "-x", ",", "-o", out_.c_str(), "-e", kEvents,
               "-p", p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // perf attaches
  }
  // The calls counted; none when perf could not count them.
  std::optional<double> stop() {
    ::kill(perf_, SIGINT);
    int status = 0;
    ::waitpid(perf_, &status, 0);
    std::ifstream in(out_);
    std::string line;
    double total = 0;
    int events = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto comma = line.find(',');
      if (comma == std::string::npos) continue;
      const std::string value = line.substr(0, comma);
      if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) return std::nullopt;
      total += std::atof(value.c_str());
      ++events;
    }
    if (events == 0) return std::nullopt;
    return total;
  }

private:
  fs::path out_;
  pid_t perf_ = -1;
};

struct Row {
  std::string name;
  std::function<double()> one_round; // the figure of one round
  std::vector<double> rounds;
};

// Every row once per round, a different one first each round.
void run_rounds(std::vector<Row>& rows, long rounds) {
  for (long r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < rows.size(); ++k) {
      Row& row = rows[(k + static_cast<std::size_t>(r)) % rows.size()];
      // What the row before left behind (the work beside its replies) is over first.
      std::this_thread::sleep_for(kSettle);
      row.rounds.push_back(row.one_round());
    }
}

} // namespace

int main() {
  const long rounds = env_number("KESTRUM_REQUEST_ROUNDS", 7);
  const auto wanted = [](const char* table) {
    return bench_rounds::env_lists("KESTRUM_REQUEST_TABLES", table);
  };
  TempHome home;
  DaemonProcess daemon(home);
  if (!daemon.wait_listening() || !daemon.wait_for_line("file watcher pipeline started")) {
    fmt::print("request cost: the daemon did not start:\n{}\n", daemon.log_text());
    return 1;
  }
  const std::string endpoint = home.endpoint();
  const auto env = home.environment();
  const ProcessCpu cpu(daemon.pid());
  fmt::print("daemon pid {}\n", daemon.pid());
  std::fflush(stdout);
  std::map<int, Unit> units;
  for (int n : {3, 232, 1000}) {
    Unit& u = units.try_emplace(n, home.root() / fmt::format("n{}", n), n).first->second;
    // The miss, then the hit that writes the fast-path entries.
    compile(endpoint, u.call(env, "a.o", 0));
    compile(endpoint, u.call(env, "a.o", 0));
    compile(endpoint, u.call(env, "a.o", ++u.definition));
  }
  std::this_thread::sleep_for(kSettle);

  // Hits and misses per size.
  constexpr int kHitsPerRound = 40, kMissesPerRound = 3;
  if (wanted("requests")) {
    std::vector<Row> requests;
    for (auto& [n, unit] : units) {
      Unit* u = &unit;
      requests.push_back({fmt::format("hit, {} headers", n),
                          [&, u] {
                            const double c0 = cpu.us();
                            for (int i = 0; i < kHitsPerRound; ++i)
                              if (!compile(endpoint, u->call(env, "a.o", 0))) std::exit(1);
                            return (cpu.us() - c0) / kHitsPerRound;
                          },
                          {}});
      requests.push_back({fmt::format("miss, {} headers", n),
                          [&, u] {
                            double total = 0;
                            for (int i = 0; i < kMissesPerRound; ++i) {
                              const double c0 = cpu.us();
                              if (compile(endpoint, u->call(env, "m.o", ++u->definition)))
                                std::exit(1);
                              std::this_thread::sleep_for(kSettle);
                              total += cpu.us() - c0;
                            }
                            return total / kMissesPerRound;
                          },
                          {}});
    }
    run_rounds(requests, rounds);
    fmt::print("daemon CPU per compile request, whole daemon process (median of {} rounds)\n",
               rounds);
    fmt::print("{:<24} {:>12}   {}\n", "request", "CPU us", "goal");
    for (const Row& r : requests) {
      const char* goal = r.name == "miss, 3 headers"      ? "<= 1500 us"
                         : r.name == "miss, 1000 headers" ? "<= 6000 us"
                                                          : "";
      fmt::print("{:<24} {:>12.0f}   {}\n", r.name, median(r.rounds), goal);
    }
  }

  // Stat calls per header of a miss.
  if (wanted("stats")) {
    fmt::print("path stat calls of the daemon per miss (perf stat, {} misses each)\n",
               kMissesPerRound);
    for (auto& [n, u] : units) {
      SyscallCount count(daemon.pid(), home.root() / fmt::format("perf-{}.txt", n));
      for (int i = 0; i < kMissesPerRound; ++i) {
        compile(endpoint, u.call(env, "m.o", ++u.definition));
        std::this_thread::sleep_for(kSettle);
      }
      const auto calls = count.stop();
      if (!calls) {
        fmt::print("  not counted: perf cannot trace system calls here\n");
        break;
      }
      const double per_miss = *calls / kMissesPerRound;
      fmt::print("  {:>4} headers: {:>7.0f} a miss, {:.2f} a header (goal <= 1.2)\n", n, per_miss,
                 per_miss / n);
    }
  }

  // Hits of one 1,000-header unit from many clients at once.
  if (wanted("clients")) {
    Unit& big = units.at(1000);
    for (int c = 0; c < 32; ++c) compile(endpoint, big.call(env, fmt::format("c{}.o", c), 0));
    constexpr int kHitsPerClient = 30;
    std::vector<Row> loads;
    std::map<std::string, std::vector<double>> rates;
    std::map<std::string, int> misses; // hits the daemon answered by running the compiler
    for (int clients : {1, 8, 32}) {
      const std::string name = fmt::format("{} client{}", clients, clients == 1 ? "" : "s");
      loads.push_back({name,
                       [&, clients, name] {
                         std::atomic<int> wrong{0};
                         const double c0 = cpu.us();
                         const auto t0 = Clock::now();
                         std::vector<std::thread> threads;
                         for (int c = 0; c < clients; ++c)
                           threads.emplace_back([&, c] {
                             const ToolCall call = big.call(env, fmt::format("c{}.o", c), 0);
                             for (int i = 0; i < kHitsPerClient; ++i)
                               if (!compile(endpoint, call)) ++wrong;
                           });
                         for (auto& t : threads) t.join();
                         const double secs =
                             std::chrono::duration<double>(Clock::now() - t0).count();
                         misses[name] += wrong.load();
                         const double hits = clients * kHitsPerClient;
                         rates[name].push_back(hits / secs);
                         return (cpu.us() - c0) / hits;
                       },
                       {}});
    }
    run_rounds(loads, rounds);
    fmt::print(
        "daemon CPU per hit of the 1,000-header unit with many clients at once (median of {} "
        "rounds)\n",
        rounds);
    fmt::print("{:<12} {:>10} {:>12} {:>10} {:>8}\n", "clients", "CPU us", "/ 1 client", "hits/s",
               "misses");
    const double one = median(loads[0].rounds);
    for (const Row& r : loads)
      fmt::print("{:<12} {:>10.0f} {:>12.2f} {:>10.0f} {:>8}\n", r.name, median(r.rounds),
                 median(r.rounds) / one, median(rates[r.name]), misses[r.name]);
    fmt::print("goal: 8 and 32 clients within 1.3x of one client; misses: requests of the "
               "unchanged unit that the daemon compiled again (over all rounds)\n");
  }
  const auto st = daemon.stop(StopBy::Shutdown, endpoint);
  return st == 0 ? 0 : 1;
}
