/*
 * Exercises the sharded map on one thread, then under contention. The single-threaded cases check
 * shard rounding, entry access, walks across shards and the panic on re-entry from a callback. The
 * last case runs four writers, two readers and a retainer over one map, joins the writers, and
 * only then raises the flag that lets the others finish. Its final counts are exact because each
 * writer has its own key prefix and the retainer drops only writer 3's.
 */
#include "platform/concurrent_map.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ConcurrentMap, ShardCountIsPowerOfTwoAtLeastFourPerProcessor) {
  const std::size_t n = default_shard_count();
  EXPECT_TRUE(std::has_single_bit(n));
  EXPECT_GE(n, 4 * std::max(1u, std::thread::hardware_concurrency()));
  // Half the result must fall short, which proves that no smaller power of two would do: six
  // processors ask for 24 and get 32, since 16 is too few.
  EXPECT_LT(n / 2, 4 * std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ((ConcurrentMap<int, int>(5).shard_count()), 8u);
  EXPECT_EQ((ConcurrentMap<int, int>(0).shard_count()), 1u);
}

TEST(ConcurrentMap, EntryOperations) {
  // One shard takes the branch where the index is fixed at zero; 64 shards are chosen by the top
  // six hash bits.
  for (std::size_t shards : {1u, 64u}) {
    ConcurrentMap<std::string, int> m(shards);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.insert("a", 1), std::nullopt);
    EXPECT_EQ(m.insert("a", 2), std::optional<int>(1)); // replaced, old value handed back
    EXPECT_FALSE(m.try_insert("a", 3));                 // present: left alone
    EXPECT_TRUE(m.try_insert("b", 4));
    EXPECT_EQ(m.get("a"), std::optional<int>(2));
    EXPECT_EQ(m.get("zz"), std::nullopt);
    EXPECT_TRUE(m.contains("b"));
    EXPECT_EQ(m.size(), 2u);

    // Callback access: void callbacks report presence, valued ones their result.
    EXPECT_TRUE(m.write("a", [](int& v) { v += 10; }));
    EXPECT_FALSE(m.write("nope", [](int& v) { v = 0; }));
    EXPECT_EQ(m.read("a", [](const int& v) { return v * 2; }), std::optional<int>(24));
    EXPECT_EQ(m.read("nope", [](const int& v) { return v; }), std::nullopt);

    EXPECT_EQ(m.remove("a"), std::optional<int>(12));
    EXPECT_EQ(m.remove("a"), std::nullopt);
    EXPECT_FALSE(m.contains("a"));
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.size(), 0u);
  }
}

TEST(ConcurrentMap, IterationRetainAndEarlyStop) {
  ConcurrentMap<int, int> m(16);
  for (int i = 0; i < 1000; ++i) m.insert(i, i);
  long sum = 0;
  m.for_each([&](const int&, const int& v) { sum += v; });
  EXPECT_EQ(sum, 999 * 1000 / 2);

  int seen = 0;
  // Stop returns from the whole walk, not just from the current shard, so the count halts at
  // exactly ten.
  m.for_each([&](const int&, const int&) { return ++seen == 10 ? Visit::Stop : Visit::Continue; });
  EXPECT_EQ(seen, 10);

  m.for_each_mut([](const int&, int& v) { v = -v; });
  EXPECT_EQ(m.get(7), std::optional<int>(-7));

  // Retain answers how many it removed itself.
  EXPECT_EQ(m.retain([](const int& k, int&) { return k % 2 == 0; }), 500u);
  EXPECT_EQ(m.retain([](const int& k, int&) { return k % 2 == 0; }), 0u);
  EXPECT_EQ(m.size(), 500u);
  EXPECT_FALSE(m.contains(3));
  EXPECT_TRUE(m.contains(4));
}

TEST(ConcurrentMap, UsingTheMapFromItsOwnCallbackPanicsInsteadOfDeadlocking) {
  ConcurrentMap<int, int> m(4);
  m.insert(1, 1);
  // size() meets the guard that read() set for this thread and throws before it asks for the shard
  // lock.
  EXPECT_THROW(m.read(1, [&](const int&) { (void)m.size(); }), Panic);
  // insert() throws before it touches the table, so key 2 never lands and the size checked at the
  // end is still 1.
  EXPECT_THROW(m.for_each([&](const int&, const int&) { m.insert(2, 2); }), Panic);
  // The guard unwound: the map works normally afterwards, and another map may be used inside.
  ConcurrentMap<int, int> other(4);
  EXPECT_TRUE(m.read(1, [&](const int& v) { other.insert(v, v); }));
  EXPECT_EQ(other.get(1), std::optional<int>(1));
  EXPECT_EQ(m.size(), 1u);
}

TEST(ConcurrentMap, ManyThreadsInsertReadWriteAndRetain) {
  ConcurrentMap<std::string, std::uint64_t> m;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 4000;
  std::atomic<bool> writers_done{false};
  std::atomic<std::size_t> retained_removed{0};
  std::atomic<int> bad_reads{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string key = std::to_string(w) + ":" + std::to_string(i);
        m.insert(key, static_cast<std::uint64_t>(i));
        // For writer 3 the retainer may have dropped the key since the insert; write then finds
        // nothing and its false result is ignored.
        m.write(key, [](std::uint64_t& v) { v += 1'000'000; });
        if (i % 3 == 0) m.remove(key);
      }
    });
  }
  // Readers: every value they see was written as i + 1e6 or i (before the write landed).
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!writers_done.load()) {
        for (int i = 0; i < kPerWriter; i += 97) {
          const std::string key = "1:" + std::to_string(i);
          m.read(key, [&](const std::uint64_t& v) {
            // Both legal values leave i as the remainder, since i stays below 4000: 97 and 1000097
            // both give 97.
            if (v % 1'000'000 != static_cast<std::uint64_t>(i)) bad_reads.fetch_add(1);
          });
        }
        (void)m.size();
        m.for_each([](const std::string&, const std::uint64_t&) {});
      }
    });
  }
  // A retainer dropping every key of writer 3 while it is still writing.
  threads.emplace_back([&] {
    while (!writers_done.load()) {
      // Writer 3 also removes some of its keys itself, so this total may fall short of 4000 but
      // cannot pass it.
      retained_removed +=
          m.retain([](const std::string& k, std::uint64_t&) { return k.rfind("3:", 0) != 0; });
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  // Catches keys that writer 3 inserted after the retainer's last pass.
  const std::size_t last =
      m.retain([](const std::string& k, std::uint64_t&) { return k.rfind("3:", 0) != 0; });

  EXPECT_EQ(bad_reads.load(), 0);
  // Writers 0..2 keep the keys they did not remove themselves; writer 3 keeps none.
  const std::size_t kept_per_writer = kPerWriter - (kPerWriter + 2) / 3;
  // Multiples of 3 below 4000 number (4000 + 2) / 3 = 1334, which leaves 2666 per writer and 7998
  // in all.
  EXPECT_EQ(m.size(), 3 * kept_per_writer);
  for (int i = 0; i < kPerWriter; ++i) {
    const auto v = m.get("2:" + std::to_string(i));
    if (i % 3 == 0) {
      EXPECT_EQ(v, std::nullopt);
    } else {
      EXPECT_EQ(v, std::optional<std::uint64_t>(i + 1'000'000));
    }
  }
  // Nothing the retainer counted was counted twice.
  EXPECT_LE(retained_removed.load() + last, static_cast<std::size_t>(kPerWriter));
}

} // namespace
} // namespace platform
