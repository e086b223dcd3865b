// Status counters: reset of both records and the saturating time-saved figure.
#include <limits>

#include <gtest/gtest.h>

#include "kestrum-daemon/server/stats.hpp"

namespace kestrum_daemon::server {
namespace {

TEST(Stats, StartAtZeroAndResetClearsEveryCounterOfBothRecords) {
  StatsCollector stats;
  PhaseProfiler profiler;
  EXPECT_EQ(stats.snapshot(), StatsSnapshot{});
  bump(stats.total_compilations, 4);
  bump(stats.cache_hits, 3);
  bump(stats.sessions_total);
  bump(stats.link_non_cacheable);
  bump(profiler.hit_count);
  bump(profiler.miss_count, 2);
  const auto s = stats.snapshot();
  EXPECT_EQ(s.total_compilations, 4u);
  EXPECT_EQ(s.cache_hits, 3u);
  EXPECT_EQ(s.sessions_total, 1u);
  EXPECT_EQ(s.link_non_cacheable, 1u);
  stats.reset();
  profiler.reset();
  EXPECT_EQ(stats.snapshot(), StatsSnapshot{});
  EXPECT_EQ(profiler.hit_count.load(), 0u);
  EXPECT_EQ(profiler.miss_count.load(), 0u);
}

TEST(Stats, TimeSavedFigure) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t hits, hit_ns, misses, miss_ns, expected;
  } cases[] = {
      {0, 0, 0, 0, 0},                         // nothing yet
      {5, 5'000, 0, 0, 0},                     // hits but no misses
      {4, 40'000'000, 2, 10'000'000, 0},       // misses faster than hits
      {3, 3'000'000, 2, 42'000'000, 60},       // 3 x (21 ms - 1 ms)
      {kMax / 2, 0, 1, kMax, kMax / 1'000'000} // the product saturates instead of wrapping
  };
  for (const auto& c : cases) {
    StatsSnapshot s;
    s.cache_hits = c.hits;
    s.hit_latency_ns = c.hit_ns;
    s.cache_misses = c.misses;
    s.miss_latency_ns = c.miss_ns;
    EXPECT_EQ(time_saved_ms(s), c.expected) << c.hits << " hits, " << c.misses << " misses";
  }
}

} // namespace
} // namespace kestrum_daemon::server
