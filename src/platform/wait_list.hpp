// The waiting machinery shared by the asynchronous primitives (mutex, semaphore, notifier,
// queues): a FIFO list of parked completions, each woken at most once, either by the primitive
// or by cancellation of the waiting operation. Thread-safety: a WaitList is guarded by the owning
// primitive's `WaitState::mu`; wake-ups post the completion to the waiter's own executor, so they
// may be called from any thread, with or without the lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>

namespace platform::detail {

// A parked completion: called once with the outcome, it posts the original handler.
using Wake = std::move_only_function<void(std::error_code)>;

// Wraps a completion handler so that waking it posts it onto its associated executor, keeping
// that executor's work count up while the waiter is parked.
template <typename Handler> Wake make_wake(Handler&& handler) {
  auto ex = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                         asio::execution::outstanding_work.tracked);
  return [h = std::forward<Handler>(handler), ex = std::move(ex)](std::error_code ec) mutable {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  };
}

class WaitList {
public:
  std::uint64_t push(Wake wake) {
    const std::uint64_t id = next_id_++;
    waiters_.push_back({id, std::move(wake)});
    return id;
  }
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

  // The oldest waiter; the list must not be empty.
  Wake pop_front() {
    Wake w = std::move(waiters_.front().wake);
    waiters_.pop_front();
    return w;
  }

  // Removes one waiter by id; none when it was already woken.
  std::optional<Wake> take(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        Wake w = std::move(it->wake);
        waiters_.erase(it);
        return w;
      }
    }
    return std::nullopt;
  }

  std::deque<Wake> take_all() {
    std::deque<Wake> out;
    for (auto& w : waiters_) out.push_back(std::move(w.wake));
    waiters_.clear();
    return out;
  }

private:
  struct Waiter {
    std::uint64_t id;
    Wake wake;
  };
  std::deque<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

// State every primitive shares with its parked waiters and their cancellation handlers.
struct WaitState {
  std::mutex mu;
  WaitList waiters;
};

// A held lock or permit. Releasing it hands it straight to the oldest waiter, or gives it back
// with `State::put_back()` (called under the lock) when nobody waits.
template <typename State> class HeldToken {
public:
  HeldToken() = default;
  explicit HeldToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  HeldToken(HeldToken&& other) noexcept : state_(std::move(other.state_)) {}
  HeldToken& operator=(HeldToken&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~HeldToken() { release(); }

  void release() {
    auto st = std::move(state_);
    if (!st) return;
    std::optional<Wake> next;
    {
      std::lock_guard lock(st->mu);
      if (st->waiters.empty())
        st->put_back();
      else
        next = st->waiters.pop_front(); // passes on without being counted free
    }
    if (next) (*next)({});
  }
  bool held() const { return state_ != nullptr; }

private:
  std::shared_ptr<State> state_;
};

// Installed in a waiting operation's cancellation slot: removes the waiter when it is still
// parked and completes it with `operation_aborted`. A late cancellation finds nothing and does
// nothing, so the primitive's hand-off stays valid.
struct CancelWaiter {
  std::weak_ptr<WaitState> state;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    auto st = state.lock();
    if (!st) return;
    std::optional<Wake> w;
    {
      std::lock_guard lock(st->mu);
      w = st->waiters.take(id);
    }
    if (w) (*w)(asio::error::operation_aborted);
  }
};

// Parks `wake` in `state->waiters` unless `ready()` (called under the lock) says the wait is
// already over, in which case it completes at once (posted). `on_park(id)` runs under the lock
// after parking, for waits that arm a timer. `slot` is the waiting operation's cancellation slot.
template <typename State, typename Ready, typename OnPark>
void park_wake(const std::shared_ptr<State>& state, Ready&& ready, OnPark&& on_park, Wake wake,
               asio::cancellation_slot slot) {
  std::unique_lock lock(state->mu);
  if (ready()) {
    lock.unlock();
    wake({});
    return;
  }
  const std::uint64_t id = state->waiters.push(std::move(wake));
  on_park(id);
  if (slot.is_connected()) slot.template emplace<CancelWaiter>(std::weak_ptr<WaitState>(state), id);
}

// The asynchronous wait of a primitive: completes with an error code, success meaning "woken".
template <typename State, typename Ready, typename Token>
auto async_wait(std::shared_ptr<State> state, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [](auto handler, std::shared_ptr<State> st, Ready rd) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        park_wake(
            st, rd, [](std::uint64_t) {}, make_wake(std::move(handler)), slot);
      },
      token, std::move(state), std::move(ready));
}

} // namespace platform::detail
