// The cache is there when a build needs it: with no daemon at its endpoint, kestrum-launch starts
// one (the built daemon, found on PATH here, as an install finds it beside the launcher), detached
// from the build, and uses it; many launchers at once start one daemon; a variable turns the start
// off; a daemon started with SIGHUP ignored keeps it ignored. Every daemon a test makes the
// launcher start is ended with the test (LaunchedDaemons).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "bounded_run.hpp"
#include "build_products.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "launched_daemon.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

constexpr int kUnits = 4;

kestrum_protocol::DaemonStatus status_of(const std::string& endpoint) {
  const Request status{Request::Status{}};
  const Response r = exchange(endpoint, status);
  return r.get_if<Response::Status>()->status;
}

// u0..u3 in an archive and a program linking main with it, built by Make with the tools named by
// CC and AR.
void write_project(const fs::path& root) {
  std::string objects, calls, decls;
  for (int i = 0; i < kUnits; ++i) {
    const std::string n = std::to_string(i);
    write_file(root / ("u" + n + ".c"), "int u" + n + "(int x) { return x + " + n + "; }\n");
    objects += " u" + n + ".o";
    calls += " + u" + n + "(argc)";
    decls += "int u" + n + "(int);\n";
  }
  write_file(root / "main.c", decls + "int main(int argc, char **argv) { (void)argv; return (0" +
                                  calls + ") & 1; }\n");
  write_file(root / "Makefile", "CC = gcc\nAR = ar\n"
                                "app: main.o libu.a\n\t$(CC) main.o libu.a -o app\n"
                                "libu.a:" +
                                    objects +
                                    "\n\trm -f $@ && $(AR) rcs $@ $^\n"
                                    "%.o: %.c\n\t$(CC) -O2 -c $< -o $@\n");
}

RunResult make(const fs::path& root, const std::vector<std::string>& env, bool launcher) {
  std::vector<std::string> argv = {"make", "-j4", "-C", root.native()};
  if (launcher) {
    argv.push_back(std::string("CC=") + KESTRUM_LAUNCH_EXE + " gcc");
    argv.push_back(std::string("AR=") + KESTRUM_LAUNCH_EXE + " ar");
  }
  return run_bounded({argv, env, root.native(), 600s});
}

// The group, session and controlling terminal of a process, from /proc/PID/stat.
struct Detachment {
  long pgrp = 0, session = 0, tty = 0;
};
Detachment detachment_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  long ppid = 0;
  char state = 0;
  Detachment d;
  std::sscanf(text.c_str() + text.rfind(')') + 1, " %c %ld %ld %ld %ld", &state, &ppid, &d.pgrp,
              &d.session, &d.tty);
  return d;
}

TEST(DaemonStart, TheFirstBuildStartsTheDaemonAndTheSecondHits) {
  TempHome home;
  LaunchedDaemons daemons(home);
  const fs::path root = home.root() / "proj";
  write_project(root);
  ASSERT_EQ(make(root, home.environment(), false).status, 0);
  const auto plain = products_of(root);
  remove_products(root);
  ASSERT_TRUE(daemons.running().empty());

  const RunResult first = make(root, daemons.environment(), true);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(products_of(root), plain);
  EXPECT_EQ(first.err.find("kestrum-launch: the daemon"), std::string::npos) << first.err;
  EXPECT_EQ(daemons.starts(), 1u) << daemons.log_text();
  const std::vector<pid_t> running = daemons.running();
  ASSERT_EQ(running.size(), 1u) << daemons.log_text();
  // Detached from the build: another session and group than the build's, no controlling
  // terminal, nothing of the build's open but its output, which goes to the log.
  const pid_t daemon = running.front();
  const Detachment d = detachment_of(daemon);
  EXPECT_NE(d.session, static_cast<long>(::getsid(0)));
  EXPECT_NE(d.pgrp, static_cast<long>(::getpgrp()));
  EXPECT_EQ(d.tty, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/fd/0"), "/dev/null");
  for (const char* fd : {"1", "2"})
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/fd/" + fd),
              daemons.log_file());
  const auto after_first = status_of(home.endpoint());
  EXPECT_EQ(after_first.cache_misses, kUnits + 1u);

  remove_products(root);
  const RunResult second = make(root, daemons.environment(), true);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(products_of(root), plain);
  const auto after_second = status_of(home.endpoint());
  EXPECT_EQ(after_second.cache_hits - after_first.cache_hits, kUnits + 1u);
  EXPECT_EQ(daemons.starts(), 1u) << daemons.log_text();
}

