#include "kestrum-fingerprint/scan.hpp"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "testing/files.hpp"
#include "testing/fscache_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_fingerprint {
namespace {

namespace fs = std::filesystem;
using kestrum_testing::TempDir;
using kestrum_testing::write_file;

std::vector<std::string> rels(const std::vector<ScanEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.rel);
  return out;
}

class ScanTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* f :
         {"main.rs", "x.C", "noext", ".profile", "a.bak", "B.c", "sub/deep.c", "sub/.hidden.c",
          ".cfg/tool.c", "build/out.c", "src/build/gen.c", "lib/build", "src/a.c", "src/gen/g.c",
          "src/sub/b.c", "docs/x.txt", "docs/deep/y.txt", "foo_gen/z.c", "lit*dir/q.c"})
      write_file(dir.file(f), f);
    fs::create_symlink(dir.file("main.rs"), dir.file("link.rs"));
    fs::create_symlink(dir.file("sub"), dir.file("sublink"));
  }
  std::string root() const { return dir.path().string(); }
  TempDir dir;
};

TEST_F(ScanTest, ExtensionsIgnoreAsciiCaseAndNeedARealExtension) {
  auto r = walk_files(root(), {"RS", "c"}, {});
  ASSERT_TRUE(r) << r.error().message();
  // No extension, a leading-dot name, another extension and symbolic links are left out.
  const std::vector<std::string> want = {
      ".cfg/tool.c", "B.c",         "build/out.c",   "foo_gen/z.c",
      "lit*dir/q.c", "main.rs",     "src/a.c",       "src/build/gen.c",
      "src/gen/g.c", "src/sub/b.c", "sub/.hidden.c", "sub/deep.c",
      "x.C"};
  EXPECT_EQ(rels(*r), want);
  const std::string canon = fs::canonical(dir.path()).string();
  EXPECT_EQ(r->front().path, kestrum_core::NormalizedPath(canon + "/.cfg/tool.c"));
}

TEST_F(ScanTest, ExcludedDirectoryNamesAtAnyDepthButNeverFiles) {
  auto r = walk_files(root(), {}, {"build", "docs", "sub"});
  ASSERT_TRUE(r) << r.error().message();
  const std::vector<std::string> want = {".cfg/tool.c", ".profile",  "B.c",         "a.bak",
                                         "foo_gen/z.c", "lib/build", "lit*dir/q.c", "main.rs",
                                         "noext",       "src/a.c",   "src/gen/g.c", "x.C"};
  EXPECT_EQ(rels(*r), want);
}

TEST_F(ScanTest, GlobIncludeAndExcludeRules) {
  struct Case {
    std::vector<std::string> include, exclude, want;
  };
  const Case cases[] = {
      // A directory include with a pruned subdirectory.
      {{"src/**"}, {"src/gen/**"}, {"src/a.c", "src/build/gen.c", "src/sub/b.c"}},
      // A star crosses "/": no prefix, the whole tree, any depth.
      {{"*.txt"}, {}, {"docs/deep/y.txt", "docs/x.txt"}},
      // An exclude that names a directory drops every file below it (ancestor check).
      {{"**/*.c"},
       {"*_gen", "sub", "src/build"},
       {".cfg/tool.c", "B.c", "build/out.c", "lit*dir/q.c", "src/a.c", "src/gen/g.c",
        "src/sub/b.c"}},
      // Braces and classes.
      {{"{docs,src}/*.{txt,c}"},
       {"src/[gs]*/**"},
       {"docs/deep/y.txt", "docs/x.txt", "src/a.c", "src/build/gen.c"}},
      // An escaped metacharacter in a directory name: the backslash is no separator, so the
      // directory is still walked.
      {{"lit\\*dir/*.c"}, {}, {"lit*dir/q.c"}},
      // No include: everything not excluded.
      {{}, {"**/*.c", "**/*.txt", "*build"}, {".profile", "a.bak", "main.rs", "noext", "x.C"}},
  };
  for (const auto& c : cases) {
    auto r = walk_files_glob(root(), c.include, c.exclude);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(rels(*r), c.want) << (c.include.empty() ? "" : c.include[0]);
  }
}

TEST_F(ScanTest, ErrorTexts) {
  const std::string missing = dir.file("nope");
  auto r = walk_files(missing, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "scan error in " + missing +
                                     ": cannot canonicalize root: No such file or directory (os "
                                     "error 2)");
  r = walk_files_glob(missing, {"*"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FingerprintError::Kind::Scan);

  r = walk_files_glob(root(), {"src/[abc"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "scan error in src/[abc: invalid glob pattern: character class "
                                 "at byte 4 is never closed");
  r = walk_files_glob(root(), {}, {"a/**/{x/**"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "scan error in a/**/{x/**: invalid glob pattern: '{' at byte 5 is never closed");
}

// Runs `body` on a thread of its own whose file-system identity is an unprivileged user, so that
// a directory with mode 000 really cannot be read even when the tests run as root. The walk's
// tasks stay on that thread: the arena has a single slot.
bool unprivileged(const std::function<bool()>& body) {
  bool ok = false;
  std::thread t([&] {
    if (::geteuid() == 0) {
      ::setfsgid(65534);
      ::setfsuid(65534);
    }
    tbb::task_arena arena(1);
    arena.execute([&] { ok = body(); });
  });
  t.join();
  return ok;
}

// Whether a directory with mode 000 cannot be read from an `unprivileged` thread here (a
// sandbox may keep root's file-system capabilities whatever the identity).
bool can_lock_out(const std::string& dir) {
  return unprivileged([&] {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  });
}

TEST_F(ScanTest, UnreadableDirectoryFailsTheWholeScanAndPrunedOnesAreNeverRead) {
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  ::chmod(dir.file("src/gen").c_str(), 0);
  ::chmod(dir.file("docs").c_str(), 0);
  const std::string canon = fs::canonical(dir.path()).string();
  if (!can_lock_out(dir.file("docs"))) {
    ::chmod(dir.file("src/gen").c_str(), 0755);
    ::chmod(dir.file("docs").c_str(), 0755);
    GTEST_SKIP() << "directories with mode 000 stay readable here";
  }
  // Only "src" is read, and "src/gen" is pruned before it would be opened.
  EXPECT_TRUE(unprivileged([&] {
    auto r = walk_files_glob(canon, {"src/**"}, {"src/gen/**"});
    return r && r->size() == 3;
  }));
  EXPECT_TRUE(unprivileged([&] {
    auto r = walk_files(canon, {}, {"docs", "gen"});
    return r && r->size() == 16;
  }));
  EXPECT_TRUE(unprivileged([&] {
    auto r = walk_files(canon, {"c"}, {"docs"});
    return !r && r.error().message() == "scan error in " + canon + ": directory walk: " + canon +
                                            "/src/gen: Permission denied (os error 13)";
  }));
  ::chmod(dir.file("src/gen").c_str(), 0755);
  ::chmod(dir.file("docs").c_str(), 0755);
}

} // namespace
} // namespace kestrum_fingerprint
