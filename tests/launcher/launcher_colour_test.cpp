// On a terminal, a line through the launcher shows the colours (and gcc's links) the plain run
// shows there, with the real compilers and the real daemon; the coloured result is never handed
// to a build that reads plain text, nor the plain one to a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"

namespace launcher_test {
namespace {

using namespace kestrum_test_client;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TerminalRun {
  int status = -1;
  std::string screen; // every byte written to the terminal
};

// Runs `argv` (argv[0] absolute) with standard error on a terminal of its own, standard input
// and output on /dev/null, in `cwd` with exactly `env`.
TerminalRun run_on_terminal(std::vector<std::string> argv, std::vector<std::string> env,
                            const fs::path& cwd) {
  TerminalRun r;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no terminal: " << std::strerror(errno);
    return r;
  }
  char name[128];
  ::ptsname_r(master, name, sizeof name);
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(slave, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  ::close(slave);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{master, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the run on the terminal did not end";
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break; // EIO once the last holder of the terminal has closed it
    r.screen.append(buf, static_cast<std::size_t>(n));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  ::close(master);
  return r;
}

// The environment of a build on a terminal of type `term`: the test home's, without NO_COLOR.
std::vector<std::string> terminal_env(const TempHome& home, const std::string& term) {
  std::vector<std::string> env;
  for (const std::string& e : home.environment())
    if (!e.starts_with("NO_COLOR=")) env.push_back(e);
  if (!term.empty()) env.push_back("TERM=" + term);
  return env;
}

bool coloured(const std::string& text) {
  return text.find("\x1b[") != std::string::npos;
}

// `screen` without its links (OSC 8 sequences, each ended by ST or BEL).
std::string without_links(std::string screen) {
  for (std::size_t at; (at = screen.find("\x1b]8;")) != std::string::npos;) {
    const std::size_t st = screen.find("\x1b\\", at), bel = screen.find('\a', at);
    const std::size_t end =
        std::min(st == std::string::npos ? st : st + 2, bel == std::string::npos ? bel : bel + 1);
    screen.erase(at, end == std::string::npos ? end : end - at);
  }
  return screen;
}

TEST(LauncherColour, OnATerminalTheLineShowsWhatThePlainRunShows) {
  struct Row {
    const char* what;
    std::vector<std::string> line; // tool by absolute path, compiling "w.c" or "w.rs"
    std::string output;
    std::string term;
    bool colour, links;
    bool links_kept = true; // through the launcher
  };
  const std::vector<std::string> gcc = {"/usr/bin/gcc", "-Wall", "-c", "w.c", "-o", "w.o"};
  // Debug information records -fdiagnostics-urls: the launcher keeps the colours alone.
  const std::vector<std::string> gcc_g = {"/usr/bin/gcc", "-Wall", "-g", "-c", "w.c", "-o", "w.o"};
  const std::vector<std::string> clang = {
      "/usr/bin/clang", "-Wall", "-g", "-c", "w.c", "-o", "w.o"};
  const std::vector<std::string> rustc = {"/usr/bin/rustc", "--crate-type", "lib",
                                          "--emit=dep-info,link", "w.rs"};
  const Row rows[] = {
      {"gcc, xterm-256color", gcc, "w.o", "xterm-256color", true, true},
      {"gcc -g, xterm-256color", gcc_g, "w.o", "xterm-256color", true, true, false},
      {"gcc, the Linux console", gcc, "w.o", "linux", true, false},
      {"gcc, a dumb terminal", gcc, "w.o", "dumb", false, false},
      {"clang, xterm-256color", clang, "w.o", "xterm-256color", true, false},
      {"clang, vt100", clang, "w.o", "vt100", false, false},
      {"rustc, xterm-256color", rustc, "libw.rlib", "xterm-256color", true, false},
  };
  TempHome home;
  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  int n = 0;
  for (const Row& row : rows) {
    if (!fs::exists(row.line[0])) {
      ADD_FAILURE() << row.line[0] << " is not installed";
      continue;
    }
    // A directory per row: each line is new to the daemon.
    const fs::path dir = home.root() / ("w" + std::to_string(n++));
    fs::create_directories(dir);
    std::ofstream(dir / "w.c") << "int f(void) { int unused; return 0; }\n";
    std::ofstream(dir / "w.rs") << "pub fn f() { let unused = 1; }\n";
    const std::vector<std::string> env = terminal_env(home, row.term);
    std::vector<std::string> launched = row.line;
    launched.insert(launched.begin(), KESTRUM_LAUNCH_EXE);

    const TerminalRun plain = run_on_terminal(row.line, env, dir);
    const std::string object = read_file(dir / row.output);
    ASSERT_EQ(plain.status, 0) << row.what << ": " << plain.screen;
    EXPECT_EQ(coloured(plain.screen), row.colour) << row.what << ": " << plain.screen;
    EXPECT_EQ(plain.screen.find("\x1b]8;;") != std::string::npos, row.links) << row.what;
    const RunResult piped = run_bounded({row.line, env, dir.native(), 60s});
    ASSERT_FALSE(coloured(piped.err)) << row.what;

    const auto before = status(home.endpoint());
    for (int round = 0; round < 2; ++round) { // a miss, then a hit
      fs::remove(dir / row.output);
      const TerminalRun through = run_on_terminal(launched, env, dir);
      EXPECT_EQ(through.status, 0) << row.what;
      if (row.links_kept) {
        EXPECT_EQ(through.screen, plain.screen) << row.what << ", round " << round;
      } else {
        EXPECT_EQ(through.screen, without_links(plain.screen)) << row.what << ", round " << round;
      }
      EXPECT_EQ(read_file(dir / row.output), object) << row.what << ", round " << round;
    }
    // Not on a terminal, the line reads as the plain piped run: never the coloured result.
    fs::remove(dir / row.output);
    const RunResult through_pipe = run_bounded({launched, env, dir.native(), 60s});
    EXPECT_EQ(through_pipe.status, 0) << row.what;
    EXPECT_EQ(through_pipe.err, piped.err) << row.what;
    EXPECT_EQ(read_file(dir / row.output), object) << row.what;
    const auto after = status(home.endpoint());
    EXPECT_GE(after.cache_hits, before.cache_hits + 1) << row.what << ": the second run hit";
  }
}

// A gcc before 10 has colours but no "-fdiagnostics-urls" and refuses it: the launcher asks again
// without the option it refused, and the line shows what the plain run shows.
TEST(LauncherColour, AnAddedOptionTheToolRefusesIsLeftOutAndTheLineStillSucceeds) {
  TempHome home;
  DaemonProcess daemon(home);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  const fs::path dir = home.root() / "old";
  fs::create_directories(dir);
  std::ofstream(dir / "w.c") << "int f(void) { int unused; return 0; }\n";
  const fs::path old_gcc = dir / "gcc-9";
  std::ofstream(old_gcc) << "#!/bin/sh\n"
                            "for a; do case $a in -fdiagnostics-urls*)\n"
                            "  echo \"gcc-9: error: unrecognized command-line option '$a'\" >&2\n"
                            "  exit 1;; esac; done\n"
                            "exec /usr/bin/gcc -fdiagnostics-urls=never \"$@\"\n";
  fs::permissions(old_gcc, fs::perms::owner_all);
  const std::vector<std::string> line = {old_gcc, "-Wall", "-c", "w.c", "-o", "w.o"};
  std::vector<std::string> launched = line;
  launched.insert(launched.begin(), KESTRUM_LAUNCH_EXE);
  const std::vector<std::string> env = terminal_env(home, "xterm-256color");

  const TerminalRun plain = run_on_terminal(line, env, dir);
  const std::string object = read_file(dir / "w.o");
  ASSERT_EQ(plain.status, 0) << plain.screen;
  ASSERT_TRUE(coloured(plain.screen)) << plain.screen;
  for (int round = 0; round < 2; ++round) {
    fs::remove(dir / "w.o");
    const TerminalRun through = run_on_terminal(launched, env, dir);
    EXPECT_EQ(through.status, 0) << through.screen;
    EXPECT_EQ(through.screen, plain.screen) << "round " << round;
    EXPECT_EQ(read_file(dir / "w.o"), object) << "round " << round;
  }
}

} // namespace
} // namespace launcher_test
