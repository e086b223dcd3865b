#include "kestrum-daemon/server/step_fingerprints.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/log.hpp"
#include "testing/files.hpp"
#include "testing/fscache_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::server {
namespace {

namespace fs = std::filesystem;
using kestrum_core::NormalizedPath;
using kestrum_testing::TempDir;
using kestrum_testing::TestEnv;
using kestrum_testing::write_file;
using Strings = std::vector<std::string>;

FingerprintCheckResult run(std::string reason, Strings changed = {}) {
  return {"run", std::move(reason), std::move(changed)};
}
const FingerprintCheckResult kSkip{"skip", std::nullopt, {}};

class FingerprintTest : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(file("src/a.c"), "int a;");
    write_file(file("src/b.c"), "int b;");
    write_file(file("README"), "docs");
  }
  std::string root() const { return fs::canonical(dir.path()).string(); }
  std::string file(const std::string& rel) const { return dir.file(rel); }
  std::string cache_file() const { return root() + "/.cache/step.stamp"; }
  FingerprintQuery query() const { return {cache_file(), "build", root(), {"c"}, {}, {}}; }
  FingerprintCheckResult check() {
    auto r = fm.check(query());
    EXPECT_TRUE(r);
    return r ? *r : FingerprintCheckResult{};
  }
  void batch(const Strings& changed, const Strings& removed = {}) {
    std::vector<NormalizedPath> c(changed.begin(), changed.end());
    std::vector<NormalizedPath> r(removed.begin(), removed.end());
    fm.on_batch(c, r);
  }
  // check, then mark-success, so that the watch is clean.
  void settle() {
    check();
    ASSERT_TRUE(fm.mark_success(cache_file()));
    ASSERT_EQ(check(), kSkip);
  }

  TempDir dir;
  TestEnv env;
  FingerprintManager fm{env};
};

TEST_F(FingerprintTest, FirstChecksThenSkipOnceMarked) {
  EXPECT_EQ(check(), run("no cache file"));
  EXPECT_EQ(env.hashes, 2); // the two .c files
  EXPECT_EQ(check(), run("pending"));
  ASSERT_TRUE(fm.mark_success(cache_file()));
  EXPECT_EQ(check(), kSkip);
  EXPECT_EQ(check(), kSkip);
  EXPECT_EQ(env.hashes, 2); // unchanged files are only stat'ed
}