TEST(DaemonStart, SixteenLaunchersAtOnceStartOneDaemon) {
  constexpr int kLaunchers = 16;
  TempHome home;
  LaunchedDaemons daemons(home);
  const fs::path root = home.root() / "proj";
  fs::create_directories(root);
  std::vector<std::string> plain(kLaunchers);
  for (int i = 0; i < kLaunchers; ++i) {
    const std::string n = std::to_string(i);
    write_file(root / ("s" + n + ".c"), "int s" + n + "(void) { return " + n + "; }\n");
    ASSERT_EQ(run_bounded({{"gcc", "-c", "s" + n + ".c", "-o", "s" + n + ".o"},
                           home.environment(),
                           root.native(),
                           120s})
                  .status,
              0);
    plain[static_cast<std::size_t>(i)] = read_file(root / ("s" + n + ".o"));
    fs::remove(root / ("s" + n + ".o"));
  }
  std::vector<RunResult> runs(kLaunchers);
  std::vector<std::thread> threads;
  const std::vector<std::string> env = daemons.environment();
  for (int i = 0; i < kLaunchers; ++i)
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      runs[static_cast<std::size_t>(i)] =
          run_bounded({{KESTRUM_LAUNCH_EXE, "gcc", "-c", "s" + n + ".c", "-o", "s" + n + ".o"},
                       env,
                       root.native(),
                       600s});
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kLaunchers; ++i) {
    const std::string n = std::to_string(i);
    const RunResult& r = runs[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << i;
    EXPECT_EQ(read_file(root / ("s" + n + ".o")), plain[static_cast<std::size_t>(i)]) << i;
  }
  EXPECT_EQ(daemons.starts(), 1u) << daemons.log_text();
  EXPECT_EQ(daemons.running().size(), 1u) << daemons.log_text();
  EXPECT_EQ(status_of(home.endpoint()).cache_misses, std::uint64_t{kLaunchers});
}

// A CI that wants a plain build says so: no daemon is started, the line runs here with one note.
TEST(DaemonStart, TheVariableTurnsTheStartOff) {
  TempHome home;
  LaunchedDaemons daemons(home);
  const fs::path root = home.root() / "proj";
  fs::create_directories(root);
  write_file(root / "a.c", "int a(void) { return 1; }\n");
  std::vector<std::string> env = daemons.environment();
  env.push_back("KESTRUM_NO_DAEMON_START=1");
  const RunResult r = run_bounded(
      {{KESTRUM_LAUNCH_EXE, "gcc", "-c", "a.c", "-o", "a.o"}, env, root.native(), 120s});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kestrum-launch: the daemon was not reached at " + home.endpoint() +
                       " (No such file or directory); running gcc without the cache\n");
  EXPECT_TRUE(fs::exists(root / "a.o"));
  EXPECT_TRUE(daemons.running().empty());
  EXPECT_FALSE(fs::exists(daemons.log_file()));
}

// Started under nohup, the daemon outlives its terminal: the ignored SIGHUP stays ignored, and
// the interrupt that follows it is the one that stops the daemon.
TEST(DaemonStart, AnIgnoredHangupStaysIgnored) {
  TempHome home;
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &old);
  DaemonProcess d(home);
  ::sigaction(SIGHUP, &old, nullptr);
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  d.signal(SIGHUP);
  d.signal(SIGINT);
  EXPECT_EQ(d.wait_exit(60s), 0) << d.log_text();
  EXPECT_EQ(d.count_lines("received SIGHUP"), 0u) << d.log_text();
  EXPECT_EQ(d.count_lines("received Ctrl+C — shutting down"), 1u) << d.log_text();
}

} // namespace
} // namespace e2e
