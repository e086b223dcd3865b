/*
 * Exercises `write_session_log` on real files: appending to an existing log, starting a new one
 * after a rename, losing the line quietly when there is nowhere to put it, and keeping lines whole
 * under concurrent writers. Each test builds its own `Fixture`, opens sessions through it and
 * checks what ends up on disk, so the tests share no state.
 */
#include "kestrum-daemon/toolchain/session_log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_depgraph::SessionId;
using kestrum_depgraph::SessionManager;
using kestrum_depgraph::TrackStats;
using kestrum_testing::read_file;
using kestrum_testing::TempDir;

struct Fixture {
  TempDir dir;
  SessionManager sessions{std::chrono::seconds(300)};

  // None opens a session without a log file. The session's working directory is the temporary one,
  // so a relative name would also land there.
  SessionId open(std::optional<std::string> log) {
    std::optional<kestrum_core::NormalizedPath> log_file;
    if (log) log_file = kestrum_core::NormalizedPath(*log);
    return sessions.create(1, dir.path().string(), log_file, TrackStats::Yes, std::nullopt);
  }
  bool dir_is_empty() const { return std::filesystem::is_empty(dir.path()); }
};

TEST(WriteSessionLog, AppendsOneLinePerCallToTheSessionsFile) {
  Fixture f;
  const std::string log = f.dir.write("build.log", "earlier line\n");
  ::chmod(log.c_str(), 0644);
  const SessionId id = f.open(log);
  write_session_log(f.sessions, id, "[HIT] /w/a.c -> /w/a.o");
  write_session_log(f.sessions, id, "[MISS] /w/b.c -> /w/b.o (reason: cold)");
  EXPECT_EQ(read_file(log),
            "earlier line\n[HIT] /w/a.c -> /w/a.o\n[MISS] /w/b.c -> /w/b.o (reason: cold)\n");

  // Moved away by the client: the next line starts a new file, readable by its owner only.
  std::filesystem::rename(log, f.dir.file("old.log"));
  write_session_log(f.sessions, id, "non-cacheable: multiple outputs");
  EXPECT_EQ(read_file(log), "non-cacheable: multiple outputs\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The first file was set to 0644, so 0600 shows that this one was newly created and did not
  // inherit the old mode. The mask strips the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteSessionLog, WritesNothingWhereNothingCanBeWritten) {
  Fixture f;
  const SessionId without_log = f.open(std::nullopt);
  write_session_log(f.sessions, without_log, "[HIT] a -> b");
  write_session_log(f.sessions, SessionId::random(), "[HIT] a -> b"); // unknown session
  EXPECT_TRUE(f.dir_is_empty());

  // Opening with O_CREAT makes the file but not its parent directories, so the directory must
  // still be empty afterwards.
  const SessionId in_missing_dir = f.open(f.dir.file("no/such/dir/build.log"));
  write_session_log(f.sessions, in_missing_dir, "[HIT] a -> b");
  EXPECT_TRUE(f.dir_is_empty());

  // A pipe nobody reads loses the line instead of holding up the request.
  const std::string fifo = f.dir.file("pipe.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // There is nothing to assert: the test passes by returning. A blocking open for writing would
  // wait here for a reader that never comes.
  write_session_log(f.sessions, f.open(fifo), "[HIT] a -> b");
}

TEST(WriteSessionLog, ConcurrentLinesStayWhole) {
  Fixture f;
  const std::string log = f.dir.file("build.log");
  const SessionId id = f.open(log);
  constexpr int kThreads = 8, kLines = 200;
  // The thread and line numbers make each text unique, so a lost, doubled or torn line shows up in
  // the final comparison.
  const auto line_of = [](int t, int i) {
    return "[MISS] /src/t" + std::to_string(t) + "/file" + std::to_string(i) +
           ".c -> out.o (reason: " + std::string(64, 'x') + ")";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) write_session_log(f.sessions, id, line_of(t, i));
    });
  for (auto& t : threads) t.join();
  std::istringstream text(read_file(log));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // 8 threads with 200 lines each must give 1600 lines; a split or merged line would already
  // change the count.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) expected.push_back(line_of(t, i));
  // Threads may append in any order, so both sides are sorted. Text order puts "file10" before
  // "file2", which does no harm as both sides follow it.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace kestrum_daemon::toolchain
