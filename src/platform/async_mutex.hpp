// AsyncMutex: a mutual-exclusion lock for coroutines. Waiters are served strictly in arrival
// order: an unlock hands the lock straight to the oldest waiter. A waiting `lock()` can be
// cancelled through its coroutine's cancellation slot; it then throws `operation_aborted` and
// takes its place in the line with it. Thread-safety: every operation may be called from any
// thread and from coroutines on any number of runtime threads; the guard may be released on any
// thread. Waiters must not outlive the io_context they run on.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/wait_list.hpp"

namespace platform {

class AsyncMutex {
  struct State : detail::WaitState {
    bool locked = false;
    void put_back() { locked = false; }
  };

public:
  // Holds the lock until destroyed, moved from and destroyed, or `release()`d.
  using Guard = detail::HeldToken<State>;

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  // Coroutines parked in `lock()`, for diagnostics and tests.
  std::size_t waiting() const;

private:
  std::shared_ptr<State> state_;
};

} // namespace platform
