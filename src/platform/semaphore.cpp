/*
 * Counts permits under the state's mutex; `acquire` first tries without waiting, then parks on the
 * wait list, and the returned `Permit` gives its count back when it ends.
 */
#include "platform/semaphore.hpp"

#include <asio/use_awaitable.hpp>

namespace platform {

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  if (auto p = try_acquire()) co_return std::move(*p);
  // The coroutine holds its own reference, so the raw pointer in the check below stays valid even
  // if the `Semaphore` is destroyed meanwhile.
  auto st = state_;
  co_await detail::async_wait(
      st,
      [raw = st.get()] {
        if (raw->available == 0) return false;
        --raw->available;
        return true;
      },
      asio::use_awaitable);
  // The permit was already taken by the check or handed over by a release, so it is wrapped here
  // without lowering the count again.
  co_return Permit(std::move(st));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

} // namespace platform
