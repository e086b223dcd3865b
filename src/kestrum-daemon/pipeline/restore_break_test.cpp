// Restores and detaches against what a build tree can hold: restores racing for one output, and
// archives reached through symbolic links and updated by the real archiver.
#include "kestrum-daemon/pipeline/restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::pipeline {
namespace {

using kestrum_testing::read_file;
using kestrum_testing::TempDir;
using platform::SharedBytes;

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Several requests hitting one artifact at once all restore the same output over the stale one
// a previous build left. Whichever wins, the build directory must hold the output and nothing
// else, and the payload no name beyond the output's.
TEST(RestoreRace, ConcurrentLinkRestoresLeaveNoTemporaryNames) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "artifacts");
  std::filesystem::create_directories(dir.path() / "build");
  const std::string payload = dir.write("artifacts/key_0", "object bytes");
  const SharedBytes data = SharedBytes::copy_of("object bytes");
  const std::string out = dir.file("build/out.o");
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::filesystem::remove(out);
    kestrum_testing::write_file(out, "stale object");
    std::barrier start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        EXPECT_TRUE(write_cached_output(out, payload, data, std::nullopt).has_value());
      });
    threads.clear();
    ASSERT_EQ(names_in(dir.path() / "build"), std::vector<std::string>{"out.o"})
        << "round " << round;
    ASSERT_EQ(lstat_of(payload).st_nlink, 2u) << "round " << round;
  }
  EXPECT_EQ(read_file(out), "object bytes");
}

} // namespace
} // namespace kestrum_daemon::pipeline
