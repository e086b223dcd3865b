/*
 * Takes the lock at once when possible, and otherwise parks the coroutine until its turn.
 */
#include "platform/async_mutex.hpp"

#include <asio/use_awaitable.hpp>

namespace platform {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  // Keeps the state alive for the raw pointer in the predicate below.
  auto st = state_;
  co_await detail::async_wait(
      st,
      [raw = st.get()] {
        if (raw->locked) return false;
        raw->locked = true;
        return true;
      },
      asio::use_awaitable);
  co_return Guard(std::move(st));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  // Refused while others wait, so a newcomer cannot overtake them.
  if (state_->locked || !state_->waiters.empty()) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

} // namespace platform
