// Ranges of old snapshots read on other threads while the writer commits and the handle is
// released; also built into the ThreadSanitizer binary of the database's threads.
#include <atomic>
#include <thread>

#include "testing/vora/db_test_support.hpp"

namespace vora::testing {
namespace {

using kestrum_testing::TempDir;

// Each reader takes a range of the current snapshot, drops its transaction, and reads the range
// slowly while commits go on; the handle is released while the last ranges are still read.
TEST(DatabaseThreadsBreak, RangesReadOnOtherThreadsSurviveCommitsAndTheRelease) {
  TempDir dir("vora-threads-break");
  const auto path = dir.path() / "index.vora";
  constexpr int kKeys = 60;
  auto round_of = [](int round) {
    std::map<std::string, std::string> e;
    for (int k = 0; k < kKeys; ++k)
      e.emplace(fmt::format("k{:03}", k), fmt::format("{:080}", round));
    return e;
  };
  auto db = std::make_optional(must(Database::create(path)));
  put_all(*db, round_of(0));
  std::atomic<int> failures{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // The range is taken on this thread, while the handle surely lives.
    auto range = std::make_shared<ReadRange>([&] {
      auto tx = must(db->begin_read());
      return must(must(tx.open_table(kArtifacts)).range());
    }());
    readers.emplace_back([&, range, t] {
      started.fetch_add(1);
      std::map<std::string, std::string> seen;
      try {
        while (auto e = must(range->next())) {
          seen.emplace(text_of(e->key()), text_of(e->value()));
          std::this_thread::sleep_for(std::chrono::microseconds(200 * (t + 1)));
        }
      } catch (const std::exception&) {
        failures.fetch_add(1);
      }
      if (seen != round_of(0)) failures.fetch_add(1);
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  for (int round = 1; round <= 30; ++round) put_all(*db, round_of(round));
  db.reset(); // while the ranges are still being read
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  ProgressLog log;
  auto again = must(Builder{}.set_repair_callback(log.callback()).create(path));
  EXPECT_TRUE(log.seen->empty()) << "the file was not closed cleanly";
  EXPECT_EQ(read_all(again), round_of(30));
  EXPECT_EQ(page_account(*again.memory()), std::vector<std::string>{});
}

} // namespace
} // namespace vora::testing
