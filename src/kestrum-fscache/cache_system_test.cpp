#include "kestrum-fscache/cache_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/fscache_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_fscache {
namespace {

using kestrum_core::NormalizedPath;
using kestrum_hash::hash_bytes;
using kestrum_testing::TempDir;
using kestrum_testing::TestEnv;
using kestrum_testing::write_file;

TEST(ChangeJournal, ChangedSinceThroughRegistrationsAndBatches) {
  ChangeJournal j;
  const NormalizedPath a("/src/a.c"), b("/src/b.c"), never("/src/never.c");
  EXPECT_TRUE(j.changed_since(never, 0));
  EXPECT_TRUE(j.changed_since(never, 1000));

  const auto c = j.current();
  j.register_path(a);
  EXPECT_FALSE(j.changed_since(a, c));

  const NormalizedPath batch1[] = {a, a, b};
  const auto t1 = j.advance(batch1);
  EXPECT_EQ(t1, c + 1);
  EXPECT_TRUE(j.changed_since(a, c));
  EXPECT_FALSE(j.changed_since(a, t1)); // a change at tick t itself is not after t
  EXPECT_FALSE(j.changed_since(b, t1)); // a change report starts tracking too

  // Registering a tracked path keeps its older tick.
  const auto t2 = j.advance({});
  EXPECT_EQ(t2, t1 + 1);
  j.register_path(a);
  EXPECT_EQ(j.last_change(a), t1);
  EXPECT_EQ(j.last_change_len(), 2u);

  // Spellings of one path are one entry.
  j.register_path(NormalizedPath("/src/./x/../a.c"));
  EXPECT_EQ(j.last_change_len(), 2u);
}

// A compile keeps the clock read before it ran and asks afterwards whether an input was reported
// changed meanwhile. Another compile registering the same header in that time (the clock having
// moved on through unrelated batches) is no change; a report is, also for a path first seen then.
TEST(ChangeJournal, ChangeRecordedSinceCountsReportsNotRegistrations) {
  ChangeJournal j;
  const NormalizedPath header("/usr/include/vector"), fresh("/src/new.h"), other("/out/x.o");
  const auto before = j.current();
  const NormalizedPath unrelated[] = {other};
  j.advance(unrelated);
  j.register_path(header);
  EXPECT_TRUE(j.changed_since(header, before)) << "its state before registration is unknown";
  EXPECT_FALSE(j.change_recorded_since(header, before));
  EXPECT_FALSE(j.change_recorded_since(fresh, before)) << "never reported";

  const NormalizedPath edits[] = {header, fresh};
  const auto t = j.advance(edits);
  EXPECT_TRUE(j.change_recorded_since(header, before));
  EXPECT_TRUE(j.change_recorded_since(fresh, before));
  EXPECT_FALSE(j.change_recorded_since(header, t));

  j.mark_overflow();
  EXPECT_TRUE(j.change_recorded_since(header, t)) << "reports may have been lost";
}

TEST(ChangeJournal, OverflowAndClearInvalidateEarlierClockValues) {
  ChangeJournal j;
  const NormalizedPath a("/a"), b("/b");
  j.register_path(a);
  const NormalizedPath ch[] = {b};
  const auto t1 = j.advance(ch);

  const auto k = j.mark_overflow();
  EXPECT_EQ(k, t1 + 1);
  EXPECT_EQ(j.overflow_clock(), k);
  for (std::uint64_t t = 0; t < k; ++t) {
    EXPECT_TRUE(j.changed_since(a, t));
    EXPECT_TRUE(j.changed_since(b, t));
  }
  EXPECT_FALSE(j.changed_since(a, k)); // tracked paths keep their ticks
  EXPECT_FALSE(j.changed_since(b, k));
  EXPECT_EQ(j.last_change_len(), 2u);

  j.clear();
  EXPECT_EQ(j.last_change_len(), 0u);
  EXPECT_EQ(j.overflow_clock(), k + 1);
  EXPECT_EQ(j.current(), k + 1);
  EXPECT_TRUE(j.changed_since(a, k));
  j.register_path(a);
  EXPECT_FALSE(j.changed_since(a, j.current()));
}

TEST(ChangeJournal, ConcurrentOverflowsNeverLowerTheOverflowClock) {
  ChangeJournal j;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const auto tick = j.mark_overflow();
        EXPECT_GE(j.overflow_clock(), tick);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(j.overflow_clock(), j.current());
  EXPECT_EQ(j.current(), 6u * 2000u);
}

TEST(ChangeJournal, ConcurrentReportsOfOnePathKeepTheLatestTick) {
  // Compile tasks report their outputs while the watcher reports its batches: a report whose
  // tick was taken earlier must not overwrite a later one, or a caller holding a clock value
  // between the two would see the later change as not having happened.
  ChangeJournal j;
  const NormalizedPath out("/build/out.o");
  const NormalizedPath batch[] = {out};
  std::atomic<int> lowered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        const auto tick = j.advance(batch);
        if (*j.last_change(out) < tick) lowered.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lowered.load(), 0);
  EXPECT_EQ(j.last_change(out), j.current());
}

