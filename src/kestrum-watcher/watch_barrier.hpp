// WatchBarrier: whether every file event the kernel queued before a moment has been applied by
// the daemon (metadata invalidated, graph told), asked without waiting on every fast answer. The
// event thread counts the events it queues after the ignore rules, the settle task carries the
// count of each batch, and the daemon's consumer counts a batch once it applied it; together with
// the platform's probe of unread and in-flight records this closes every gap an edit's event can
// sit in. Per directory it also keeps the place in the queue of the last event that touched it, so
// a question about a few directories need not wait for events elsewhere (a restore writing into an
// output directory keeps the watcher busy there without holding up the hits of other units).
// Thread-safety: every member may be called from any thread at once (atomics and a sharded map).
// The probe is set once, before the barrier is shared. `on_queued` with events is the event
// thread's: it numbers them by the count queued so far.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "kestrum-watcher/watch_event.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/file_events.hpp"

namespace kestrum_watcher {

class WatchBarrier {
public:
  WatchBarrier() = default;
  WatchBarrier(const WatchBarrier&) = delete;
  WatchBarrier& operator=(const WatchBarrier&) = delete;

  // Set by the watcher when its source started; without one the barrier never settles.
  void attach(std::shared_ptr<const platform::EventQueueProbe> probe) { probe_ = std::move(probe); }

  // Called before the events are put on the queue.
  void on_queued(std::uint64_t n) { queued_.fetch_add(n, std::memory_order_seq_cst); }
  // The same, first noting for every directory the events touch (the parent of each path, and
  // the path itself, which may be a directory) the last of them to touch it; an event without a
  // path (lost events, an error) touches every directory.
  void on_queued(std::span<const WatchEvent> events);
  // Called after the batch carrying these events was applied.
  void on_applied(std::uint64_t n);

  std::uint64_t queued() const { return queued_.load(std::memory_order_seq_cst); }
  std::uint64_t applied() const { return applied_.load(std::memory_order_seq_cst); }

  // True only when every event queued by the kernel before the call has been applied.
  bool settled() const;

  // The first half of a question about some directories: none while an event the kernel queued
  // before the call may not have been counted yet, or an event without a path is unapplied;
  // otherwise the count applied, to be handed to `settled_in`.
  std::optional<std::uint64_t> drained() const;
  // The same, first waiting up to `limit` for the event thread to count what the kernel holds
  // (a steady stream of events elsewhere seldom leaves its queue empty at the moment asked).
  std::optional<std::uint64_t> drained(std::chrono::milliseconds limit) const;
  // Whether every event that touched `dir` among those counted before `drained` answered
  // `applied` has been applied. Ask it before reading what those events change.
  bool settled_in(std::string_view dir, std::uint64_t applied) const;
  // The same, passing over the events on entries of `dir` whose names `matters` does not pick:
  // a directory that tells of a header appearing is held up by the objects and temporaries a
  // compile writes beside it only when one of them bears a name that could be included.
  // An event on `dir` itself always counts.
  bool settled_in(std::string_view dir, std::uint64_t applied,
                  absl::FunctionRef<bool(std::string_view)> matters) const;

  // For telling what happened between two moments (a compile's run): waits until every event
  // the kernel had queued when it was called has been counted (at most `limit`); the count then,
  // or none when the wait ran out or no probe is attached.
  std::optional<std::uint64_t> counted_position(std::chrono::milliseconds limit) const;
  // Whether an event counted after `position` touched `path` itself, or may have (its note was
  // dropped, or events were lost). Ask it after a `counted_position` taken later.
  bool touched_after(std::string_view path, std::uint64_t position) const;

private:
  void note_entry(std::string_view dir, std::string_view name, std::uint64_t number);

  std::shared_ptr<const platform::EventQueueProbe> probe_;
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> applied_{0};
  // Directory -> the number (1-based, in queue order) of the last event that touched it. Entries
  // already applied are dropped now and then; a missing entry is a directory with nothing pending.
  platform::ConcurrentMap<std::string, std::uint64_t> last_touch_;
  // Directory -> the entries of it events touched, each with the number of the last such event;
  // past `kNamesAtMost` names only the last number is kept (then every entry counts). Noted
  // before `last_touch_`, dropped with it.
  struct Entries {
    std::vector<std::pair<std::string, std::uint64_t>> names;
    std::uint64_t unnamed = 0; // the last event of the names not kept
  };
  static constexpr std::size_t kNamesAtMost = 32;
  platform::ConcurrentMap<std::string, Entries> entries_;
  std::atomic<std::uint64_t> last_pathless_{0};
  // The applied count at the last pruning: a note missing now may have numbered any event up to
  // it.
  std::atomic<std::uint64_t> pruned_through_{0};
  std::atomic<std::uint64_t> noted_since_prune_{0};
};

} // namespace kestrum_watcher
