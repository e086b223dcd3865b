// Task boundaries: the places where a failure inside one task is caught, reported through the
// crash hook (`report_panic`) and confined to that task, so the daemon keeps serving. Coroutine
// tasks (connection tasks, timed tasks) start with `spawn_task`, plain threads with
// `spawn_thread`; blocking jobs get the same treatment inside the blocking pool. A task that
// ends because it was cancelled is not a failure. Thread-safety: every function may be called
// from any thread.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "platform/panic.hpp"

namespace platform {

// What an awaiting coroutine gets when its blocking job failed. The failure was reported where
// it happened, so boundaries do not report it again.
class JobPanicked : public std::runtime_error {
public:
  explicit JobPanicked(const std::string& panic_message)
      : std::runtime_error(panic_message), panic_message_(panic_message) {}
  // The message of the panic (or exception) that ended the job.
  const std::string& panic_message() const { return panic_message_; }

private:
  std::string panic_message_;
};

// Reports the failure held by `failure` as a panic: a `Panic` as it is, another exception by its
// text, anything else as "unknown panic" located at `where`. Cancellation (`operation_aborted`)
// and `JobPanicked` are not reported. Returns whether something was reported.
bool report_failure(std::exception_ptr failure, std::source_location where) noexcept;

// Runs `body` as a task boundary: a failure is reported and swallowed.
template <typename F>
void run_guarded(F&& body, std::source_location where = std::source_location::current()) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    report_failure(std::current_exception(), where);
  }
}

// Starts a detached coroutine task on `ex`. `task` is an `asio::awaitable<void>` or a function
// object returning one; the function object is kept alive while the task runs (so a lambda's
// captures stay valid, unlike a lambda called on the spot).
template <typename Executor, typename Task>
void spawn_task(const Executor& ex, Task&& task,
                std::source_location where = std::source_location::current()) {
  asio::co_spawn(ex, std::forward<Task>(task), [where](std::exception_ptr e) {
    if (e) report_failure(e, where);
  });
}

// Same, cancellable through `slot` (emit on the signal from the task's own executor).
template <typename Executor, typename Task>
void spawn_task(const Executor& ex, Task&& task, asio::cancellation_slot slot,
                std::source_location where = std::source_location::current()) {
  asio::co_spawn(ex, std::forward<Task>(task),
                 asio::bind_cancellation_slot(slot, [where](std::exception_ptr e) {
                   if (e) report_failure(e, where);
                 }));
}

// Starts a named plain thread (names longer than 15 bytes are cut) running `body` behind a task
// boundary. The caller joins or detaches the returned thread.
std::thread spawn_thread(std::string name, std::function<void()> body,
                         std::source_location where = std::source_location::current());

// Names the calling thread (at most 15 bytes are kept).
void set_thread_name(const std::string& name) noexcept;

} // namespace platform
