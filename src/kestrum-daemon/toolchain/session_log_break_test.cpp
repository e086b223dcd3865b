// The session log named the way a client may name it: relative to the directory it works in.
#include "kestrum-daemon/toolchain/session_log.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_testing::TempDir;

// The daemon's own working directory for the length of a test.
class WorkingDirScope {
public:
  explicit WorkingDirScope(const std::filesystem::path& dir)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirScope() { std::filesystem::current_path(old_); }
  WorkingDirScope(const WorkingDirScope&) = delete;
  WorkingDirScope& operator=(const WorkingDirScope&) = delete;

private:
  std::filesystem::path old_;
};

// A session started in /client with the log file "logs/build.log" logs to
// /client/logs/build.log, not to a file of that name under whatever directory the daemon was
// started in.
TEST(WriteSessionLogBreak, RelativeLogFileIsTheClientsNotTheDaemons) {
  TempDir client;
  TempDir daemon;
  std::filesystem::create_directories(client.path() / "logs");
  std::filesystem::create_directories(daemon.path() / "logs");
  const WorkingDirScope cwd(daemon.path());
  kestrum_depgraph::SessionManager sessions{std::chrono::seconds(300)};
  const auto id =
      sessions.create(1, client.path().string(), kestrum_core::NormalizedPath("logs/build.log"),
                      kestrum_depgraph::TrackStats::No, std::nullopt);

  write_session_log(sessions, id, "[HIT] a.c -> a.o");

  EXPECT_EQ(kestrum_testing::read_file(client.path() / "logs/build.log"), "[HIT] a.c -> a.o\n");
  EXPECT_FALSE(std::filesystem::exists(daemon.path() / "logs/build.log"));
}

} // namespace
} // namespace kestrum_daemon::toolchain
