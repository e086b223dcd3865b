// What a build pays for the launcher in its own process: the CPU time (user + system, from the
// kernel's accounting of each child) of kestrum-launch starting (--version), and of a whole hit
// (a 3-header compile answered from the cache), beside /bin/true and beside the smallest C
// client doing one round trip to the same daemon (a process start plus a Ping). The engines
// take turns, a batch each per round, over several rounds; each figure is the median of the
// rounds. Arguments are ignored (bench/run.sh passes benchmark flags); KESTRUM_LAUNCH_ROUNDS
// sets the rounds (default 15), KESTRUM_LAUNCH_BATCH the runs per batch (default 40).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bounded_run.hpp"
#include "daemon_process.hpp"
#include "rounds.hpp"

namespace {

using namespace kestrum_test_client;
using bench_rounds::env_number;
using bench_rounds::median;

struct Engine {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> per_run_us; // one figure per round
};

// Runs `argv` once in `cwd` with stdout and stderr on /dev/null; its CPU time in microseconds,
// or a negative value when it did not end with status 0.
double cpu_of_one_run(std::vector<std::string> argv, std::vector<std::string> env,
                      const fs::path& cwd) {
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

} // namespace

int main() {
  const long rounds = env_number("KESTRUM_LAUNCH_ROUNDS", 15);
  const long batch = env_number("KESTRUM_LAUNCH_BATCH", 40);
  TempHome home;
  DaemonProcess daemon(home);
  if (!daemon.wait_listening()) {
    fmt::print("launcher: the daemon did not start:\n{}\n", daemon.log_text());
    return 1;
  }
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  for (int i = 0; i < 3; ++i)
    std::ofstream(work / fmt::format("h{}.h", i)) << fmt::format("int h{}(int);\n", i);
  std::ofstream(work / "a.c") << "#include \"h0.h\"\n#include \"h1.h\"\n#include \"h2.h\"\n"
                                 "int a(int x) { return h0(x) + h1(x) + h2(x); }\n";
  const std::vector<std::string> env = home.environment();
  const std::string launcher = KESTRUM_LAUNCH_EXE;
  const std::vector<std::string> hit = {launcher, "/usr/bin/gcc", "-O2", "-c", "a.c", "-o", "a.o"};
  // The miss, then a hit to settle the fast paths.
  for (int i = 0; i < 3; ++i) {
    const RunResult r = run_bounded({hit, env, work.native(), std::chrono::minutes(5)});
    if (r.status != 0) {
      fmt::print("launcher: the compile failed:\n{}{}\n", r.out, r.err);
      return 1;
    }
  }
  std::vector<Engine> engines = {
      {"/bin/true", {"/bin/true"}, {}},
      {"C client, one Ping", {KESTRUM_PING_CLIENT, home.endpoint()}, {}},
      {"kestrum-launch --version", {launcher, "--version"}, {}},
      {"kestrum-launch, a hit", hit, {}},
  };
  for (long r = 0; r < rounds; ++r) {
    // A different engine leads each round.
    for (std::size_t k = 0; k < engines.size(); ++k) {
      Engine& e = engines[(k + static_cast<std::size_t>(r)) % engines.size()];
      double total = 0;
      for (long i = 0; i < batch; ++i) {
        const double us = cpu_of_one_run(e.argv, env, work);
        if (us < 0) {
          fmt::print("launcher: `{}` failed\n", e.name);
          return 1;
        }
        total += us;
      }
      e.per_run_us.push_back(total / static_cast<double>(batch));
    }
  }
  const double base = median(engines[0].per_run_us);
  const double trip = median(engines[1].per_run_us);
  fmt::print("CPU per run in its own process (median of {} rounds of {} runs)\n", rounds, batch);
  fmt::print("{:<28} {:>10} {:>12} {:>14}\n", "engine", "CPU us", "/ /bin/true", "/ C client");
  for (const Engine& e : engines) {
    const double m = median(e.per_run_us);
    fmt::print("{:<28} {:>10.0f} {:>12.2f} {:>14.2f}\n", e.name, m, m / base, m / trip);
  }
  fmt::print("goal: the hit within 1.5x of the C client's start and round trip\n");
  return 0;
}
