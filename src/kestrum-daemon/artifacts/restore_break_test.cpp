// Restores and detaches against what a build tree can hold: restores racing for one output, and
// archives reached through symbolic links and updated by the real archiver.
#include "kestrum-daemon/artifacts/restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::artifacts {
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
  kestrum_daemon::artifacts::testing::SealedPayload sealed(payload, data);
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
        EXPECT_TRUE(
            write_cached_output(out, payload, data, std::nullopt, sealed.proof()).has_value());
      });
    threads.clear();
    ASSERT_EQ(names_in(dir.path() / "build"), std::vector<std::string>{"out.o"})
        << "round " << round;
    // Linked by one of them, or written by each where the others' links came between: never
    // a second name of the payload.
    ASSERT_LE(lstat_of(payload).st_nlink, 2u) << "round " << round;
    ASSERT_EQ(read_file(out), "object bytes") << "round " << round;
  }
  EXPECT_EQ(read_file(out), "object bytes");
}

void run_ar(const std::filesystem::path& dir, std::vector<std::string> args) {
  const auto r =
      platform::run_process({"ar", std::move(args), dir.string(), {}, std::nullopt, {}, {}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_bytes;
}

// The archiver updates an archive that a hit restored (two outputs of the tree restored from one
// payload): a restore of an archive writes a file of its own, never a link to the payload.
// Whatever the archiver's mode, and whether the build names the archive itself or a symbolic
// link to it, the payload and the other output keep their bytes.
TEST(DetachOutputWithArchiver, PayloadSurvivesEveryUpdate) {
  struct Case {
    const char* name;
    std::vector<std::string> ar_args; // the archive's name is appended after the first
    bool through_symlink;
  };
  const Case cases[] = {
      {"replace", {"r"}, false},
      {"quick append", {"q"}, false},
      {"replace, create, index", {"rcs"}, false},
      {"deterministic replace", {"rD"}, false},
      {"replace through a link", {"r"}, true},
      {"quick append through a link", {"q"}, true},
      {"deterministic index through a link", {"rcsD"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    kestrum_testing::write_file(dir.file("a.o"), "member a");
    kestrum_testing::write_file(dir.file("b.o"), "member b");
    run_ar(dir.path(), {"rc", "payload.a", "a.o"});
    const std::string payload = dir.file("payload.a");
    const std::string stored = read_file(payload);
    const SharedBytes data = SharedBytes::copy_of(stored);
    ASSERT_TRUE(write_in_place_output(dir.file("lib.a"), data.span(), std::nullopt, {}));
    ASSERT_TRUE(write_in_place_output(dir.file("other.a"), data.span(), std::nullopt, {}));
    ASSERT_EQ(lstat_of(payload).st_nlink, 1u) << "lib.a and other.a files of their own";
    std::string named = "lib.a";
    if (c.through_symlink) {
      named = "current.a";
      ASSERT_EQ(::symlink("lib.a", dir.file(named).c_str()), 0);
    }

    ASSERT_TRUE(detach_output(dir.file(named), KeepContent::Yes).has_value());
    std::vector<std::string> args = c.ar_args;
    args.insert(args.end(), {named, "b.o"});
    run_ar(dir.path(), args);

    EXPECT_EQ(read_file(payload), stored);
    EXPECT_EQ(read_file(dir.file("other.a")), stored);
    const std::string updated = read_file(dir.file("lib.a"));
    EXPECT_NE(updated.find("member a"), std::string::npos);
    EXPECT_NE(updated.find("member b"), std::string::npos);
    if (c.through_symlink) {
      EXPECT_TRUE(S_ISLNK(lstat_of(dir.file(named)).st_mode)) << "the build's link stays";
    }
  }
}

// A compiler writing its object through a symbolic link to a restored output writes the
// link's target: detaching without keeping the content removes that target's tie to the
// payload, not the build's link.
TEST(DetachOutputWithArchiver, LinkToARestoredOutputIsDetachedAtItsTarget) {
  TempDir dir;
  const std::string payload = dir.write("payload_0", "object");
  const SharedBytes data = SharedBytes::copy_of("object");
  kestrum_daemon::artifacts::testing::SealedPayload sealed(payload, data);
  ASSERT_TRUE(write_cached_output(dir.file("real.o"), payload, data, std::nullopt, sealed.proof()));
  ASSERT_EQ(::symlink("real.o", dir.file("out.o").c_str()), 0);
  const std::string dangling = dir.file("dangling.o");
  ASSERT_EQ(::symlink("nowhere.o", dangling.c_str()), 0);

  ASSERT_TRUE(detach_output(dir.file("out.o"), KeepContent::No).has_value());
  ASSERT_TRUE(detach_output(dangling, KeepContent::No).has_value());

  // What the compiler then does: open the output for writing, following the link.
  kestrum_testing::write_file(dir.file("out.o"), "new object");
  EXPECT_EQ(read_file(payload), "object");
  EXPECT_EQ(lstat_of(payload).st_nlink, 1u);
  EXPECT_TRUE(S_ISLNK(lstat_of(dir.file("out.o")).st_mode));
  EXPECT_EQ(read_file(dir.file("real.o")), "new object");
  EXPECT_TRUE(S_ISLNK(lstat_of(dangling).st_mode));
}

} // namespace
} // namespace kestrum_daemon::artifacts
