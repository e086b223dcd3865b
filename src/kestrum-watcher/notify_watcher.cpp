/*
 * Connects the platform's event source to the queue of `WatchEvent`s. `create` builds the queue
 * and barrier, hands both to a handler and starts the source with it; from then on each
 * notification goes through `handle_notification`, which maps, counts and sends.
 */
#include "kestrum-watcher/notify_watcher.hpp"

#include <fmt/format.h>

#include "kestrum-watcher/event_mapping.hpp"
#include "platform/log.hpp"

namespace kestrum_watcher {
namespace {

constexpr std::string_view kTarget = "kestrum_watcher::notify_watcher";

kestrum_core::Error platform_error(const platform::IoError& e) {
  // Only the message survives the conversion; the original error is rewrapped as `other`.
  return kestrum_core::Error::from_io(platform::IoError::other(e.message()));
}

} // namespace

void handle_notification(const HandlerState& state, platform::FileNotification notification) {
  if (!notification) {
    const std::string& text = notification.error().text;
    platform::log::warn(kTarget, fmt::format("watcher error: {}", text));
    const WatchEvent error = WatchEvent::Error{text};
    // Errors pass through the queue like other events, so they are counted before sending too.
    if (state.barrier) state.barrier->on_queued(std::span(&error, 1));
    state.sender.send(error);
    return;
  }
  auto events = map_file_event(*notification, *state.filter);
  // Counted before any is sent, so the count never trails what the consumer may apply.
  if (state.barrier && !events.empty()) state.barrier->on_queued(events);
  for (auto& event : events)
    if (state.sender.send(std::move(event)) == platform::SendResult::ReceiverGone) return;
}

std::expected<NotifyWatcher, kestrum_core::Error>
NotifyWatcher::create(std::shared_ptr<const IgnoreFilter> filter) {
  auto [sender, receiver] = platform::unbounded_queue<WatchEvent>();
  auto barrier = std::make_shared<WatchBarrier>();
  // `barrier` is copied, not moved, because it is still needed below for `attach` and for the
  // returned watcher.
  auto handler = [state = HandlerState{std::move(filter), std::move(sender), barrier}](
                     platform::FileNotification n) { handle_notification(state, std::move(n)); };
  auto source = platform::FileEventSource::start(std::move(handler));
  if (!source) return std::unexpected(platform_error(source.error()));
  // The probe comes from the source, so this can only follow a successful start.
  barrier->attach((*source)->probe());
  return NotifyWatcher(std::move(*source), std::move(receiver), std::move(barrier));
}

std::expected<void, kestrum_core::Error> NotifyWatcher::watch(const std::filesystem::path& dir) {
  auto canonical = platform_watcher_->watch(dir.native());
  if (!canonical) return std::unexpected(platform_error(canonical.error()));
  return {};
}

} // namespace kestrum_watcher
