// The blocking pool: threads for file and database work, so that runtime threads never block.
// One pool belongs to each io_context (an asio service, made on first use). It starts a thread
// when a job finds no idle one, up to 512 threads, and lets a thread go after it has been idle
// for the idle timeout. `co_await run_blocking(f)` runs `f` there and resumes the coroutine on
// its own executor with the result; `start_blocking` starts a job at once and returns a handle
// to join later, so several jobs can run side by side. At shutdown (`shutdown_blocking_pool`, or
// the io_context's destruction) jobs already running finish and queued jobs are dropped, never
// started. A job's failure is caught at the job boundary and reported; an awaiting coroutine then
// gets `JobPanicked`. Thread-safety: everything may be called from any thread, except that shutdown
// must not be called from inside a blocking job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <type_traits>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/child_groups.hpp"
#include "platform/task.hpp"
#include "platform/wait_list.hpp"

namespace platform {

struct BlockingPoolOptions {
  std::size_t max_threads = 512;
  std::chrono::milliseconds idle_timeout{10'000};
};

class BlockingPool : public asio::execution_context::service {
public:
  using Job = std::move_only_function<void()>;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx, BlockingPoolOptions options = {});
  ~BlockingPool() override;

  // Queues `job`; after shutdown the job is dropped at once.
  void submit(Job job);

  // Drops queued jobs and waits until every running job has returned. Idempotent.
  void shutdown() override;

  std::size_t thread_count() const;
  std::size_t idle_count() const;
  std::size_t queued_count() const;

private:
  void worker();

  BlockingPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The pool of `ctx`, made with default options on first use.
BlockingPool& blocking_pool(asio::execution_context& ctx);
// Makes the pool of `ctx` with `options`; must come before any other use of the pool.
BlockingPool& make_blocking_pool(asio::execution_context& ctx, BlockingPoolOptions options);
void shutdown_blocking_pool(asio::execution_context& ctx);

// Fire and forget: runs `f` on the pool of `ctx` behind a job boundary.
template <typename F>
void spawn_blocking(asio::execution_context& ctx, F f,
                    std::source_location where = std::source_location::current()) {
  blocking_pool(ctx).submit(
      [f = std::move(f), where]() mutable { run_guarded(std::move(f), where); });
}

// Reports a blocking job's failure at the job boundary and returns what its awaiter gets:
// `JobPanicked` with the failure's text (cancellation passes through unchanged).
std::exception_ptr job_failure(std::exception_ptr failure, std::source_location where);

namespace detail {

// Where a job's value goes: a flag for void jobs, the value otherwise.
template <typename R>
using JobResult = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

// Runs `f` into `result`; a failure is reported at the job boundary and returned for the awaiter.
template <typename F, typename R>
std::exception_ptr invoke_job(F& f, JobResult<R>& result, std::source_location where) {
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      result = true;
    } else {
      result.emplace(f());
    }
  } catch (...) {
    return job_failure(std::current_exception(), where);
  }
  return nullptr;
}

} // namespace detail

// A blocking job started at once, to be joined later: several can run at the same time while
// their starter awaits them one after another. Dropping the handle leaves the job running.
template <typename R> class BlockingHandle {
public:
  // Shared by the handle and its job.
  struct State : detail::WaitState {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr failure;
    bool done = false;
  };

  explicit BlockingHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The job's result; `JobPanicked` when it failed. A job dropped at shutdown never completes,
  // and its joiner never resumes. Awaited at most once.
  asio::awaitable<R> join() {
    co_await detail::async_wait(
        state_, [raw = state_.get()] { return raw->done; }, asio::use_awaitable);
    if (state_->failure) std::rethrow_exception(state_->failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*state_->result);
  }

private:
  std::shared_ptr<State> state_;
};

template <typename F>
BlockingHandle<std::invoke_result_t<F&>>
start_blocking(asio::execution_context& ctx, F f,
               std::source_location where = std::source_location::current()) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<typename BlockingHandle<R>::State>();
  // Drops the parked joiner when the job is dropped unrun, so that the joiner's frame (which
  // holds the handle, which holds this state) is not kept alive in a cycle.
  struct Job {
    std::shared_ptr<typename BlockingHandle<R>::State> st;
    F f;
    std::source_location where;
    bool ran = false;
    ~Job() {
      if (ran || !st) return;
      std::deque<detail::Wake> parked;
      {
        std::lock_guard lock(st->mu);
        parked = st->waiters.take_all();
      }
    }
    void operator()() {
      ran = true;
      detail::JobResult<R> result{};
      const std::exception_ptr failure = detail::invoke_job<F, R>(f, result, where);
      std::deque<detail::Wake> woken;
      {
        std::lock_guard lock(st->mu);
        st->result = std::move(result);
        st->failure = failure;
        st->done = true;
        woken = st->waiters.take_all();
      }
      for (auto& w : woken) w({});
    }
  };
  blocking_pool(ctx).submit(Job{state, std::move(f), where});
  return BlockingHandle<R>(std::move(state));
}

// Runs `f` on the blocking pool of the current coroutine's io_context and returns its result.
template <typename F>
auto run_blocking(F f, std::source_location where = std::source_location::current())
    -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  BlockingPool& pool = blocking_pool(asio::query(ex, asio::execution::context));
  // The job writes into this frame and then posts the resumption; the frame stays alive until
  // the handler inside the job has been invoked or dropped.
  detail::JobResult<R> result{};
  std::exception_ptr failure;
  // The awaiter still waits for the job, but a cancelled one (its client gone, the daemon
  // stopping) has the job's children killed, so that the job ends soon.
  auto abandonment = std::make_shared<Abandonment>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([abandonment](asio::cancellation_type) { abandonment->abandon(); });
        pool.submit([&, abandonment, wake = detail::make_wake(std::move(handler))]() mutable {
          {
            AbandonScope scope(abandonment.get());
            failure = detail::invoke_job<F, R>(f, result, where);
          }
          wake({});
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

} // namespace platform
