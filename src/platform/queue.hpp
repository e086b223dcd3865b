// Unbounded multi-producer, single-consumer queues between coroutines and plain threads: one
// type serves async to async, thread to async (`recv`, `recv_for` on the receiving coroutine)
// and async to thread (`blocking_recv` on the receiving thread). Sending never blocks. The queue
// is closed when its last `Sender` is gone: the receiver still gets every queued message, then
// "closed". Messages stay queued until the receiver takes them, so a receive that is cancelled or
// times out never loses one. Thread-safety: senders may be copied and used on any thread; the
// one `Receiver` is used by one coroutine or thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/wait_list.hpp"

namespace platform {

enum class SendResult { Sent, ReceiverGone };
enum class RecvError { Closed, Timeout, Empty };

namespace detail {

template <typename T> struct QueueState : WaitState {
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::condition_variable ready_cv; // for a blocking receiver
  bool receiver_blocked = false;    // a blocking receive is waiting on `ready_cv`
};

} // namespace detail

template <typename T> class Receiver;
template <typename T> class Sender;
template <typename T> std::pair<Sender<T>, Receiver<T>> unbounded_queue();

template <typename T> class Sender {
  using State = detail::QueueState<T>;

public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`; when the receiver is gone the value is dropped.
  SendResult send(T value) const {
    std::optional<detail::Wake> w;
    bool blocked = false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return SendResult::ReceiverGone;
      state_->items.push_back(std::move(value));
      if (!state_->waiters.empty()) w = state_->waiters.pop_front();
      blocked = state_->receiver_blocked;
    }
    if (blocked) state_->ready_cv.notify_one(); // skip the wake-up call when nobody sleeps
    if (w) (*w)({});
    return SendResult::Sent;
  }

private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_queue<T>();
  explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::deque<detail::Wake> woken;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) woken = state_->waiters.take_all();
    }
    state_->ready_cv.notify_all();
    for (auto& w : woken) w({});
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <typename T> class Receiver {
  using State = detail::QueueState<T>;

public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      local_ = std::move(other.local_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next message, or none once the queue is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv(); v || v.error() == RecvError::Closed) {
        if (v) co_return std::move(*v);
        co_return std::nullopt;
      }
      auto [ec] = co_await detail::async_wait(state_, ready_check(),
                                              asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) throw std::system_error(ec);
    }
  }

  // The next message within `limit`; `Timeout` when none came, `Closed` when the queue is
  // closed and drained. A message that arrives as the time runs out is returned, not dropped.
  template <typename Rep, typename Period>
  asio::awaitable<std::expected<T, RecvError>> recv_for(std::chrono::duration<Rep, Period> limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto v = try_recv(); v || v.error() == RecvError::Closed) co_return v;
      if (std::chrono::steady_clock::now() >= deadline)
        co_return std::unexpected(RecvError::Timeout);
      auto [ec] = co_await wait_until(deadline, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::timed_out) {
        if (auto v = try_recv(); v || v.error() == RecvError::Closed) co_return v;
        co_return std::unexpected(RecvError::Timeout);
      }
      if (ec) throw std::system_error(ec);
    }
  }

  // A queued message, `Empty` when none is queued, `Closed` when closed and drained.
  std::expected<T, RecvError> try_recv() {
    if (auto v = pop_local()) return std::move(*v);
    std::lock_guard lock(state_->mu);
    return pop_locked();
  }

  // Blocks the calling thread for the next message; none once closed and drained.
  std::optional<T> blocking_recv() {
    if (auto v = pop_local()) return v;
    std::unique_lock lock(state_->mu);
    state_->receiver_blocked = true;
    state_->ready_cv.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    state_->receiver_blocked = false;
    if (auto v = pop_locked()) return std::move(*v);
    return std::nullopt;
  }

  template <typename Rep, typename Period>
  std::expected<T, RecvError> blocking_recv_for(std::chrono::duration<Rep, Period> limit) {
    if (auto v = pop_local()) return std::move(*v);
    std::unique_lock lock(state_->mu);
    state_->receiver_blocked = true;
    state_->ready_cv.wait_for(lock, limit,
                              [&] { return !state_->items.empty() || state_->senders == 0; });
    state_->receiver_blocked = false;
    auto v = pop_locked();
    if (!v && v.error() == RecvError::Empty) return std::unexpected(RecvError::Timeout);
    return v;
  }

private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_queue<T>();
  explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Takes every queued message at once, so a busy receiver locks once per batch rather than
  // once per message. Called with the lock held and the local batch empty.
  std::expected<T, RecvError> pop_locked() {
    if (!state_->items.empty()) {
      local_.swap(state_->items);
      if (auto v = pop_local()) return std::move(*v);
    }
    return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
  }

  std::optional<T> pop_local() {
    if (local_.empty()) return std::nullopt;
    T v = std::move(local_.front());
    local_.pop_front();
    return v;
  }

  auto ready_check() {
    return [raw = state_.get()] { return !raw->items.empty() || raw->senders == 0; };
  }

  // Parks until a message or the close arrives, or until `deadline` (then `timed_out`).
  template <typename Token>
  auto wait_until(std::chrono::steady_clock::time_point deadline, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<State> st, auto ready,
           std::chrono::steady_clock::time_point at) {
          auto timer =
              std::make_shared<asio::steady_timer>(asio::get_associated_executor(handler), at);
          auto arm = [&](std::uint64_t id) {
            timer->async_wait([weak = std::weak_ptr<State>(st), id](std::error_code ec) {
              if (ec) return; // cancelled because the wait ended otherwise
              auto s = weak.lock();
              if (!s) return;
              std::optional<detail::Wake> w;
              {
                std::lock_guard lock(s->mu);
                w = s->waiters.take(id);
              }
              if (w) (*w)(asio::error::timed_out);
            });
          };
          asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
          detail::Wake wake =
              [timer, w = detail::make_wake(std::move(handler))](std::error_code ec) mutable {
                timer->cancel();
                w(ec);
              };
          detail::park_wake(st, ready, arm, std::move(wake), slot);
        },
        token, state_, ready_check(), deadline);
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->items.clear();
    }
    local_.clear();
    state_.reset();
  }

  std::shared_ptr<State> state_;
  std::deque<T> local_; // messages already taken from the shared queue, in order
};

template <typename T> std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
  auto st = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

} // namespace platform
