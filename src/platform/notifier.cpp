#include "platform/notifier.hpp"

#include <system_error>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace platform {

void Notifier::notify_one() {
  std::optional<detail::Wake> w;
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiters.empty())
      state_->stored = true;
    else
      w = state_->waiters.pop_front();
  }
  if (w) (*w)({});
}

asio::awaitable<void> Notifier::notified() {
  auto st = state_;
  co_await detail::async_wait(
      st,
      [raw = st.get()] {
        if (!raw->stored) return false;
        raw->stored = false;
        return true;
      },
      asio::use_awaitable);
  // Woken, but the coroutine may have been cancelled between the wake-up and now (it lost a
  // race in a select): pass the wake-up on rather than swallow it.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    notify_one();
    throw std::system_error(asio::error::operation_aborted);
  }
}

} // namespace platform
