/*
 * Copies and clears the daemon's counters one atomic at a time, and derives the time-saved figure
 * from such a copy. Working on the plain copy keeps the figure's repeated reads of a field in
 * agreement while requests go on counting.
 */
#include "kestrum-daemon/server/stats.hpp"

#include <limits>

namespace kestrum_daemon::server {

namespace {
std::uint64_t load(const Counter& c) {
  return c.load(std::memory_order_relaxed);
}
void zero(Counter& c) {
  c.store(0, std::memory_order_relaxed);
}
} // namespace

StatsSnapshot StatsCollector::snapshot() const {
  StatsSnapshot s;
  s.total_compilations = load(total_compilations);
  s.cache_hits = load(cache_hits);
  s.cache_misses = load(cache_misses);
  s.non_cacheable = load(non_cacheable);
  s.compile_errors = load(compile_errors);
  s.sessions_total = load(sessions_total);
  s.hit_latency_ns = load(hit_latency_ns);
  s.miss_latency_ns = load(miss_latency_ns);
  s.hit_bytes = load(hit_bytes);
  s.miss_bytes = load(miss_bytes);
  s.total_links = load(total_links);
  s.link_hits = load(link_hits);
  s.link_misses = load(link_misses);
  s.link_non_cacheable = load(link_non_cacheable);
  return s;
}

void StatsCollector::reset() {
  // Listed by hand: a counter added to the struct but not here keeps its value through a reset.
  for (Counter* c :
       {&total_compilations, &cache_hits, &cache_misses, &non_cacheable, &compile_errors,
        &sessions_total, &hit_latency_ns, &miss_latency_ns, &hit_bytes, &miss_bytes, &total_links,
        &link_hits, &link_misses, &link_non_cacheable})
    zero(*c);
}

void PhaseProfiler::reset() {
  for (Counter* c : {&hit_count, &hit_parse_ns, &hit_context_ns, &hit_source_hash_ns,
                     &hit_include_hash_ns, &hit_check_ns, &hit_lookup_ns, &hit_restore_ns,
                     &hit_bookkeeping_ns, &hit_total_ns, &miss_compile_ns, &miss_deps_ns,
                     &miss_hash_ns, &miss_store_ns, &miss_total_ns, &miss_count})
    zero(*c);
}

std::uint64_t time_saved_ms(const StatsSnapshot& s) {
  if (s.cache_hits == 0 || s.cache_misses == 0) return 0;
  const std::uint64_t avg_hit = s.hit_latency_ns / s.cache_hits;
  const std::uint64_t avg_miss = s.miss_latency_ns / s.cache_misses;
  // Also keeps the unsigned subtraction below from wrapping.
  if (avg_miss <= avg_hit) return 0;
  std::uint64_t product = 0;
  // 3 hits totalling 6,000,000 ns and 2 misses totalling 100,000,000 ns average 2,000,000 and
  // 50,000,000, so 3 * 48,000,000 gives 144 ms.
  if (__builtin_mul_overflow(s.cache_hits, avg_miss - avg_hit, &product))
    product = std::numeric_limits<std::uint64_t>::max();
  // Dividing last keeps savings under a millisecond per hit from rounding to nothing.
  return product / 1'000'000;
}

} // namespace kestrum_daemon::server
