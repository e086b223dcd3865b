/*
 * Exercises the search for shared libraries that a tool run leaves beside its named output, and
 * the locks that admit one holder per directory. The detection tests take a snapshot of a
 * temporary directory, change the directory, then ask which files are new or different since. They
 * cover the names that qualify, what counts as a change, the size and count limits, and a
 * directory that cannot be listed. The lock test runs coroutines on a real runtime, so its result
 * depends on the order in which they are started and released.
 */
#include "kestrum-daemon/toolchain/side_effects.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "platform/runtime.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace fs = std::filesystem;
using artifacts::testing::ArtifactDir;
using artifacts::testing::LogCapture;
using Names = std::set<std::string, std::less<>>;

// Sorted, so that a test can compare against a literal list whatever order the directory was
// listed in.
std::vector<std::string> names_of(const std::vector<SideEffectFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.file_name);
  std::sort(out.begin(), out.end());
  return out;
}

// A failed detection is recorded as a test failure and turned into an empty list, so the calling
// test goes on without reading a value that is not there.
std::vector<std::string> detect(const DirSnapshot& before, const ArtifactDir& dir,
                                std::string_view primary = "out", const Names& known = {}) {
  auto found = detect_side_effects(before, dir.fs().string(), primary, known);
  EXPECT_TRUE(found.has_value());
  return found ? names_of(*found) : std::vector<std::string>{};
}

// The version part after ".so" has to be dot-separated numbers: "libfoo.so.1.2" passes, while the
// bare trailing dot of "libfoo.so." and the "1a" of "libfoo.so.1a" do not. Case is ignored, and a
// byte that is not valid UTF-8 does not disqualify a name.
TEST(SideEffectNames, SharedLibraryNamesQualify) {
  const struct {
    const char* name;
    bool qualifies;
  } cases[] = {
      {"libfoo.so", true},         {"libfoo.so.1.2", true}, {"FOO.DLL", true},
      {"libbar.dylib", true},      {"libfoo.so.1", true},   {"LIBX.SO.3", true},
      {"libfoo.so.", false},       {"libfoo.so.1a", false}, {"libfoo.a", false},
      {"libfoo.so.1.so.x", false}, {"app", false},          {"libso", false},
      {"x.dll.bak", false},        {"lib\xff.so", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_shared_library_name(c.name), c.qualifies) << c.name;
}

TEST(SideEffects, NewAndChangedSharedLibrariesAreFoundOthersNot) {
  ArtifactDir dir;
  dir.write("libkept.so", "same");
  dir.write("librewritten.so", "old");
  dir.write("libgrown.so.1", "ab");
  fs::create_symlink("libkept.so", dir / "liblink.so");
  const DirSnapshot before = snapshot_directory(dir.fs().string());
  EXPECT_EQ(before.size(), 3u) << "the symbolic link is no regular file";

  // The same bytes written again get a new modification time; another size is a change too.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 5}};
  dir.write("librewritten.so", "old");
  // UTIME_OMIT leaves the access time alone; only the modification time is set, to a fixed value.
  // Relying on the clock would be fragile, since two quick writes can get the same time stamp.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "librewritten.so").c_str(), later, 0), 0);
  // Two bytes become three, so this file differs by size whatever its time stamp says.
  dir.write("libgrown.so.1", "abc");
  dir.write("libnew.dylib", "n");
  dir.write("libnew.a", "not a shared library");
  dir.write("out", "the primary output");
  dir.write("out.so", "named by the line");
  dir.write("app.so", "the primary, though a shared library");
  // A link to a new library and a directory named like one: both have qualifying names, yet
  // neither is a regular file, so neither is expected below.
  fs::create_symlink("libnew.dylib", dir / "libnewlink.so");
  fs::create_directory(dir / "dir.so");

  // Here app.so is passed as the primary and out.so as a known name, so both are left out, as is
  // libkept.so, which did not change.
  EXPECT_EQ(detect(before, dir, "app.so", Names{"out.so"}),
            (std::vector<std::string>{"libgrown.so.1", "libnew.dylib", "librewritten.so"}));
}

TEST(SideEffects, SizeAndCountLimits) {
  ArtifactDir dir;
  const DirSnapshot before = snapshot_directory(dir.fs().string());
  // The limit is inclusive: a file of exactly kMaxSideEffectBytes is reported and one a single
  // byte larger is skipped.
  dir.sparse("libexact.so", kMaxSideEffectBytes);
  dir.sparse("libover.so", kMaxSideEffectBytes + 1);
  {
    LogCapture log;
    EXPECT_EQ(detect(before, dir), (std::vector<std::string>{"libexact.so"}));
    const auto warned = log.containing("side-effect file exceeds size limit, skipping");
    ASSERT_EQ(warned.size(), 1u);
    // 52428800 is 50 * 1024 * 1024. Written out as a literal, it also fails the test when the
    // constant changes.
    EXPECT_NE(warned[0].find("file=libover.so size=52428801 limit=52428800"), std::string::npos)
        << warned[0];
  }
  // Ten files fill the limit exactly and twelve go past it. Both give ten results and one warning,
  // so the warning means that the limit was reached, even when no file was dropped.
  for (std::size_t count : {10u, 12u}) {
    SCOPED_TRACE(count);
    ArtifactDir many;
    const DirSnapshot empty = snapshot_directory(many.fs().string());
    for (std::size_t i = 0; i < count; ++i) many.write(fmt::format("lib{}.so", i), "x");
    LogCapture log;
    auto found = detect_side_effects(empty, many.fs().string(), "out", {});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), kMaxSideEffectFiles);
    EXPECT_EQ(log.containing("side-effect file count limit reached, truncating limit=10").size(),
              1u);
  }
}

