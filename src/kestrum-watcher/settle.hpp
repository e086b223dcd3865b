// The settle stage: folds bursts of `WatchEvent`s into one `WatchBatch` sent a fixed time after
// the first event of the batch, the latest event of each path winning; lost events become one
// `Overflow` and discard the batch they interrupt. Each batch carries how many queued events it
// took (folded, discarded or lost-event markers alike), for the watcher's barrier. `SettleBuffer`
// is a plain value for one thread; `settle_loop` is one task on the asynchronous runtime, the only
// reader of the watcher's queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <asio/awaitable.hpp>

#include "kestrum-core/path.hpp"
#include "kestrum-watcher/notify_watcher.hpp"
#include "kestrum-watcher/watch_event.hpp"
#include "platform/queue.hpp"

namespace kestrum_watcher {

struct SettleConfig {
  // Longest wait for a further event before the batch is sent.
  std::chrono::nanoseconds quiet = std::chrono::milliseconds(50);
  // Latest time, counted from the first event of a batch, at which it is sent.
  std::chrono::nanoseconds max_wait = std::chrono::milliseconds(50);
};

struct WatchBatch {
  // The settled outcome of one batch; each path is in exactly one list.
  struct Changes {
    std::vector<kestrum_core::NormalizedPath> changed;
    std::vector<kestrum_core::NormalizedPath> removed;
  };
  // Events were lost: every cached file state is suspect.
  struct Overflow {};

  std::variant<Changes, Overflow> value;
  // The queued events this batch consumed; the consumer reports them applied once it is.
  std::uint64_t events = 0;
};

using WatchBatchSender = platform::Sender<WatchBatch>;
using WatchBatchReceiver = platform::Receiver<WatchBatch>;

class SettleBuffer {
public:
  // Modified and Created mark the path changed, Removed marks it removed, Moved marks `from`
  // removed and then `to` changed; Rescan and Error leave the buffer alone (the loop handles
  // them first).
  void apply_event(WatchEvent event);

  // Empties the buffer; the two lists in the map's (unspecified) order.
  std::pair<std::vector<kestrum_core::NormalizedPath>, std::vector<kestrum_core::NormalizedPath>>
  drain();

  bool empty() const { return entries_.empty(); }

private:
  enum class Fate { Changed, Removed };
  absl::flat_hash_map<kestrum_core::NormalizedPath, Fate> entries_;
};

// The settle task: runs until the event queue closes, then sends what it holds and ends
// (closing the batch queue with it). Batches for a consumer that is gone are dropped.
asio::awaitable<void> settle_loop(WatchEventReceiver events, WatchBatchSender batches,
                                  SettleConfig config);

namespace detail {

bool is_lost_events(const WatchEvent& e);
// Sends what the buffer holds with the events it took; nothing when it took none.
void send_changes(SettleBuffer& buffer, std::uint64_t& taken, const auto& send) {
  if (buffer.empty() && taken == 0) return;
  auto [changed, removed] = buffer.drain();
  send(WatchBatch{WatchBatch::Changes{std::move(changed), std::move(removed)},
                  std::exchange(taken, 0)});
}
// Discards the batch in progress: the lost events cover it.
void send_overflow(SettleBuffer& buffer, std::uint64_t& taken, const auto& send) {
  buffer.drain();
  send(WatchBatch{WatchBatch::Overflow{}, std::exchange(taken, 0)});
}

} // namespace detail

// The loop itself over any event source with the receiver's `recv` and `recv_for`, a clock
// (`clock()` gives a steady time point) and a send function, so tests can drive it in virtual
// time.
template <typename Events, typename Send, typename Clock>
asio::awaitable<void> run_settle(Events& events, Send send, SettleConfig config, Clock clock) {
  SettleBuffer buffer;
  std::uint64_t taken = 0; // events received since the last batch was sent
  for (;;) {
    std::optional<WatchEvent> first = co_await events.recv();
    if (!first) {
      detail::send_changes(buffer, taken, send);
      co_return;
    }
    ++taken;
    if (detail::is_lost_events(*first)) {
      detail::send_overflow(buffer, taken, send);
      continue;
    }
    buffer.apply_event(std::move(*first));
    const auto deadline = clock() + config.max_wait;
    bool discarded = false;
    for (;;) {
      auto left = std::max<std::chrono::nanoseconds>(deadline - clock(), {});
      auto wait = std::min(config.quiet, left);
      if (wait <= std::chrono::nanoseconds::zero()) break;
      auto next = co_await events.recv_for(wait);
      if (!next) {
        if (next.error() == platform::RecvError::Closed) {
          detail::send_changes(buffer, taken, send);
          co_return;
        }
        break; // quiet for `wait`
      }
      ++taken;
      if (detail::is_lost_events(*next)) {
        // The overflow covers the batch in progress.
        detail::send_overflow(buffer, taken, send);
        discarded = true;
        break;
      }
      buffer.apply_event(std::move(*next));
    }
    if (!discarded) detail::send_changes(buffer, taken, send);
  }
}

} // namespace kestrum_watcher
