// NotifyWatcher: the daemon's file watcher. It owns the platform file-event source and an
// unbounded queue of `WatchEvent`s; the handler on the platform's event thread maps every
// notification (ignore rules applied) and queues the events at once, never waiting for the
// reader. Thread-safety: `watch` may be called from any thread (the daemon serialises it behind
// its watcher lock); the receiver is taken once and read by the settle task. Destroying the
// watcher stops the event thread and closes the queue.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "kestrum-core/error.hpp"
#include "kestrum-watcher/ignore.hpp"
#include "kestrum-watcher/watch_barrier.hpp"
#include "kestrum-watcher/watch_event.hpp"
#include "platform/file_events.hpp"
#include "platform/queue.hpp"

namespace kestrum_watcher {

using WatchEventSender = platform::Sender<WatchEvent>;
using WatchEventReceiver = platform::Receiver<WatchEvent>;

// What the platform's event thread needs: the shared filter, the queue's sending end and the
// barrier that counts what is queued (none: nothing counted).
struct HandlerState {
  std::shared_ptr<const IgnoreFilter> filter;
  WatchEventSender sender;
  std::shared_ptr<WatchBarrier> barrier = nullptr;
};

// One platform notification: an error is logged ("watcher error: {}") and queued as `Error`;
// an event is mapped and its events queued in order, the rest dropped once the reader is gone.
// Each event queued is counted in the barrier first (ignored paths give none).
void handle_notification(const HandlerState& state, platform::FileNotification notification);

class NotifyWatcher {
public:
  // Creates the queue and the platform source; nothing is watched yet.
  static std::expected<NotifyWatcher, kestrum_core::Error>
  create(std::shared_ptr<const IgnoreFilter> filter);

  // Adds one directory, non-recursively: its direct entries and the directory itself. A
  // directory already watched is not watched twice, but it is checked to be the one watched: a
  // path that now names another directory (a parent moved or covered) gives a `Rescan` and is
  // armed again. Errors carry the system's text.
  std::expected<void, kestrum_core::Error> watch(const std::filesystem::path& dir);

  // The queue's receiving end; present until taken (once, by the settle task).
  std::optional<WatchEventReceiver> take_events() { return std::exchange(events_, std::nullopt); }

  // The directories whose watch is armed now, canonical as watched; readable from any thread and
  // valid after the watcher is gone (then nothing new is armed).
  std::shared_ptr<const platform::ArmedDirectories> armed_directories() const {
    return platform_watcher_->armed();
  }

  // The barrier over this watcher's events; the settle task's batches carry the counts the
  // consumer reports back to it.
  std::shared_ptr<WatchBarrier> barrier() const { return barrier_; }

  // The platform source, for feeding it synthetic kernel records in tests.
  platform::FileEventSource& file_events() { return *platform_watcher_; }

private:
  NotifyWatcher(std::unique_ptr<platform::FileEventSource> source, WatchEventReceiver events,
                std::shared_ptr<WatchBarrier> barrier)
      : platform_watcher_(std::move(source)), events_(std::move(events)),
        barrier_(std::move(barrier)) {}

  std::unique_ptr<platform::FileEventSource> platform_watcher_;
  std::optional<WatchEventReceiver> events_;
  std::shared_ptr<WatchBarrier> barrier_;
};

} // namespace kestrum_watcher
