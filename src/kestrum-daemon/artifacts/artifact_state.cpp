/*
 * Implements the shared bookkeeping of artifact persistence: a warning given once, a byte count
 * tied to a guard's lifetime, and locks by key.
 */
#include "kestrum-daemon/artifacts/artifact_state.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace kestrum_daemon::artifacts {

bool report_store_failure(ArtifactState& state, std::string_view error) {
  // The exchange reads and sets the flag in one step, so of several threads failing together just
  // one logs.
  if (state.store_failure_reported.exchange(true)) return false;
  platform::log::warn("kestrum_daemon::artifacts",
                      fmt::format("failed to write artifact index: {} — new artifacts will not "
                                  "survive a restart",
                                  error));
  return true;
}

PendingPersistGuard::PendingPersistGuard(std::shared_ptr<ArtifactState> state, std::uint64_t bytes)
    : state_(std::move(state)), bytes_(bytes) {
  state_->pending_persist_bytes.fetch_add(bytes_, std::memory_order_relaxed);
}

// Taking the state leaves the source's pointer null, so its `release` returns at once.
PendingPersistGuard::PendingPersistGuard(PendingPersistGuard&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

void PendingPersistGuard::release() {
  if (!state_) return;
  state_->pending_persist_bytes.fetch_sub(bytes_, std::memory_order_relaxed);
  state_.reset();
  bytes_ = 0;
}

KeyLocks::Held::Held(KeyLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {
  std::unique_lock lock(locks_.mu_);
  locks_.released_.wait(lock, [&] { return !locks_.held_.contains(key_); });
  locks_.held_.insert(key_);
}

KeyLocks::Held::~Held() {
  {
    const std::lock_guard lock(locks_.mu_);
    locks_.held_.erase(key_);
  }
  // Waiters for different keys share this condition variable; waking only one could pick a thread
  // whose key is still held.
  locks_.released_.notify_all();
}

} // namespace kestrum_daemon::artifacts
