// Memory-budget eviction: an estimate of the daemon's memory from the entry counts of its
// in-memory structures (each kind weighed with a fixed number of bytes, plus the payload bytes
// of unfinished persist jobs and the payload bytes hits loaded back from the payload files) and,
// above the budget, the dropping of those loaded payloads (least recently hit first: the next hit
// reads the files again), then the emptying or trimming of the fast-path maps, the oldest file
// metadata and the dependency graph, in that order, aiming at 90 % of the budget. Artifact
// entries themselves count toward the estimate but are never evicted here.
// Thread-safety: callable from any thread while requests use the same structures; every count
// and removal goes through the structures' own shard locks, one shard at a time.
#pragma once

#include <chrono>
#include <cstdint>

#include "kestrum-daemon/artifacts/artifact_state.hpp"
#include "kestrum-daemon/artifacts/disk_eviction.hpp"
#include "kestrum-daemon/toolchain/fast_path_maps.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-fscache/cache_system.hpp"

namespace kestrum_daemon::server {

// Bytes the estimate counts for one entry of each structure.
inline constexpr std::uint64_t kMetadataEntryBytes = 400;
inline constexpr std::uint64_t kJournalEntryBytes = 280;
inline constexpr std::uint64_t kFileNodeBytes = 600;
inline constexpr std::uint64_t kContextBytes = 2048;
inline constexpr std::uint64_t kFastKeyEntryBytes = 200;
inline constexpr std::uint64_t kRequestEntryBytes = 400;
inline constexpr std::uint64_t kArtifactEntryBytes = 200;

struct Freed {
  std::uint64_t bytes = 0; // figures of the estimate, not measured memory
  std::uint64_t items = 0;
  bool operator==(const Freed&) const = default;
};

// The structures one run reads and trims.
struct MemoryStructures {
  kestrum_fscache::CacheSystem& cache_system;
  kestrum_depgraph::graph::DepGraph& dep_graph;
  toolchain::FastKeyMap& verified_contexts;
  toolchain::RequestMap& request_map;
  artifacts::ArtifactMap& artifacts_map;
};

// The bytes of the payloads held in memory by entries whose payload files are written and
// checkable (`ArtifactIndex::verifiable`): what hits loaded, and may be read again.
std::uint64_t loaded_payload_bytes(const artifacts::ArtifactMap& map);

// The estimate in bytes, modulo 2^64.
std::uint64_t estimate_memory(const MemoryStructures& s, std::uint64_t pending_persist_bytes);

// Removes every entry of `map` checked longer ago than `max_age`, adding one to `removed` each.
void expire_older_than(toolchain::FastKeyMap& map, std::chrono::steady_clock::duration max_age,
                       std::uint64_t& removed);

// One run: nothing when the estimate is within `budget`; otherwise stage 1 drops the loaded
// payloads of the least recently hit entries until the excess is covered, stage 2 empties the
// fast-path maps (`verified_contexts` by age zero, and `request_map`, which only answers through
// it), stage 3 evicts the oldest metadata entries worth the excess left (at least one), and
// stage 4, when those did not cover it, trims every dependency-graph context not in use this
// instant. Freed counts a dropped payload list as one item.
Freed evict_to_budget(std::uint64_t budget, const MemoryStructures& s,
                      std::uint64_t pending_persist_bytes);

} // namespace kestrum_daemon::server