TEST_F(FingerprintTest, TouchedFileIsRehashedAndStillSkips) {
  settle();
  kestrum_testing::set_mtime(file("src/a.c"), {1'600'000'000, 0});
  EXPECT_EQ(check(), kSkip);
  EXPECT_EQ(env.hashes, 3);
  EXPECT_EQ(check(), kSkip);
  EXPECT_EQ(env.hashes, 3); // the new times were recorded
}

TEST_F(FingerprintTest, EditsSeenByTheWatcherOrByReverification) {
  settle();
  write_file(file("src/a.c"), "int a2;");
  batch({file("src/a.c")});
  EXPECT_EQ(check(), run("content changed", {"src/a.c"}));
  ASSERT_TRUE(fm.mark_success(cache_file()));
  EXPECT_EQ(check(), kSkip);

  // Without a batch, the next check finds the edit itself.
  write_file(file("src/b.c"), "int b2;");
  EXPECT_EQ(check(), run("content changed", {"src/b.c"}));
  ASSERT_TRUE(fm.mark_success(cache_file()));
  EXPECT_EQ(check(), kSkip);
}

TEST_F(FingerprintTest, SameSizeRewriteKeepingTheModificationTimeIsAChange) {
  settle();
  const auto mtime = kestrum_fscache::stat_path(file("src/a.c"))->stamp.mtime;
  ::usleep(20'000);
  write_file(file("src/a.c"), "int z;");
  kestrum_testing::set_mtime(file("src/a.c"), mtime);
  EXPECT_EQ(check(), run("content changed", {"src/a.c"}));
}

TEST_F(FingerprintTest, ChangeDuringARunKeepsTheWatchDirty) {
  EXPECT_EQ(check(), run("no cache file"));
  write_file(file("src/a.c"), "edited while the client ran");
  batch({file("src/a.c")});
  ASSERT_TRUE(fm.mark_success(cache_file()));
  EXPECT_EQ(check(), run("content changed", {"src/a.c"}));
  ASSERT_TRUE(fm.mark_success(cache_file()));
  EXPECT_EQ(check(), kSkip);
}

// An input edited while the client runs, and put back before the watcher's batch for it is
// applied: the batch then finds the file as recorded, but the run read the edit. The outcome
// must not be kept as a success of the files as they are now.
TEST_F(FingerprintTest, EditDuringARunUndoneBeforeItsBatchStillRunsAgain) {
  const std::string a = file("src/a.c");
  struct Case {
    const char* what;
    std::function<FingerprintCheckResult()> start_run;
    FingerprintCheckResult started;
    Strings changed; // what the next check names: the run cleared nothing
  } cases[] = {
      {"first run", [&] { return check(); }, run("no cache file"), {"src/a.c"}},
      {"run for another change",
       [&] {
         settle();
         write_file(file("src/b.c"), "int b_changed;");
         batch({file("src/b.c")});
         return check();
       },
       run("content changed", {"src/b.c"}),
       {"src/a.c", "src/b.c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.start_run(), c.started);
    write_file(a, "int a_while_the_client_ran;");
    ASSERT_TRUE(fm.mark_success(cache_file()));
    write_file(a, "int a;");
    batch({a});
    EXPECT_EQ(check(), run("content changed", c.changed));
    ASSERT_TRUE(fm.mark_success(cache_file()));
    EXPECT_EQ(check(), kSkip);
  }
}

TEST_F(FingerprintTest, BatchArrivingDuringACheckIsNeverAnsweredWithSkip) {
  // A slow listing widens the moment between the check's first look at the watch and its
  // re-verification, which is when the watcher's batch for an earlier edit lands here.
  for (int i = 0; i < 300; ++i) fs::create_directories(file("src/gen/d" + std::to_string(i)));
  const auto a = file("src/a.c");
  int landed = 0;
  for (int round = 0; round < 20; ++round) {
    settle();
    write_file(a, "int a" + std::to_string(round) + "_edited;");
    std::atomic<bool> started{false};
    std::atomic<bool> batch_done{false};
    std::optional<bool> done_at_reverify;
    const auto checker = std::this_thread::get_id();
    env.during_stat = [&](const std::string&) {
      if (std::this_thread::get_id() == checker && !done_at_reverify)
        done_at_reverify = batch_done.load();
    };
    std::thread watcher([&] {
      while (!started.load()) std::this_thread::yield();
      batch({a});
      batch_done = true;
    });
    started = true;
    const auto result = check();
    watcher.join();
    env.during_stat = {};
    // No re-verification at all: the check saw the batch's mark first.
    if (!done_at_reverify || *done_at_reverify) {
      ++landed;
      EXPECT_EQ(result, run("content changed", {"src/a.c"})) << "round " << round;
    }
    // Whatever the order, the edit is never lost.
    if (result == kSkip) {
      EXPECT_EQ(check(), run("content changed", {"src/a.c"}));
    }
    ASSERT_TRUE(fm.mark_success(cache_file()));
  }
  RecordProperty("batches_inside_the_check", landed);
}

TEST_F(FingerprintTest, BatchLandingWhileACheckHashesIsHonoured) {
  // The batch runs inside the check's hash of src/a.c: no watch may be locked then.
  const auto a = file("src/a.c");
  const auto b = file("src/b.c");
  int round = 0;
  auto edit = [&](const std::string& f) { write_file(f, "int v" + std::to_string(round) + ";"); };
  auto touch = [&](const std::string& f) {
    kestrum_testing::set_mtime(f, {1'600'000'000 + round, 0});
  };
  struct Case {
    const char* what;
    bool edit_a; // otherwise a.c is only touched, so that the check hashes it
    std::function<void()> during;
    bool every_hash; // the batch lands during every hash of a.c, not only the first
    FingerprintCheckResult want;
    std::vector<FingerprintCheckResult> then; // each after a mark-success
  };
  const Case cases[] = {
      {"an edit of another file",
       false,
       [&] {
         edit(b);
         batch({b});
       },
       false,
       run("content changed", {"src/b.c"}),
       {kSkip}},
      {"a touch of another file",
       false,
       [&] {
         touch(b);
         batch({b});
       },
       false,
       kSkip,
       {kSkip}},
      {"an edit of the file being hashed",
       false,
       [&] {
         edit(a);
         batch({a});
       },
       false,
       run("content changed", {"src/a.c"}),
       {kSkip}},
      {"records moved once under a changed file",
       true,
       [&] {
         touch(b);
         batch({b});
       },
       false,
       run("content changed", {"src/a.c"}),
       {kSkip}},
      {"records moving under every look",
       true,
       [&] {
         touch(b);
         batch({b});
       },
       true,
       run("content changed", {"src/a.c"}),
       // The change was kept but not recorded: one more run, then clean.
       {run("content changed", {"src/a.c"}), kSkip}},
  };
  for (const auto& c : cases) {
    ++round;
    settle();
    c.edit_a ? edit(a) : touch(a);
    bool fired = false;
    env.during_hash = [&](const std::string& p) {
      if (p != a || (fired && !c.every_hash)) return;
      fired = true;
      c.during();
    };
    EXPECT_EQ(check(), c.want) << c.what;
    EXPECT_TRUE(fired) << c.what;
    env.during_hash = {};
    for (const auto& want : c.then) {
      ASSERT_TRUE(fm.mark_success(cache_file()));
      EXPECT_EQ(check(), want) << c.what;
    }
  }
}

TEST_F(FingerprintTest, FailureThenDirtyWins) {
  check();
  ASSERT_TRUE(fm.mark_failure(cache_file()));
  EXPECT_EQ(check(), run("previous failure"));
  EXPECT_EQ(check(), run("pending"));
  ASSERT_TRUE(fm.mark_failure(cache_file()));
  write_file(file("src/b.c"), "changed");
  batch({file("src/b.c")});
  EXPECT_EQ(check(), run("content changed", {"src/b.c"}));
}

TEST_F(FingerprintTest, FilesAddedAnywhereBelowTheRootAreChanges) {
  settle();
  // No watcher event reaches a subdirectory that is not watched: the check must list again.
  write_file(file("src/deep/er/new.c"), "new");
  write_file(file("src/deep/er/notes.txt"), "not an input");
  EXPECT_EQ(check(), run("content changed", {"src/deep/er/new.c"}));
  ASSERT_TRUE(fm.mark_success(cache_file()));
  EXPECT_EQ(check(), kSkip);

  // A file reported by the watcher counts whatever the filters say, and stays an input.
  write_file(file("docs.md"), "x");
  batch({file("docs.md")});
  EXPECT_EQ(check(), run("content changed", {"docs.md"}));
  ASSERT_TRUE(fm.mark_success(cache_file()));
  EXPECT_EQ(check(), kSkip);
}

TEST_F(FingerprintTest, DeletedFilesCountOnceWithOrWithoutTheWatcher) {
  settle();
  fs::remove(file("src/a.c"));
  batch({}, {file("src/a.c")});
  EXPECT_FALSE(
      fm.watch({NormalizedPath(root()), NormalizedPath(cache_file())})->files.contains("src/a.c"));
  EXPECT_EQ(check(), run("content changed", {"src/a.c"}));
  ASSERT_TRUE(fm.mark_success(cache_file()));
  EXPECT_EQ(check(), kSkip);

  fs::remove(file("src/b.c"));
  EXPECT_EQ(check(), run("content changed", {"src/b.c"}));
  ASSERT_TRUE(fm.mark_success(cache_file()));
  EXPECT_EQ(check(), kSkip); // the record is gone: not a change forever
}

// Only regular files are inputs. A named pipe, a socket or a directory at an input's place, or
// one reported by the watcher, is a change once and is never read; it is no input afterwards,
// or the step would run on every check for as long as it stays.
TEST_F(FingerprintTest, WhatIsNoRegularFileIsAChangeOnceAndNoInput) {
  struct Case {
    const char* what;
    std::string rel;
    void (*make)(const std::string& path);
    bool reported; // by the watcher; otherwise only the check's own look finds it
  } cases[] = {
      {"pipe reported below the root", "src/p.c",
       [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, true},
      {"input replaced by a pipe", "src/a.c",
       [](const std::string& p) {
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       },
       false},
      {"input replaced by a pipe, reported", "src/b.c",
       [](const std::string& p) {
         fs::remove(p);
         ::mkfifo(p.c_str(), 0600);
       },
       true},
      {"input replaced by a directory", "src/c.c",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       false},
  };
  write_file(file("src/c.c"), "int c;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settle();
    c.make(file(c.rel));
    if (c.reported) batch({file(c.rel)});
    EXPECT_EQ(check(), run("content changed", {c.rel}));
    ASSERT_TRUE(fm.mark_success(cache_file()));
    EXPECT_EQ(check(), kSkip);
  }
}

TEST_F(FingerprintTest, BatchPathsMustLieStrictlyBelowTheRoot) {
  settle();
  write_file(file("dir\\name.c"), "backslash");
  fs::create_directories(file("newdir"));
  const std::string outside = root() + "-other/x.c";
  batch({root(), file("newdir"), outside, "/elsewhere/a.c"});
  EXPECT_EQ(check(), run("content changed", {"dir\\name.c"})); // found by listing, not split
  ASSERT_TRUE(fm.mark_success(cache_file()));
  write_file(file("dir\\name.c"), "changed");
  batch({file("dir\\name.c")});
  EXPECT_EQ(check(), run("content changed", {"dir\\name.c"}));
  // Removing a path that is not recorded is nothing.
  ASSERT_TRUE(fm.mark_success(cache_file()));
  batch({}, {file("README"), root()});
  EXPECT_EQ(check(), kSkip);
}

TEST_F(FingerprintTest, CacheFileSharedByTwoRoots) {
  const std::string other = root() + "/src";
  check();
  auto q = query();
  q.root = other;
  ASSERT_TRUE(fm.check(q));
  EXPECT_EQ(fm.watch_count(), 2u);
  ASSERT_TRUE(fm.mark_success(cache_file()));
  // Exactly one of the two watches was marked.
  int successes = 0;
  for (const auto& r : {root(), other}) {
    successes +=
        fm.watch({NormalizedPath(r), NormalizedPath(cache_file())})->state == WatchStatus::Success;
  }
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(fm.watch({NormalizedPath(root()), NormalizedPath(cache_file())})->state,
            WatchStatus::Success); // the root checked first
  ASSERT_TRUE(fm.invalidate(cache_file()));
  EXPECT_EQ(fm.watch_count(), 0u);
  ASSERT_TRUE(fm.invalidate(cache_file())); // nothing left: not an error
  EXPECT_EQ(check(), run("no cache file"));
}

TEST_F(FingerprintTest, UnscannableRootIsRunOnEveryCheckAndKeepsNoWatch) {
  auto q = query();
  q.root = root() + "/missing";
  const std::string why = "scan error: scan error in " + q.root +
                          ": cannot canonicalize root: No such file or directory (os error 2)";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fm.check(q), run(why));
  q.root = root();
  q.include_globs = {"src/[x"};
  EXPECT_EQ(fm.check(q),
            run("scan error: scan error in src/[x: invalid glob pattern: character class at byte "
                "4 is never closed"));
  EXPECT_EQ(fm.watch_count(), 0u);
}

TEST_F(FingerprintTest, RelativePathsAreRefused) {
  auto q = query();
  q.root = "src";
  EXPECT_EQ(fm.check(q).error().message(), "fingerprint root must be an absolute path: src");
  q = query();
  q.cache_file = "out/step.stamp";
  EXPECT_EQ(fm.check(q).error().message(),
            "fingerprint cache file must be an absolute path: out/step.stamp");
  EXPECT_FALSE(fm.mark_success("x"));
  EXPECT_FALSE(fm.mark_failure("x"));
  EXPECT_EQ(fm.invalidate("").error().message(),
            "fingerprint cache file must be an absolute path: ");
  EXPECT_EQ(fm.watch_count(), 0u);
}

TEST_F(FingerprintTest, CanonicalWatchPath) {
  fs::create_symlink(root() + "/src", root() + "/alias");
  EXPECT_EQ(FingerprintManager::canonical_watch_path(root() + "/alias/a.c"),
            NormalizedPath(root() + "/src/a.c"));
  EXPECT_EQ(FingerprintManager::canonical_watch_path(root() + "/alias/missing.stamp"),
            NormalizedPath(root() + "/src/missing.stamp"));
  EXPECT_EQ(FingerprintManager::canonical_watch_path("/no/such/dir/x.stamp"),
            NormalizedPath("/no/such/dir/x.stamp"));
  // Both spellings of one cache file name the same watch.
  check();
  ASSERT_TRUE(fm.mark_success(root() + "/alias/../.cache/step.stamp"));
  EXPECT_EQ(check(), kSkip);
}

TEST_F(FingerprintTest, FilesNotOlderThanTheirRecordingAreHashedAgain) {
  env.file_clock =
      kestrum_fscache::stat_path(file("src/a.c"))->stamp.ctime; // still the same second
  settle();
  const int before = env.hashes;
  EXPECT_EQ(check(), kSkip);
  EXPECT_EQ(env.hashes, before + 2);
  env.file_clock->sec += 5;
  EXPECT_EQ(check(), kSkip); // hashed once more, now recorded with its times
  EXPECT_EQ(check(), kSkip);
  EXPECT_EQ(env.hashes, before + 4);
}

TEST_F(FingerprintTest, LogLines) {
  std::mutex mu;
  Strings lines;
  platform::log::set_filter(*platform::log::Filter::parse("kestrum_daemon::fingerprint=debug"));
  platform::log::set_colour(platform::log::Colour::Off);
  platform::log::set_writer([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  check();
  check();
  ASSERT_TRUE(fm.mark_success(cache_file()));
  check();
  ASSERT_TRUE(fm.mark_success("/nowhere/stamp"));
  auto q = query();
  q.root = "/no/such/root";
  ASSERT_TRUE(fm.check(q));
  platform::log::set_writer({});
  platform::log::set_filter(*platform::log::Filter::parse("info"));

  const Strings want = {
      "DEBUG", "kestrum_daemon::fingerprint: fingerprint check: initial scan for " + root(),
      "DEBUG", "kestrum_daemon::fingerprint: fingerprint check: run (pending)",
      "DEBUG", "kestrum_daemon::fingerprint: fingerprint mark-success: " + cache_file(),
      "DEBUG", "kestrum_daemon::fingerprint: fingerprint check: skip (verified, not dirty)",
      "DEBUG", "kestrum_daemon::fingerprint: fingerprint mark-success: no watch for /nowhere/stamp",
      "DEBUG", "kestrum_daemon::fingerprint: fingerprint check: initial scan for /no/such/root",
      " WARN", "kestrum_daemon::fingerprint: fingerprint scan failed: scan error in /no/such/root",
  };
  ASSERT_EQ(lines.size(), want.size() / 2);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(want[2 * i]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(want[2 * i + 1]), std::string::npos) << lines[i];
  }
}

} // namespace
} // namespace kestrum_daemon::server