TEST(ChangeJournal, RetainCountsOnlyWhatItRemoved) {
  ChangeJournal j;
  PathSet keep;
  for (int i = 0; i < 100; ++i) {
    const NormalizedPath p("/f" + std::to_string(i));
    j.register_path(p);
    if (i % 4 == 0) keep.insert(p);
  }
  EXPECT_EQ(j.retain_paths(keep), 75u);
  EXPECT_EQ(j.last_change_len(), 25u);
  EXPECT_EQ(j.retain_paths({}), 25u);

  // While another thread adds paths, each count is what that call removed, never a difference
  // of two moving totals (which could go below zero and wrap): every path added once is either
  // counted once as removed or still there.
  constexpr int kAdded = 20000;
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < kAdded; ++i) j.register_path(NormalizedPath("/new" + std::to_string(i)));
    done = true;
  });
  std::size_t total = 0;
  while (!done) {
    const std::size_t removed = j.retain_paths({});
    EXPECT_LE(removed, static_cast<std::size_t>(kAdded));
    total += removed;
  }
  adder.join();
  EXPECT_EQ(total + j.last_change_len(), static_cast<std::size_t>(kAdded));
}

class CacheSystemTest : public ::testing::Test {
protected:
  TestEnv env;
  TempDir dir;
  CacheSystem cs{env};
};

TEST_F(CacheSystemTest, StartsEmptyWithFixedDurations) {
  EXPECT_EQ(cs.current_clock(), 0u);
  EXPECT_EQ(cs.changes.overflow_clock(), 0u);
  EXPECT_TRUE(cs.metadata.is_empty());
  EXPECT_EQ(cs.metadata.ttls().verified_ttl, std::chrono::seconds(60));
  EXPECT_EQ(cs.metadata.ttls().aging_ttl, std::chrono::seconds(30));
}

TEST_F(CacheSystemTest, LookupSinceServesTrackedUnchangedFilesFromOneStat) {
  const NormalizedPath f(dir.file("a.h"));
  write_file(f.path(), "A");
  const NormalizedPath tracked[] = {f};
  cs.register_tracked(tracked);
  auto r = cs.lookup_since(f, cs.current_clock());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hash, hash_bytes("A"));
  EXPECT_EQ(env.hashes, 1);
  const int stats = env.stats;
  r = cs.lookup_since(f, r->clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(env.hashes, 1);
  EXPECT_EQ(env.stats, stats + 1);

  // A reported change takes the slow road and hashes the new content.
  write_file(f.path(), "AB");
  const NormalizedPath ch[] = {f};
  const auto tick = cs.apply_changes(ch);
  EXPECT_TRUE(cs.changes.changed_since(f, r->clock));
  r = cs.lookup_since(f, r->clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hash, hash_bytes("AB"));
  EXPECT_EQ(r->clock, tick);

  // Before an overflow every value is too old: the unchanged file is hashed again.
  const auto before = cs.current_clock();
  const auto k = cs.apply_overflow();
  EXPECT_EQ(k, before + 1);
  const int hashes = env.hashes;
  r = cs.lookup_since(f, before);
  ASSERT_TRUE(r);
  EXPECT_EQ(env.hashes, hashes + 1);
  EXPECT_TRUE(cs.changes.changed_since(f, before));
  EXPECT_FALSE(cs.changes.changed_since(f, k));

  // An untracked file is always looked up in full, and lookup_since does not track it.
  const NormalizedPath g(dir.file("g.h"));
  write_file(g.path(), "G");
  ASSERT_TRUE(cs.lookup_since(g, cs.current_clock()));
  ASSERT_TRUE(cs.lookup_since(g, cs.current_clock()));
  EXPECT_TRUE(cs.changes.changed_since(g, cs.current_clock()));
}

