// ChangeJournal: the logical change clock and, for every tracked path, the clock value of its
// last recorded change. A caller keeps a clock value next to a cached decision and later asks
// `changed_since` with it, without touching the disk. Clock values mean something only inside
// one process: an untracked path, or a value below the last overflow or clear, always counts as
// changed.
//
// Thread-safety: every member may be called from any thread at once. The clocks are atomics
// (increments sequentially consistent, reads acquire); the path map locks one shard per access,
// and counts are sums over shards taken one after another.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <absl/container/flat_hash_set.h>

#include "kestrum-core/path.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_fscache {

using PathSet = absl::flat_hash_set<kestrum_core::NormalizedPath>;

class ChangeJournal {
public:
  // Starts tracking `path` at the current clock value unless it is tracked already.
  void register_path(const kestrum_core::NormalizedPath& path);
  // Records one batch of changes under a new tick (an empty batch still takes one); returns it.
  std::uint64_t advance(std::span<const kestrum_core::NormalizedPath> paths);
  // Whether `path` may have changed after clock value `t`.
  bool changed_since(const kestrum_core::NormalizedPath& path, std::uint64_t t) const;
  // Whether a change of `path` was reported after clock value `t`: unlike `changed_since`, a
  // registration after `t` is no change; true when reports after `t` may have been lost to an
  // overflow.
  bool change_recorded_since(const kestrum_core::NormalizedPath& path, std::uint64_t t) const;
  // Stops tracking every path not in `keep`; returns how many entries this call removed.
  std::size_t retain_paths(const PathSet& keep);
  std::size_t last_change_len() const;
  // Stops tracking everything and invalidates every clock value handed out so far.
  void clear();
  // Invalidates every clock value handed out so far; tracked paths keep their ticks. Returns the
  // new tick, which is also the new overflow clock.
  std::uint64_t mark_overflow();

  std::uint64_t current() const { return clock_.load(std::memory_order_acquire); }
  std::uint64_t overflow_clock() const { return overflow_clock_.load(std::memory_order_acquire); }
  // The tick of the path's last recorded change (or registration), if it is tracked.
  std::optional<std::uint64_t> last_change(const kestrum_core::NormalizedPath& path) const {
    auto ticks = last_change_.get(path);
    if (!ticks) return std::nullopt;
    return ticks->last;
  }

private:
  struct Ticks {
    std::uint64_t last;        // the last reported change, or the registration
    std::uint64_t last_report; // the last reported change, 0 when none was
  };
  platform::ConcurrentMap<kestrum_core::NormalizedPath, Ticks> last_change_;
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::uint64_t> overflow_clock_{0};
};

} // namespace kestrum_fscache
