#include "kestrum-watcher/watch_barrier.hpp"

#include "kestrum-core/path_util.hpp"

namespace kestrum_watcher {
namespace {

// Past this many notes since the last pruning, the applied ones are dropped.
constexpr std::uint64_t kPruneAfter = 4096;

template <typename F> void for_each_path(const WatchEvent& e, F&& f) {
  if (const auto* m = e.get<WatchEvent::Modified>()) return f(m->path);
  if (const auto* c = e.get<WatchEvent::Created>()) return f(c->path);
  if (const auto* r = e.get<WatchEvent::Removed>()) return f(r->path);
  if (const auto* mv = e.get<WatchEvent::Moved>()) {
    f(mv->from);
    f(mv->to);
  }
}

bool has_path(const WatchEvent& e) {
  return !e.is<WatchEvent::Rescan>() && !e.is<WatchEvent::Error>();
}

} // namespace

void WatchBarrier::on_queued(std::span<const WatchEvent> events) {
  // Numbered as `queued` will count them; only this thread adds to it. Noted before they are
  // counted, so a question that sees them counted sees the notes too.
  std::uint64_t number = queued_.load(std::memory_order_seq_cst);
  std::uint64_t noted = 0;
  for (const WatchEvent& e : events) {
    ++number;
    if (!has_path(e)) {
      last_pathless_.store(number, std::memory_order_seq_cst);
      continue;
    }
    for_each_path(e, [&](const kestrum_core::NormalizedPath& p) {
      last_touch_.insert(p.path(), number);
      if (auto parent = kestrum_core::path_util::parent(p.path()))
        last_touch_.insert(std::string(*parent), number);
      noted += 2;
    });
  }
  noted_since_prune_.fetch_add(noted, std::memory_order_relaxed);
  on_queued(events.size());
}

void WatchBarrier::on_applied(std::uint64_t n) {
  const std::uint64_t applied = applied_.fetch_add(n, std::memory_order_seq_cst) + n;
  if (noted_since_prune_.load(std::memory_order_relaxed) < kPruneAfter) return;
  noted_since_prune_.store(0, std::memory_order_relaxed);
  // A note dropped here was applied; one written meanwhile numbers an event not yet applied.
  last_touch_.retain(
      [applied](const std::string&, std::uint64_t number) { return number > applied; });
}

std::optional<std::uint64_t> WatchBarrier::drained() const {
  if (!probe_ || !probe_->drained()) return std::nullopt;
  const std::uint64_t applied = applied_.load(std::memory_order_seq_cst);
  if (last_pathless_.load(std::memory_order_seq_cst) > applied) return std::nullopt;
  return applied;
}

bool WatchBarrier::settled_in(std::string_view dir, std::uint64_t applied) const {
  const auto last = last_touch_.get(std::string(dir));
  return !last || *last <= applied;
}

// An event of an edit made before the call is, at the call, in one of four places: unread in the
// kernel, read by the event thread and not yet queued, on the queue or in the settle buffer, or
// in a batch not yet applied. `drained` rules out the first two (a record read was counted in
// `queued` before the in-flight flag fell). Then `queued` is read before `applied`: events are
// applied in the order they were queued and a batch is counted only once applied, so `applied`
// is always the count of a prefix of the queued events. If one event among the first `queued`
// is unapplied, `applied` is below it, whatever was queued or applied in between; equality
// therefore means every event counted in `queued` has been applied, and the applier's writes
// are visible to the caller's reads after this (seq_cst).
bool WatchBarrier::settled() const {
  if (!probe_ || !probe_->drained()) return false;
  const std::uint64_t q = queued();
  const std::uint64_t a = applied();
  return q == a;
}

} // namespace kestrum_watcher
