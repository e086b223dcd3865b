// Readers on several threads beside a committing writer; also built on its own for the
// ThreadSanitizer run.
#include <atomic>
#include <thread>

#include "testing/vora/db_test_support.hpp"

namespace vora::testing {
namespace {

using kestrum_testing::TempDir;

// Every commit writes all keys with one round number, so a consistent snapshot has one round.
TEST(DatabaseThreads, ReadersOnFourThreadsSeeWholeCommitsBesideAWriter) {
  TempDir dir("vora-threads");
  auto db = must(Database::create(dir.path() / "index.vora"));
  constexpr int kKeys = 40;
  auto commit_round = [&](int round) {
    std::map<std::string, std::string> entries;
    for (int k = 0; k < kKeys; ++k)
      entries.emplace(fmt::format("k{:03}", k), std::to_string(round));
    put_all(db, entries);
  };
  commit_round(0);
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      int last_round = 0;
      while (writing.load()) {
        try {
          const auto seen = read_all(db);
          const auto round = std::stoi(seen.begin()->second);
          bool whole = seen.size() == kKeys && round >= last_round;
          for (const auto& [k, v] : seen) whole = whole && v == seen.begin()->second;
          if (!whole) failures.fetch_add(1);
          last_round = round;
        } catch (const std::exception&) {
          failures.fetch_add(1);
        }
      }
    });
  for (int round = 1; round <= 60; ++round) commit_round(round);
  writing.store(false);
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read_all(db).begin()->second, "60");
}

} // namespace
} // namespace vora::testing
