// Notifier: wakes one waiting coroutine, or remembers a single wake-up nobody waited for (the
// daemon's shutdown notifier: a shutdown requested before the accept loop waits is not lost).
// Further notifications while one is stored are absorbed. A waiting `notified()` can be
// cancelled through its coroutine's cancellation slot and throws `operation_aborted`; a wake-up
// that reached a waiter cancelled before it resumed is handed on instead of being dropped.
// Thread-safety: `notify_one` may be called from any thread or coroutine; waiters must not
// outlive the io_context they run on.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "platform/wait_list.hpp"

namespace platform {

class Notifier {
  struct State : detail::WaitState {
    bool stored = false;
  };

public:
  Notifier() : state_(std::make_shared<State>()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void notify_one();
  asio::awaitable<void> notified();

private:
  std::shared_ptr<State> state_;
};

} // namespace platform
