#include "kestrum-fscache/clock.hpp"

#include <algorithm>

namespace kestrum_fscache {

using kestrum_core::NormalizedPath;

void ChangeJournal::register_path(const NormalizedPath& path) {
  // The current value, not a new tick: a path registered now is unchanged from now on.
  last_change_.try_insert(path, Ticks{current(), 0});
}

std::uint64_t ChangeJournal::advance(std::span<const NormalizedPath> paths) {
  // The tick is taken before any path carries it, so a reader that sees the path's new tick
  // also sees a clock at least that high.
  const std::uint64_t tick = clock_.fetch_add(1, std::memory_order_seq_cst) + 1;
  // Reports run on several tasks at once: one whose tick was taken earlier must not overwrite a
  // later tick of the same path, so a path's tick only grows.
  const auto raise = [tick](Ticks& t) {
    t.last = std::max(t.last, tick);
    t.last_report = std::max(t.last_report, tick);
  };
  for (const auto& p : paths) {
    while (!last_change_.write(p, raise) && !last_change_.try_insert(p, Ticks{tick, tick})) {
    }
  }
  return tick;
}

bool ChangeJournal::changed_since(const NormalizedPath& path, std::uint64_t t) const {
  if (t < overflow_clock()) return true;
  auto ticks = last_change_.get(path);
  if (!ticks) return true;
  return t < ticks->last;
}

bool ChangeJournal::change_recorded_since(const NormalizedPath& path, std::uint64_t t) const {
  if (t < overflow_clock()) return true;
  auto ticks = last_change_.get(path);
  return ticks && t < ticks->last_report;
}

std::size_t ChangeJournal::retain_paths(const PathSet& keep) {
  return last_change_.retain([&](const NormalizedPath& p, Ticks&) { return keep.contains(p); });
}

std::size_t ChangeJournal::last_change_len() const {
  return last_change_.size();
}

void ChangeJournal::clear() {
  last_change_.clear();
  mark_overflow();
}

std::uint64_t ChangeJournal::mark_overflow() {
  const std::uint64_t tick = clock_.fetch_add(1, std::memory_order_seq_cst) + 1;
  // Two overflows at once must not leave the older tick behind: the overflow clock only grows.
  std::uint64_t seen = overflow_clock_.load(std::memory_order_acquire);
  while (seen < tick &&
         !overflow_clock_.compare_exchange_weak(seen, tick, std::memory_order_seq_cst)) {
  }
  return tick;
}

} // namespace kestrum_fscache
