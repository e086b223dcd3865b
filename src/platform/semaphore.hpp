// Semaphore: a counting semaphore for coroutines (the daemon bounds its concurrent persist jobs
// with one of 8 permits). Waiters are served in arrival order: a released permit goes straight
// to the oldest waiter, so a later `try_acquire` cannot overtake it. A waiting `acquire()` can be
// cancelled through its coroutine's cancellation slot and then throws `operation_aborted`.
// Thread-safety: every operation may be called from any thread; a permit may be released on any
// thread. Waiters must not outlive the io_context they run on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/wait_list.hpp"

namespace platform {

class Semaphore {
  struct State : detail::WaitState {
    std::size_t available = 0;
    void put_back() { ++available; }
  };

public:
  // One permit; returns it to the semaphore when destroyed or `release()`d.
  using Permit = detail::HeldToken<State>;

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available_permits() const;
  std::size_t waiting() const;

private:
  std::shared_ptr<State> state_;
};

} // namespace platform
