// Crash reports from real panics inside tasks, the standard-error lines, and the next start's
// warning and marker.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kestrum-daemon/server/crash.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kestrum_testing::read_file;

// Inner empty lines are kept, but a final newline adds no element: "a\n\n" gives "a" and "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A fresh directory, and standard error redirected into a file while the test runs.
class CrashTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = tmp_.path();
    stderr_path_ = dir_ / "stderr.txt";
    // Keeps the real standard error open under another descriptor, so that TearDown can put it
    // back.
    saved_stderr_ = ::dup(STDERR_FILENO);
    const int fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // A fixed filter and no colour codes let the tests compare the ends of log lines as plain
    // text.
    platform::log::set_filter(*platform::log::Filter::parse("info"));
    platform::log::set_colour(platform::log::Colour::Off);
    // The writer captures the fixture, so TearDown must remove it before the fixture goes. The
    // mutex covers lines logged from other threads.
    platform::log::set_writer([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    platform::log::set_writer({});
    // The hook is process-wide; left in place, a panic in a later test would still write to this
    // test's directory.
    platform::set_crash_hook(nullptr);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
  }
  std::string captured_stderr() { return read_file(stderr_path_); }
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu_);
    return log_lines_;
  }

  kestrum_testing::TempDir tmp_{"kestrum-crash"};
  fs::path dir_;
  fs::path stderr_path_;
  int saved_stderr_ = -1;
  std::mutex log_mu_;
  std::vector<std::string> log_lines_;
};

// The task suspends once through a post, so the invariant fails in a resumed coroutine on a
// runtime thread, not in the test's own thread.
TEST_F(CrashTest, InvariantFailureInsideATaskWritesTheReportAndTheDaemonGoesOn) {
  const fs::path crashes = dir_ / "cache" / "crashes";
  install_panic_hook(crashes);
  platform::Runtime rt(2);
  // The 3 is the distance from here to the KESTRUM_INVARIANT line. A line added or removed between
  // the two, even a comment, must change it, or the location check below fails.
  const unsigned line = __LINE__ + 3;
  platform::spawn_task(rt.executor(), []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    KESTRUM_INVARIANT(false, "session table out of step");
  });
  // Symbolising the backtrace under a sanitizer on a loaded machine can take many seconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The hook prints this line after the report is closed, so once it shows up the file can be read
  // in full.
  while (captured_stderr().find("dump written") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);

  // The runtime still serves.
  auto alive = asio::co_spawn(
      rt.executor(), []() -> asio::awaitable<int> { co_return 1; }(), asio::use_future);
  EXPECT_EQ(alive.get(), 1);

  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(crashes)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  const std::string name = reports[0].filename().string();
  ASSERT_TRUE(name.starts_with("crash-") && name.ends_with(".txt")) << name;
  // Drops the 6 characters of "crash-" and the 4 of ".txt": a name of 20 characters leaves 10
  // digits from position 6.
  const std::string secs = name.substr(6, name.size() - 10);

  EXPECT_EQ(captured_stderr(),
            "[kestrum] daemon crashed — dump written to " + reports[0].string() + "\n");

  const std::string text = read_file(reports[0]);
  const auto lines = lines_of(text);
  // Twelve lines up to "Backtrace:", at least one frame and the closing empty line make 14. The
  // assertion also keeps the indexing below in range.
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[0], "kestrum daemon crash report");
  EXPECT_EQ(lines[1], std::string(27, '='));
  // Must follow `kDaemonVersion`, as must the summaries expected in the tests below. The next two
  // lines hold only for a Linux build on x86_64.
  EXPECT_EQ(lines[2], "Version: 1.2.14");
  EXPECT_EQ(lines[3], "OS: linux");
  EXPECT_EQ(lines[4], "Arch: x86_64");
  EXPECT_EQ(lines[5], "PID: " + std::to_string(::getpid()));
  EXPECT_EQ(lines[6], "Timestamp: " + secs);
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "Panic:");
  const std::string prefix = "panicked at 'session table out of step', ";
  ASSERT_TRUE(lines[9].starts_with(prefix)) << lines[9];
  const std::string where = lines[9].substr(prefix.size());
  EXPECT_TRUE(where.find("crash_test.cpp:" + std::to_string(line) + ":") != std::string::npos)
      << where;
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "Backtrace:");
  EXPECT_TRUE(lines[12].starts_with("   0: ")) << lines[12];
  // The frames end with a newline and the template adds one more.
  EXPECT_TRUE(text.ends_with("\n\n"));
}

