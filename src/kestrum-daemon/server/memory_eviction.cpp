/*
 * Estimates how many bytes the daemon's in-memory tables hold and, when that passes a budget,
 * empties them in stages. The estimate adds fixed costs per entry to the real size of loaded
 * payloads; the eviction prices what it removes with the same constants, so both speak of the same
 * bytes. Each stage runs only if the ones before it left some excess. The tables are reached
 * through `MemoryStructures` and changed in place.
 */
#include "kestrum-daemon/server/memory_eviction.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kestrum_daemon::server {

using artifacts::ArtifactMap;
using artifacts::CachedArtifact;
using artifacts::ninety_percent;
using artifacts::PayloadList;
using platform::SharedBytes;

namespace {

// Stops at zero because the operands are unsigned: a stage that frees more than was asked would
// otherwise wrap the excess to a huge number and set off the later stages.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Loaded payloads that the files can give back, and how much they hold.
bool reloadable(const CachedArtifact& a) {
  return a.payloads != nullptr && a.index.verifiable();
}

// The list must not be null; both callers pass only lists that `reloadable` has accepted.
std::uint64_t bytes_of(const PayloadList& payloads) {
  std::uint64_t n = 0;
  for (const SharedBytes& b : *payloads) n += b.size();
  return n;
}

// Drops loaded payloads, least recently hit first, until `excess` bytes went; what it freed.
Freed drop_loaded_payloads(ArtifactMap& map, std::uint64_t excess) {
  // The copied list serves twice: to recognise the entry's list later, and to measure it after the
  // entry's own has been reset.
  struct Loaded {
    std::chrono::steady_clock::time_point last_access;
    std::string key;
    PayloadList payloads;
  };
  std::vector<Loaded> loaded;
  map.for_each([&](const std::string& key, const CachedArtifact& a) {
    if (reloadable(a)) loaded.push_back({a.last_access, key, a.payloads});
  });
  std::sort(loaded.begin(), loaded.end(),
            [](const Loaded& x, const Loaded& y) { return x.last_access < y.last_access; });
  Freed freed;
  for (const Loaded& l : loaded) {
    // Tested before each drop, so the last one may overshoot: with an excess of 100 and three
    // lists of 60 bytes, two go and 120 bytes are counted.
    if (freed.bytes >= excess) break;
    // Only the list that was counted: a hit may have replaced the entry meanwhile.
    const bool dropped = map.write(l.key,
                                   [&](CachedArtifact& a) {
                                     if (a.payloads != l.payloads || !reloadable(a)) return false;
                                     a.payloads.reset();
                                     return true;
                                   })
                             .value_or(false);
    if (!dropped) continue;
    freed.bytes += bytes_of(l.payloads);
    ++freed.items;
  }
  return freed;
}

} // namespace

std::uint64_t loaded_payload_bytes(const ArtifactMap& map) {
  std::uint64_t n = 0;
  map.for_each([&n](const std::string&, const CachedArtifact& a) {
    if (reloadable(a)) n += bytes_of(a.payloads);
  });
  return n;
}

// `pending` and the artifact entries count here although no eviction stage removes them, so a full
// pass can still end above the budget.
std::uint64_t estimate_memory(const MemoryStructures& s, std::uint64_t pending) {
  const kestrum_depgraph::graph::DepGraphStats graph = s.dep_graph.stats();
  return pending + kMetadataEntryBytes * s.cache_system.metadata.len() +
         kJournalEntryBytes * s.cache_system.changes.last_change_len() +
         kFileNodeBytes * graph.files + kContextBytes * graph.contexts +
         kFastKeyEntryBytes * s.verified_contexts.size() +
         kRequestEntryBytes * s.request_map.size() + kArtifactEntryBytes * s.artifacts_map.size() +
         loaded_payload_bytes(s.artifacts_map);
}

void expire_older_than(toolchain::FastKeyMap& map, std::chrono::steady_clock::duration max_age,
                       std::uint64_t& removed) {
  const auto now = std::chrono::steady_clock::now();
  removed += map.retain([&](const kestrum_hash::ContentHash&, const toolchain::FastKeyEntry& e) {
    // `removed` is added to, not set. An entry exactly `max_age` old stays.
    return !(now - e.checked_at > max_age);
  });
}

Freed evict_to_budget(std::uint64_t budget, const MemoryStructures& s, std::uint64_t pending) {
  const bool had_fast_keys = !s.verified_contexts.empty();
  const bool had_requests = !s.request_map.empty();
  const std::uint64_t estimate = estimate_memory(s, pending);
  if (estimate <= budget) return {};
  // Aims below the budget, not at it: if `ninety_percent(1000)` is 900, an estimate of 1200 gives
  // an excess of 300, while 950 has already returned above.
  std::uint64_t excess = saturating_sub(estimate, ninety_percent(budget));

  // Stage 1: payloads hits loaded back, which the next hit reads from the files again.
  Freed freed = drop_loaded_payloads(s.artifacts_map, excess);
  excess = saturating_sub(excess, freed.bytes);
  if (excess == 0) return freed;

  // Stage 2: the fast paths. A request entry answers only through a verified context, so the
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

  // Stage 3: the oldest file metadata, at least one entry.
  if (!s.cache_system.metadata.is_empty()) {
    const std::uint64_t entries = s.cache_system.metadata.len();
    // The division rounds down: an excess worth two and a half entries asks for 2, and one smaller
    // than an entry still asks for 1.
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

  // Stage 4: the dependency graph, every context not in use this instant.
  const kestrum_depgraph::graph::DepGraphStats before = s.dep_graph.stats();
  if (before.contexts == 0) return freed;
  const std::uint64_t trimmed = s.dep_graph.trim(std::chrono::steady_clock::duration::zero());
  const kestrum_depgraph::graph::DepGraphStats after = s.dep_graph.stats();
  // `trim` gives only the count priced as contexts, so the file nodes that went with them are
  // taken from the difference in the graph's figures.
  const std::uint64_t nodes = saturating_sub(before.files, after.files);
  freed.bytes += kContextBytes * trimmed + kFileNodeBytes * nodes;
  freed.items += trimmed + nodes;
  return freed;
}

} // namespace kestrum_daemon::server
