// WatchBarrier: whether every file event the kernel queued before a moment has been applied by
// the daemon (metadata invalidated, graph told), asked without waiting on every fast answer. The
// event thread counts the events it queues after the ignore rules, the settle task carries the
// count of each batch, and the daemon's consumer counts a batch once it applied it; together with
// the platform's probe of unread and in-flight records this closes every gap an edit's event can
// sit in.
// Thread-safety: every member may be called from any thread at once (atomics only). The probe is
// set once, before the barrier is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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
  // Called after the batch carrying these events was applied.
  void on_applied(std::uint64_t n) { applied_.fetch_add(n, std::memory_order_seq_cst); }

  std::uint64_t queued() const { return queued_.load(std::memory_order_seq_cst); }
  std::uint64_t applied() const { return applied_.load(std::memory_order_seq_cst); }

  // True only when every event queued by the kernel before the call has been applied.
  bool settled() const;

private:
  std::shared_ptr<const platform::EventQueueProbe> probe_;
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> applied_{0};
};

} // namespace kestrum_watcher
