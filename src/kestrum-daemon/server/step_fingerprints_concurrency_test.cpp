// The fingerprint manager under concurrent use: slow file reads of one watch hold up no other,
// the index by cache file stays true to the watches whatever the interleaving, and edits racing
// checks and batches never give a stale "skip".
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kestrum-daemon/server/step_fingerprints.hpp"
#include "testing/files.hpp"
#include "testing/fscache_env.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::server {
namespace {

using namespace std::chrono_literals;
using kestrum_core::NormalizedPath;
using kestrum_testing::TempDir;
using kestrum_testing::TestEnv;
using kestrum_testing::write_file;

const FingerprintCheckResult kSkip{"skip", std::nullopt, {}};

// Many small roots, each with one input and its own cache file.
class ManyRootsTest : public ::testing::Test {
protected:
  static constexpr int kRoots = 96;

  void SetUp() override {
    for (int i = 0; i < kRoots; ++i) write_file(input(i), "int v" + std::to_string(i) + ";");
  }
  std::string root(int i) const {
    return std::filesystem::canonical(dir.path()).string() + "/r" + std::to_string(i);
  }
  std::string input(int i) const { return dir.file("r" + std::to_string(i) + "/x.c"); }
  std::string cache_file(int i) const { return root(i) + "/.stamp"; }
  FingerprintQuery query(int i) const { return {cache_file(i), "build", root(i), {"c"}, {}, {}}; }
  FingerprintCheckResult check(int i) {
    auto r = fm.check(query(i));
    return r ? *r : FingerprintCheckResult{};
  }

  TempDir dir;
  TestEnv env;
  FingerprintManager fm{env};
};

TEST_F(ManyRootsTest, SlowHashOfOneRootHoldsUpNoOtherWatch) {
  for (int i = 0; i < kRoots; ++i) {
    check(i);
    ASSERT_TRUE(fm.mark_success(cache_file(i)));
  }
  const std::string slow = std::filesystem::canonical(input(0)).string();
  struct Case {
    const char* what;
    std::function<void()> hash_slowly; // makes the manager hash root 0's input
  };
  const Case cases[] = {
      {"re-verification",
       [&] {
         kestrum_testing::set_mtime(input(0), {1'600'000'000, 0});
         EXPECT_EQ(check(0), kSkip);
       }},
      {"batch",
       [&] {
         write_file(input(0), "int edited;");
         const std::vector<NormalizedPath> changed{NormalizedPath(input(0))};
         fm.on_batch(changed, {});
       }},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::condition_variable cv;
    bool hashing = false;
    bool others_done = false;
    bool waited_out = false;
    // The hash of root 0's input waits until every other watch has been served, or gives up
    // after a while when they cannot be (that is the fault).
    env.during_hash = [&](const std::string& p) {
      if (p != slow) return;
      std::unique_lock lock(mu);
      hashing = true;
      cv.notify_all();
      waited_out = !cv.wait_for(lock, 120s, [&] { return others_done; });
    };
    std::vector<FingerprintCheckResult> answers;
    std::thread others([&] {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return hashing; });
      }
      // Root 0's own watch lies in the shard that a lock held for the hash would block.
      EXPECT_TRUE(fm.watch({NormalizedPath(root(0)), NormalizedPath(cache_file(0))}));
      for (int i = 1; i < kRoots; ++i) {
        answers.push_back(check(i));
        EXPECT_TRUE(fm.mark_success(cache_file(i)));
        EXPECT_TRUE(fm.mark_failure(cache_file(i)));
        EXPECT_TRUE(fm.mark_success(cache_file(i)));
      }
      std::lock_guard lock(mu);
      others_done = true;
      cv.notify_all();
    });
    c.hash_slowly();
    others.join();
    env.during_hash = {};
    EXPECT_FALSE(waited_out) << c.what << ": other watches waited for the hash of root 0";
    EXPECT_EQ(answers, std::vector<FingerprintCheckResult>(kRoots - 1, kSkip)) << c.what;
  }
}