TEST(SideEffects, ADirectoryThatCannotBeListed) {
  ArtifactDir dir;
  const std::string missing = (dir / "missing").string();
  // The snapshot of a missing directory is merely empty, while detection on the same path must
  // report the error, here ENOENT.
  EXPECT_TRUE(snapshot_directory(missing).empty());
  auto found = detect_side_effects({}, missing, "out", {});
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().is_os(ENOENT));
}

TEST(DirectoryLocks, OneHolderPerDirectoryAndNothingLeftBehind) {
  platform::Runtime rt(2);
  DirectoryLocks locks;
  std::promise<void> second_entered;
  // A coroutine lambda reads its captures through the closure: each closure must outlive its
  // coroutine, so they are named here and handed over by reference.
  auto run = [&](auto& body) { return asio::co_spawn(rt.executor(), body(), asio::use_future); };
  auto lock_b = [&]() -> asio::awaitable<DirectoryLocks::Held> {
    co_return co_await locks.lock("/a/b");
  };
  auto wait_for_b = [&]() -> asio::awaitable<void> {
    // The path has to be reduced to "/a/b" before it is compared, or this coroutine would get a
    // lock of its own and enter at once.
    DirectoryLocks::Held held = co_await locks.lock("/a/./b/");
    second_entered.set_value();
  };
  auto lock_c = [&]() -> asio::awaitable<DirectoryLocks::Held> {
    co_return co_await locks.lock("/a/c");
  };
  DirectoryLocks::Held first = run(lock_b).get();
  // The same directory spelled another way waits; another directory does not.
  auto waiting = run(wait_for_b);
  DirectoryLocks::Held other = run(lock_c).get();
  auto entered = second_entered.get_future();
  // The short wait shows that the second holder is still kept out; the 60 seconds after the
  // release only bound a failing run, since a passing one returns as soon as the promise is set.
  EXPECT_EQ(entered.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  first.release();
  EXPECT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Once this returns, the coroutine has ended and its `held` is destroyed, so the count read
  // below no longer includes it.
  waiting.get();
  other.release();
  EXPECT_EQ(locks.size(), 0u);
  rt.shutdown();
}

} // namespace
} // namespace kestrum_daemon::toolchain
