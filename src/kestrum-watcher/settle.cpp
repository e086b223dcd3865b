/*
 * Folds watch events into a map holding one fate per path, so draining it yields two disjoint
 * lists, and binds the generic batching loop to the real queues and the steady clock.
 */
#include "kestrum-watcher/settle.hpp"

namespace kestrum_watcher {

namespace detail {

bool is_lost_events(const WatchEvent& e) {
  return e.is<WatchEvent::Rescan>() || e.is<WatchEvent::Error>();
}

} // namespace detail

// Overwriting keeps no history: Created then Removed for one path still reports it as removed, not
// as nothing.
void SettleBuffer::apply_event(WatchEvent event) {
  if (auto* e = std::get_if<WatchEvent::Modified>(&event.value))
    entries_.insert_or_assign(std::move(e->path), Fate::Changed);
  else if (auto* c = std::get_if<WatchEvent::Created>(&event.value))
    entries_.insert_or_assign(std::move(c->path), Fate::Changed);
  else if (auto* r = std::get_if<WatchEvent::Removed>(&event.value))
    entries_.insert_or_assign(std::move(r->path), Fate::Removed);
  else if (auto* m = std::get_if<WatchEvent::Moved>(&event.value)) {
    // Order matters when both paths are equal: the second write wins and the path ends as changed.
    entries_.insert_or_assign(std::move(m->from), Fate::Removed);
    entries_.insert_or_assign(std::move(m->to), Fate::Changed);
  }
}

std::pair<std::vector<kestrum_core::NormalizedPath>, std::vector<kestrum_core::NormalizedPath>>
SettleBuffer::drain() {
  std::pair<std::vector<kestrum_core::NormalizedPath>, std::vector<kestrum_core::NormalizedPath>>
      out;
  // Swapping in a fresh map leaves the buffer empty and ready for the next batch.
  auto entries = std::exchange(entries_, {});
  for (auto& [path, fate] : entries)
    (fate == Fate::Removed ? out.second : out.first).push_back(path);
  return out;
}

asio::awaitable<void> settle_loop(WatchEventReceiver events, WatchBatchSender batches,
                                  SettleConfig config) {
  // The reference stays valid across suspensions because `batches` lives in this coroutine's frame
  // until the awaited loop ends.
  auto send = [&batches](WatchBatch b) { batches.send(std::move(b)); };
  co_await run_settle(events, send, config, [] { return std::chrono::steady_clock::now(); });
}

} // namespace kestrum_watcher
