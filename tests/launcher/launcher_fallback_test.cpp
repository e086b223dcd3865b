// The lines kestrum-launch runs itself leave the build as a plain run would, and never wait on a
// daemon for ever: a daemon that takes a line and never answers is found deaf by a Ping on a
// second connection and the line runs here after one line; archive lines run with no daemon leave
// no file but the archive; and the short spellings of its own options.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/files.hpp"

namespace launcher_test {
namespace {

using namespace kestrum_test_client;
using kestrum_testing::read_file;
using kestrum_testing::write_file;

// Accepts every connection and reads what comes, but answers nothing and closes nothing until
// it is destroyed: a daemon whose requests hang.
class DeafDaemon {
public:
  explicit DeafDaemon(const TempHome& h) : fd_(listen_at(h.endpoint())) {
    if (fd_ < 0) throw std::runtime_error("deaf daemon cannot listen");
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~DeafDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (const int c : held_) ::close(c);
  }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

private:
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

TEST(LauncherFallback, ADaemonThatNeverAnswersLeavesTheLineToRunHere) {
  TempHome home;
  const fs::path dir = home.root() / "w";
  fs::create_directories(dir);
  write_file(dir / "w.c", "int f(void) { int unused; return 0; }\n");
  const std::vector<std::string> line = {"gcc", "-Wall", "-c", "w.c", "-o", "w.o"};
  const RunResult plain = run_bounded({line, home.environment(), dir.native(), 60s});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string object = read_file(dir / "w.o");
  fs::remove(dir / "w.o");

  DeafDaemon deaf(home);
  std::vector<std::string> env = home.environment();
  env.push_back("KESTRUM_LAUNCH_CHECK_MS=10");
  std::vector<std::string> through = line;
  through.insert(through.begin(), KESTRUM_LAUNCH_EXE);
  const RunResult launched = run_bounded({through, env, dir.native(), 300s});
  EXPECT_FALSE(launched.timed_out);
  EXPECT_EQ(launched.status, 0);
  EXPECT_EQ(launched.out, plain.out);
  EXPECT_EQ(launched.err, "kestrum-launch: the daemon at " + home.endpoint() + " (pid " +
                              std::to_string(::getpid()) +
                              ") does not answer a ping within 5 s; running gcc without the "
                              "cache\n" +
                              plain.err);
  EXPECT_EQ(read_file(dir / "w.o"), object);
  // The request, and the Ping beside it (taken in by the fake's own thread).
  for (int i = 0; i < 60000 && deaf.connections() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(deaf.connections(), 2u);
}

// An archive line with no daemon runs here and leaves what the plain line leaves: the archive,
// no second name of it beside it.
TEST(LauncherFallback, ArchiveLinesWithNoDaemonLeaveNoFileButTheArchive) {
  TempHome home;
  const fs::path dir = home.root() / "w";
  fs::create_directories(dir);
  for (const char* unit : {"a", "b", "c"})
    write_file(dir / (std::string(unit) + ".c"), std::string("int ") + unit + "_v = 1;\n");
  ASSERT_EQ(run_bounded({{"gcc", "-c", "a.c", "b.c", "c.c"}, home.environment(), dir.native(), 60s})
                .status,
            0);
  const std::vector<std::vector<std::string>> lines = {
      {"ar", "qc", "lib.a", "a.o"}, {"ar", "q", "lib.a", "b.o"}, {"ar", "rcs", "lib.a", "c.o"},
      {"ar", "d", "lib.a", "a.o"},  {"ar", "s", "lib.a"},
  };
  std::vector<std::string> env = home.environment();
  env.push_back("KESTRUM_NO_DAEMON_START=1");
  for (const auto& line : lines) {
    std::vector<std::string> through = line;
    through.insert(through.begin(), KESTRUM_LAUNCH_EXE);
    const RunResult r = run_bounded({through, env, dir.native(), 60s});
    EXPECT_EQ(r.status, 0) << line[1] << ": " << r.err;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.c", "a.o", "b.c", "b.o", "c.c", "c.o", "lib.a"}));
  const RunResult members = run_bounded({{"ar", "t", "lib.a"}, home.environment(), dir.native()});
  EXPECT_EQ(members.out, "b.o\nc.o\n");
}

// With no daemon at the endpoint the launcher starts one, and when that cannot be done the line
// still runs here, after one note that says why: no program to start, or one that ended before
// it answered (a stand-in here, which says what it was started with: the arguments, its own
// session, standard input from /dev/null, the log for its output).
TEST(LauncherFallback, ADaemonThatCannotBeStartedLeavesOneNote) {
  struct Row {
    const char* what;
    bool stand_in;
    std::string why; // after the reason the endpoint was not reached
  };
  const Row rows[] = {
      {"no daemon program", false,
       " and could not be started (kestrum-daemon is neither beside kestrum-launch nor on "
       "PATH)"},
      {"a daemon that ends at once", true,
       "; the daemon started for it ended before it answered (see {log})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempHome home;
    const fs::path dir = home.root() / "w";
    const fs::path bin = home.root() / "bin";
    fs::create_directories(dir);
    fs::create_directories(bin);
    write_file(dir / "a.c", "int a(void) { return 1; }\n");
    std::vector<std::string> env;
    for (const std::string& e : home.environment())
      if (!e.starts_with("KESTRUM_NO_DAEMON_START=")) env.push_back(e);
    if (row.stand_in) {
      write_file(bin / "kestrum-daemon", "#!/bin/sh\n"
                                         "echo \"started: $*\"\n"
                                         "ps -o sid= -p $$ > \"" +
                                             (home.root() / "sid").native() +
                                             "\"\n"
                                             "readlink /proc/$$/fd/0\n"
                                             "exit 1\n");
      fs::permissions(bin / "kestrum-daemon", fs::perms::owner_all);
      for (std::string& e : env)
        if (e.starts_with("PATH=")) e = "PATH=" + bin.native() + ":" + e.substr(5);
    }
    const RunResult r = run_bounded(
        {{KESTRUM_LAUNCH_EXE, "gcc", "-c", "a.c", "-o", "a.o"}, env, dir.native(), 120s});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "a.o"));
    const fs::path log = home.cache() / "logs" / "daemon.log";
    std::string why = row.why;
    if (const auto at = why.find("{log}"); at != std::string::npos)
      why.replace(at, 5, log.native());
    EXPECT_EQ(r.err, "kestrum-launch: the daemon was not reached at " + home.endpoint() +
                         " (No such file or directory)" + why +
                         "; running gcc without the cache\n");
    if (row.stand_in) {
      EXPECT_EQ(read_file(log),
                "started: --foreground --endpoint " + home.endpoint() + "\n/dev/null\n");
      const std::string sid = read_file(home.root() / "sid");
      EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0))) << "not the build's session";
    } else {
      EXPECT_FALSE(fs::exists(log));
    }
  }
}

TEST(LauncherFallback, ShortSpellingsOfItsOwnOptions) {
  TempHome home;
  for (const auto& [short_form, long_form] :
       {std::pair<std::string, std::string>{"-h", "--help"}, {"-V", "--version"}}) {
    const RunResult s = run_bounded({{KESTRUM_LAUNCH_EXE, short_form}, home.environment(), "/"});
    const RunResult l = run_bounded({{KESTRUM_LAUNCH_EXE, long_form}, home.environment(), "/"});
    EXPECT_EQ(s.status, 0) << short_form;
    EXPECT_EQ(s.out, l.out) << short_form;
    EXPECT_FALSE(s.out.empty());
    EXPECT_EQ(s.err, "");
  }
}

} // namespace
} // namespace launcher_test
