// The daemon-wide counters: `StatsCollector` feeds the status reply, `PhaseProfiler` sums the
// time spent in each phase of the compile hit and miss paths. Every counter is an unsigned 64-bit
// atomic added to and read with relaxed ordering; additions wrap. No group of counters changes
// atomically as a whole, so a snapshot is not consistent across counters.
// Thread-safety: any task or thread may add, read or reset at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrum_daemon::server {

using Counter = std::atomic<std::uint64_t>;

// Relaxed addition, the only way the handlers change a counter.
inline void bump(Counter& c, std::uint64_t amount = 1) {
  c.fetch_add(amount, std::memory_order_relaxed);
}

// The 14 values of `StatsCollector`, each read once, in counter order.
struct StatsSnapshot {
  std::uint64_t total_compilations = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t non_cacheable = 0;
  std::uint64_t compile_errors = 0;
  std::uint64_t sessions_total = 0;
  std::uint64_t hit_latency_ns = 0;
  std::uint64_t miss_latency_ns = 0;
  std::uint64_t hit_bytes = 0;
  std::uint64_t miss_bytes = 0;
  std::uint64_t total_links = 0;
  std::uint64_t link_hits = 0;
  std::uint64_t link_misses = 0;
  std::uint64_t link_non_cacheable = 0;
  bool operator==(const StatsSnapshot&) const = default;
};

struct StatsCollector {
  Counter total_compilations{0};
  Counter cache_hits{0};
  Counter cache_misses{0};
  Counter non_cacheable{0};
  Counter compile_errors{0};
  Counter sessions_total{0};
  Counter hit_latency_ns{0};
  Counter miss_latency_ns{0};
  Counter hit_bytes{0};
  Counter miss_bytes{0};
  Counter total_links{0};
  Counter link_hits{0};
  Counter link_misses{0};
  Counter link_non_cacheable{0};

  StatsSnapshot snapshot() const;
  void reset();
};

struct PhaseProfiler {
  Counter hit_count{0};
  Counter hit_parse_ns{0};
  Counter hit_context_ns{0};
  Counter hit_source_hash_ns{0};
  Counter hit_include_hash_ns{0};
  Counter hit_check_ns{0};
  Counter hit_lookup_ns{0};
  Counter hit_restore_ns{0};
  Counter hit_bookkeeping_ns{0};
  Counter hit_total_ns{0};
  Counter miss_compile_ns{0};
  Counter miss_deps_ns{0};
  Counter miss_hash_ns{0};
  Counter miss_store_ns{0};
  Counter miss_total_ns{0};
  Counter miss_count{0};

  void reset();
};

// The status reply's time saved, in milliseconds: `cache_hits` times the amount by which the
// average miss latency exceeds the average hit latency, divided by 1,000,000; 0 unless both hits
// and misses were counted. The product saturates at the largest u64 instead of wrapping.
std::uint64_t time_saved_ms(const StatsSnapshot& s);

} // namespace kestrum_daemon::server
