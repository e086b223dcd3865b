#include "kestrum-watcher/watch_barrier.hpp"

#include <algorithm>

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
      const auto parent = kestrum_core::path_util::parent(p.path());
      const auto name = kestrum_core::path_util::file_name(p.path());
      if (parent && name) note_entry(*parent, *name, number);
      last_touch_.insert(p.path(), number);
      if (parent) last_touch_.insert(std::string(*parent), number);
      noted += 2;
    });
  }
  noted_since_prune_.fetch_add(noted, std::memory_order_relaxed);
  on_queued(events.size());
}

void WatchBarrier::note_entry(std::string_view dir, std::string_view name, std::uint64_t number) {
  const auto add = [&](Entries& e) {
    for (auto& [n, last] : e.names)
      if (n == name) {
        last = number;
        return;
      }
    if (e.names.size() < kNamesAtMost)
      e.names.emplace_back(name, number);
    else
      e.unnamed = number;
  };
  const std::string key(dir);
  // Only the event thread adds; a pruning in between may drop the record, so ask again.
  while (!entries_.write(key, add)) {
    Entries fresh;
    add(fresh);
    if (entries_.try_insert(key, std::move(fresh))) return;
  }
}

void WatchBarrier::on_applied(std::uint64_t n) {
  const std::uint64_t applied = applied_.fetch_add(n, std::memory_order_seq_cst) + n;
  if (noted_since_prune_.load(std::memory_order_relaxed) < kPruneAfter) return;
  noted_since_prune_.store(0, std::memory_order_relaxed);
  // Raised before anything is dropped: a look that misses a note sees that it may be gone.
  pruned_through_.store(std::max(pruned_through_.load(std::memory_order_seq_cst), applied),
                        std::memory_order_seq_cst);
  // A note dropped here was applied; one written meanwhile numbers an event not yet applied.
  last_touch_.retain(
      [applied](const std::string&, std::uint64_t number) { return number > applied; });
  entries_.retain([applied](const std::string&, Entries& e) {
    std::erase_if(e.names, [applied](const auto& n) { return n.second <= applied; });
    if (e.unnamed <= applied) e.unnamed = 0;
    return !e.names.empty() || e.unnamed != 0;
  });
}

std::optional<std::uint64_t> WatchBarrier::drained() const {
  if (!probe_ || !probe_->drained()) return std::nullopt;
  const std::uint64_t applied = applied_.load(std::memory_order_seq_cst);
  if (last_pathless_.load(std::memory_order_seq_cst) > applied) return std::nullopt;
  return applied;
}

std::optional<std::uint64_t> WatchBarrier::drained(std::chrono::milliseconds limit) const {
  if (!probe_) return std::nullopt;
  if (!probe_->drained() && !probe_->wait_handled(limit)) return std::nullopt;
  // As above: every record queued before the call was counted, so the applied count read now
  // is held against all of them.
  const std::uint64_t applied = applied_.load(std::memory_order_seq_cst);
  if (last_pathless_.load(std::memory_order_seq_cst) > applied) return std::nullopt;
  return applied;
}

bool WatchBarrier::settled_in(std::string_view dir, std::uint64_t applied) const {
  const auto last = last_touch_.get(std::string(dir));
  return !last || *last <= applied;
}

bool WatchBarrier::settled_in(std::string_view dir, std::uint64_t applied,
                              absl::FunctionRef<bool(std::string_view)> matters) const {
  if (settled_in(dir, applied)) return true;
  // The directory's own entry in its parent (it was moved, removed or made again).
  const auto parent = kestrum_core::path_util::parent(dir);
  const auto name = kestrum_core::path_util::file_name(dir);
  if (parent && name && parent->size() < dir.size()) {
    const bool self = entries_
                          .read(std::string(*parent),
                                [&](const Entries& e) {
                                  if (e.unnamed > applied) return true;
                                  for (const auto& [n, last] : e.names)
                                    if (n == *name && last > applied) return true;
                                  return false;
                                })
                          .value_or(false);
    if (self) return false;
  }
  // An event counted in `last_touch_` was noted here first: a directory without a record had
  // only events on itself, which its parent's record holds, or on a path through it.
  return entries_
      .read(std::string(dir),
            [&](const Entries& e) {
              if (e.unnamed > applied) return false;
              for (const auto& [n, last] : e.names)
                if (last > applied && matters(n)) return false;
              return true;
            })
      .value_or(false);
}

std::optional<std::uint64_t> WatchBarrier::counted_position(std::chrono::milliseconds limit) const {
  if (!probe_ || !probe_->wait_handled(limit)) return std::nullopt;
  return queued();
}

bool WatchBarrier::touched_after(std::string_view path, std::uint64_t position) const {
  if (last_pathless_.load(std::memory_order_seq_cst) > position) return true;
  if (const auto last = last_touch_.get(std::string(path))) return *last > position;
  return pruned_through_.load(std::memory_order_seq_cst) > position;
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