TEST_F(CrashTest, AReportThatCannotBeWrittenShowsThePanicOnStandardError) {
  // With a regular file as its parent the directory cannot be created whatever the user's rights,
  // so the write fails for root too.
  std::ofstream(dir_ / "blocker") << "a file where the directory should go";
  // Installing only stores the path, so the failure does not show until the panic.
  install_panic_hook(dir_ / "blocker" / "crashes");
  platform::run_guarded([] { platform::panic("lost the lock"); });
  const auto err = captured_stderr();
  const auto lines = lines_of(err);
  // The message that would have gone into the report is printed after an empty line, which makes
  // three lines.
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_EQ(lines[0], "[kestrum] daemon crashed — failed to write crash dump");
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(lines[2].starts_with("[kestrum] panicked at 'lost the lock', ")) << lines[2];
}

TEST_F(CrashTest, TwoReportsInOneSecondAreBothKept) {
  const fs::path crashes = dir_ / "crashes";
  std::optional<fs::path> first, second;
  do { // retry if the two writes straddle a second boundary
    // A retry must start empty: files left from a split attempt would add warnings to the single
    // one expected below.
    fs::remove_all(crashes);
    first = write_crash_dump(crashes, "panicked at 'one', a.cpp:1:1", "   0: f\n");
    second = write_crash_dump(crashes, "panicked at 'two', b.cpp:2:2", "   0: g\n");
  } while (first != second);
  // Two failed writes also compare equal and leave the loop; this catches them.
  ASSERT_TRUE(first);
  const std::string text = read_file(*first);
  const std::string pid = std::to_string(::getpid());
  // Rebuilds the first report from the seconds in its file name, so the comparison does not depend
  // on the clock now.
  const std::string one = crash_report_text("panicked at 'one', a.cpp:1:1", "   0: f\n",
                                            static_cast<std::uint32_t>(::getpid()),
                                            std::stoull(first->stem().string().substr(6)));
  ASSERT_TRUE(text.starts_with(one));
  EXPECT_TRUE(text.substr(one.size()).starts_with("\nkestrum daemon crash report\n"));
  EXPECT_NE(text.find("panicked at 'two', b.cpp:2:2"), std::string::npos);

  check_previous_crashes(crashes);
  const auto log = logged();
  // Warnings are counted per file, not per report: two reports in one file give one, with the
  // summary taken from the first.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with("\n  Version: 1.2.14, Panic:")) << log[0];
}

TEST_F(CrashTest, NextStartWarnsOnceAndMarksTheReport) {
  const fs::path crashes = dir_ / "crashes";
  const auto report = write_crash_dump(crashes, "panicked at 'x', y.cpp:3:4", "");
  ASSERT_TRUE(report);
  std::ofstream(crashes / "crash-5.TXT") << "Version: 9\n";             // wrong extension case
  std::ofstream(crashes / "crash-6.txt");                               // empty report
  // The first line alone would be a valid summary; the bytes after it are not UTF-8, so the whole
  // file counts as unreadable.
  std::ofstream(crashes / "crash-7.txt") << "Version: 1\r\n\xff\xfe\n"; // not text

  check_previous_crashes(crashes);
  auto log = logged();
  // The real report, the empty one and the unreadable one each give a warning; `.TXT` does not
  // match, as the extension is compared by exact case.
  ASSERT_EQ(log.size(), 3u);
  std::sort(log.begin(), log.end());
  auto warning = [](const fs::path& p, const std::string& summary) {
    return " kestrum_daemon::crash: daemon crashed during previous session: " + p.string() +
           "\n  " + summary;
  };
  auto has_warning = [&](const std::string& expected) {
    // Matches the end of the line, since what the logger puts before the target is not fixed here.
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.find(" WARN ") != std::string::npos && l.ends_with(expected);
    });
  };
  EXPECT_TRUE(has_warning(warning(*report, "Version: 1.2.14, Panic:")));
  // An empty report is still announced, with nothing after the indent.
  EXPECT_TRUE(has_warning(warning(crashes / "crash-6.txt", "")));
  EXPECT_TRUE(has_warning(warning(crashes / "crash-7.txt", "unable to read crash dump")));
  fs::path marker = *report;
  marker.replace_extension("reported");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  EXPECT_FALSE(fs::exists(crashes / "crash-5.reported"));

  check_previous_crashes(crashes); // third start: nothing new
  // The captured lines add up over both calls, so an unchanged 3 means that the second scan logged
  // nothing, for the unreadable report as well.
  EXPECT_EQ(logged().size(), 3u);
}

} // namespace
} // namespace kestrum_daemon::server
