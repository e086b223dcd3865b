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
