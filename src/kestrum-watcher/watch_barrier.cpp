#include "kestrum-watcher/watch_barrier.hpp"

namespace kestrum_watcher {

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