TEST_F(ManyRootsTest, CacheFileIndexFollowsConcurrentChecksAndInvalidations) {
  // Three roots share one cache file while checks, marks and invalidations race: afterwards one
  // invalidation must still find every watch that is left.
  constexpr int kShared = 3;
  const std::string shared = root(0) + "/.shared-stamp";
  auto query_of = [&](int i) {
    FingerprintQuery q = query(i);
    q.cache_file = shared;
    return q;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int n = 0; n < 300; ++n) {
        switch (rng() % 4) {
        case 0:
        case 1:
          EXPECT_TRUE(fm.check(query_of(static_cast<int>(rng() % kShared))));
          break;
        case 2:
          EXPECT_TRUE(fm.mark_success(shared));
          break;
        case 3:
          EXPECT_TRUE(fm.invalidate(shared));
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_TRUE(fm.invalidate(shared));
  EXPECT_EQ(fm.watch_count(), 0u); // no watch escaped the index
  for (int i = 0; i < kShared; ++i)
    EXPECT_EQ(fm.check(query_of(i)), (FingerprintCheckResult{"run", "no cache file", {}}));
  ASSERT_TRUE(fm.mark_success(shared));
  for (int i = 0; i < kShared; ++i) // the first root checked is the one marked
    EXPECT_EQ(fm.watch({NormalizedPath(root(i)), NormalizedPath(shared)})->state,
              i == 0 ? WatchStatus::Success : WatchStatus::Pending);
}

// One client checks, runs and marks its step while another process keeps replacing and touching
// its inputs, and the watcher's batches for those edits land at any moment, or never. A "skip"
// may only ever come when the last successful run read what every input held as the check
// began: anything else hands back a stale result.
TEST(FingerprintRaces, EditsRacingChecksAndBatchesNeverGiveAStaleSkip) {
  TempDir dir;
  // The real file clock: a replaced file may take the inode and times of the one it replaced,
  // and only a stamp older than the current second proves anything.
  FingerprintManager fm{kestrum_fscache::default_env()};
  const std::string root = std::filesystem::canonical(dir.path()).string();
  const std::string files[] = {root + "/src/a.c", root + "/src/b.c"};
  const std::string cache_file = root + "/.stamp";
  const FingerprintQuery query{cache_file, "build", root, {"c"}, {}, {}};
  constexpr int kFiles = 2;

  // Every edit replaces the file whole (by rename) with text that names its version.
  std::atomic<int> edited[kFiles] = {0, 0};
  auto replace = [&](int f, int version) {
    const std::string tmp = files[f] + ".tmp";
    write_file(tmp, "v" + std::to_string(version) + ";");
    std::filesystem::rename(tmp, files[f]);
  };
  auto version_in = [&](int f) {
    std::ifstream in(files[f]);
    char v = 0;
    int n = -1;
    in >> v >> n;
    return n;
  };
  for (int f = 0; f < kFiles; ++f) replace(f, 0);

  std::mutex mu;
  std::vector<NormalizedPath> reported; // what the watcher has seen and not yet delivered
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    std::mt19937 rng(1);
    for (int version = 1; !stop.load(); ++version) {
      const int f = static_cast<int>(rng() % kFiles);
      if (rng() % 3 == 0) {
        kestrum_testing::set_mtime(files[f], {1'600'000'000 + version, 0});
      } else {
        replace(f, version);
        edited[f] = version;
      }
      {
        std::lock_guard lock(mu);
        reported.emplace_back(files[f]);
        reported.emplace_back(files[f] + ".tmp");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    }
  });
  std::thread watcher([&] {
    std::mt19937 rng(2);
    while (!stop.load()) {
      std::vector<NormalizedPath> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(reported);
      }
      // Now and then a batch is lost: the stat of the next check must still find the edit.
      if (!batch.empty() && rng() % 5 != 0) fm.on_batch(batch, {});
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    }
  });

  int read_by_last_run[kFiles] = {-1, -1};
  int skips = 0, runs = 0, stale = 0;
  std::mt19937 rng(3);
  for (int round = 0; round < 1200; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    int before[kFiles];
    for (int f = 0; f < kFiles; ++f) before[f] = edited[f].load();
    auto answer = fm.check(query);
    ASSERT_TRUE(answer);
    if (answer->decision == "skip") {
      ++skips;
      for (int f = 0; f < kFiles; ++f)
        if (read_by_last_run[f] < before[f]) {
          ++stale;
          ADD_FAILURE() << "round " << round << ": skip although " << files[f] << " held v"
                        << before[f] << " and the last run read v" << read_by_last_run[f];
        }
      continue;
    }
    ++runs;
    int read[kFiles];
    for (int f = 0; f < kFiles; ++f) read[f] = version_in(f);
    ASSERT_TRUE(fm.mark_success(cache_file));
    std::copy(read, read + kFiles, read_by_last_run);
  }
  stop = true;
  editor.join();
  watcher.join();
  EXPECT_EQ(stale, 0);
  RecordProperty("skips", skips);
  RecordProperty("runs", runs);
}

} // namespace
} // namespace kestrum_daemon::server