TEST_F(CacheSystemTest, ClockHandedBackPredatesAChangeReportedWhileHashing) {
  // The watcher reports an edit while the file is being hashed: the value handed back must not
  // cover that report, or a caller would keep the old hash as current.
  const NormalizedPath f(dir.file("racy.c"));
  write_file(f.path(), "old");
  env.during_hash = [&](const std::string&) {
    env.during_hash = nullptr;
    const NormalizedPath ch[] = {f};
    cs.apply_changes(ch);
  };
  auto r = cs.lookup_since(f, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(cs.changes.changed_since(f, r->clock));
}

TEST_F(CacheSystemTest, RemovalsDropMetadataAndStayTracked) {
  const NormalizedPath a(dir.file("a.c")), b(dir.file("b.c"));
  write_file(a.path(), "a");
  write_file(b.path(), "b");
  ASSERT_TRUE(cs.metadata.lookup(a.path()));
  ASSERT_TRUE(cs.metadata.lookup(b.path()));
  const auto c0 = cs.current_clock();
  const NormalizedPath changed[] = {a};
  const NormalizedPath removed[] = {b};
  const auto tick = cs.apply_changes_with_removals(changed, removed);
  EXPECT_EQ(tick, c0 + 1);
  EXPECT_EQ(cs.metadata.get(a)->state, EntryState::Unverified);
  EXPECT_FALSE(cs.metadata.get(b));
  EXPECT_EQ(cs.changes.last_change(b), tick);
  for (std::uint64_t t = 0; t < tick; ++t) EXPECT_TRUE(cs.changes.changed_since(b, t));
  EXPECT_FALSE(cs.changes.changed_since(b, tick));

  EXPECT_EQ(cs.apply_changes({}), tick + 1); // an empty batch still takes a tick
  EXPECT_EQ(cs.metadata.len(), 1u);
}

TEST_F(CacheSystemTest, EvictionDropsTrackingOfPathsWithoutMetadata) {
  std::vector<NormalizedPath> paths;
  for (int i = 0; i < 4; ++i) {
    paths.emplace_back(dir.file("f" + std::to_string(i)));
    write_file(paths.back().path(), std::to_string(i));
    ASSERT_TRUE(cs.metadata.lookup(paths.back().path()));
    env.advance(std::chrono::seconds(1));
  }
  const NormalizedPath never_hashed(dir.file("never"));
  paths.push_back(never_hashed);
  cs.register_tracked(paths);
  const auto c = cs.current_clock();

  const auto counts = cs.evict_oldest(2);
  EXPECT_EQ(counts.metadata_removed, 2u);
  EXPECT_EQ(counts.tracked_dropped, 3u); // f0, f1 and the path never hashed
  EXPECT_TRUE(cs.changes.changed_since(paths[0], c));
  EXPECT_TRUE(cs.changes.changed_since(never_hashed, c));
  EXPECT_FALSE(cs.changes.changed_since(paths[3], c));
  EXPECT_EQ(cs.changes.last_change_len(), 2u);
}

TEST_F(CacheSystemTest, ClearForgetsEverything) {
  const NormalizedPath f(dir.file("a"));
  write_file(f.path(), "a");
  ASSERT_TRUE(cs.lookup_since(f, 0));
  const NormalizedPath tracked[] = {f};
  cs.register_tracked(tracked);
  const auto before = cs.current_clock();
  cs.clear();
  EXPECT_EQ(cs.metadata.len(), 0u);
  EXPECT_EQ(cs.changes.last_change_len(), 0u);
  EXPECT_TRUE(cs.changes.changed_since(f, before));
  EXPECT_EQ(cs.current_clock(), before + 1);
}

} // namespace
} // namespace kestrum_fscache

namespace kestrum_fscache {
namespace {

// Trusts every path of one directory, as an armed watch on it would.
struct DirCoverage final : WatchCoverage {
  std::string dir;
  bool covers(const kestrum_core::NormalizedPath& p) const override {
    return p.path().starts_with(dir + "/");
  }
};

TEST(CacheSystem, UnchangedAndWatchedNeedsCoverageAndNoLink) {
  kestrum_testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  kestrum_testing::write_file(dir + "/plain.h", "x");
  std::filesystem::create_symlink(dir + "/plain.h", dir + "/link.h");
  const kestrum_core::NormalizedPath plain(dir + "/plain.h"), link(dir + "/link.h");
  const kestrum_core::NormalizedPath paths[] = {plain, link};

  CacheSystem cs;
  cs.register_tracked(paths);
  const auto t = cs.current_clock();
  EXPECT_FALSE(cs.changes.changed_since(plain, t));
  // No watcher running: nothing is trusted without a stat.
  EXPECT_FALSE(cs.unchanged_and_watched(plain, t));

  auto coverage = std::make_shared<DirCoverage>();
  coverage->dir = dir;
  cs.set_watch_coverage(coverage);
  EXPECT_TRUE(cs.unchanged_and_watched(plain, t));
  EXPECT_FALSE(cs.unchanged_and_watched(link, t)) << "a change behind a link is not seen";
  EXPECT_FALSE(cs.unchanged_and_watched(kestrum_core::NormalizedPath("/elsewhere/a.h"), t));

  const kestrum_core::NormalizedPath changed[] = {plain};
  cs.apply_changes(changed);
  EXPECT_FALSE(cs.unchanged_and_watched(plain, t));

  // A link replaced by a plain file and registered again is trusted again.
  std::filesystem::remove(dir + "/link.h");
  kestrum_testing::write_file(dir + "/link.h", "y");
  const kestrum_core::NormalizedPath again[] = {link};
  cs.register_tracked(again);
  EXPECT_TRUE(cs.unchanged_and_watched(link, cs.current_clock()));

  // Tracking handed an lstat made just before tells a file with a second hard link (whose
  // writes through the other name no watch here reports) as a look of its own does.
  ASSERT_EQ(::link((dir + "/link.h").c_str(), (dir + "/hard.h").c_str()), 0);
  struct stat linked {};
  ASSERT_EQ(::lstat((dir + "/link.h").c_str(), &linked), 0);
  const struct stat* const handed[] = {&linked};
  cs.register_tracked(again, handed);
  EXPECT_FALSE(cs.unchanged_and_watched(link, cs.current_clock()));
}

} // namespace
} // namespace kestrum_fscache
