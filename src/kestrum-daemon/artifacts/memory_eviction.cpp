/*
 * Estimates the memory held by the daemon's caches from entry counts and frees entries when the
 * estimate passes a budget. evict_to_budget works in stages, from the fast-path maps over file
 * metadata to the dependency graph, and stops once enough is freed. The amounts are entry counts
 * times fixed sizes, not measured memory. Pending bytes and artifact entries raise the estimate,
 * but no stage here removes them.
 */
#include "kestrum-daemon/artifacts/memory_eviction.hpp"

#include <algorithm>

namespace kestrum_daemon::artifacts {

namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

} // namespace

std::uint64_t estimate_memory(const MemoryStructures& s, std::uint64_t pending) {
  const kestrum_depgraph::graph::DepGraphStats graph = s.dep_graph.stats();
  return pending + kMetadataEntryBytes * s.cache_system.metadata.len() +
         kJournalEntryBytes * s.cache_system.changes.last_change_len() +
         kFileNodeBytes * graph.files + kContextBytes * graph.contexts +
         kFastKeyEntryBytes * s.verified_contexts.size() +
         kRequestEntryBytes * s.request_map.size() + kArtifactEntryBytes * s.artifacts_map.size();
}

// The product is cut to whole bytes: 1000 gives 900 and 15 gives 13.
std::uint64_t ninety_percent(std::uint64_t budget) {
  return static_cast<std::uint64_t>(static_cast<double>(budget) * 0.9);
}

void expire_older_than(pipeline::FastKeyMap& map, std::chrono::steady_clock::duration max_age,
                       std::uint64_t& removed) {
  const auto now = std::chrono::steady_clock::now();
  // The comparison is strict, so with a max_age of zero an entry checked at or after `now` stays
  // and every earlier one goes.
  removed += map.retain([&](const kestrum_hash::ContentHash&, const pipeline::FastKeyEntry& e) {
    return !(now - e.checked_at > max_age);
  });
}

Freed evict_to_budget(std::uint64_t budget, const MemoryStructures& s, std::uint64_t pending) {
  const bool had_fast_keys = !s.verified_contexts.empty();
  const bool had_requests = !s.request_map.empty();
  const std::uint64_t estimate = estimate_memory(s, pending);
  if (estimate <= budget) return {};
  // Eviction starts above the budget but aims at 90% of it, which leaves room before the next run.
  // With a budget of 1000 and an estimate of 1200 the excess is 300, not 200.
  std::uint64_t excess = saturating_sub(estimate, ninety_percent(budget));
  Freed freed;

  // Stage 1: the fast paths. A request entry answers only through a verified context, so the
  // two go together.
  if (had_fast_keys || had_requests) {
    std::uint64_t fast = 0;
    if (had_fast_keys) expire_older_than(s.verified_contexts, std::chrono::seconds(0), fast);
    std::uint64_t requests = 0;
    if (had_requests)
      requests = s.request_map.retain([](const auto&, const auto&) { return false; });
    const std::uint64_t f = kFastKeyEntryBytes * fast + kRequestEntryBytes * requests;
    freed.bytes += f;
    freed.items += fast + requests;
    excess = saturating_sub(excess, f);
    if (excess == 0) return freed;
  }

  // Stage 2: the oldest file metadata, at least one entry.
  if (!s.cache_system.metadata.is_empty()) {
    const std::uint64_t entries = s.cache_system.metadata.len();
    // The division rounds down, so an excess worth 2.5 entries asks for 2. The upper bound keeps
    // the request within the entries that exist.
    const std::uint64_t n =
        std::min(std::max<std::uint64_t>(excess / kMetadataEntryBytes, 1), entries);
    const kestrum_fscache::EvictCounts counts =
        s.cache_system.evict_oldest(static_cast<std::size_t>(n));
    const std::uint64_t f =
        kMetadataEntryBytes * counts.metadata_removed + kJournalEntryBytes * counts.tracked_dropped;
    freed.bytes += f;
    freed.items += counts.metadata_removed + counts.tracked_dropped;
    if (f >= excess) return freed;
  }

  // Stage 3: the dependency graph, every context not in use this instant.
  const kestrum_depgraph::graph::DepGraphStats before = s.dep_graph.stats();
  if (before.contexts == 0) return freed;
  const std::uint64_t trimmed = s.dep_graph.trim(std::chrono::steady_clock::duration::zero());
  const kestrum_depgraph::graph::DepGraphStats after = s.dep_graph.stats();
  // Trimming reports only contexts, so the freed files come from the two counts. Had the count
  // grown in between, the result is 0 instead of a wrapped huge number.
  const std::uint64_t nodes = saturating_sub(before.files, after.files);
  freed.bytes += kContextBytes * trimmed + kFileNodeBytes * nodes;
  freed.items += trimmed + nodes;
  return freed;
}

} // namespace kestrum_daemon::artifacts
