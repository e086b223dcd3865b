// The daemon's own tasks (connections, timed tasks, watcher tasks), each on a strand of its own
// with a cancellation signal: at shutdown `cancel_all` cancels every one of them where it waits,
// and `wait_empty_for` lets them unwind, so that no parked frame keeps the shared state alive.
// Thread-safety: every member may be called from any thread; `wait_empty_for` blocks and must not
// run on a runtime thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "platform/task.hpp"

namespace kestrum_daemon::server {

class TaskSet : public std::enable_shared_from_this<TaskSet> {
public:
  explicit TaskSet(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Starts `make_task()` (a function object returning `asio::awaitable<void>`, kept alive while
  // the task runs) behind a task boundary. After `cancel_all` nothing new is started.
  template <typename F>
  void spawn(F make_task, std::source_location where = std::source_location::current()) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto strand = asio::make_strand(executor_);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      id = next_id_++;
      running_.emplace(id, Entry{strand, signal});
    }
    // The signal belongs to the entry, not to the completion handler: the spawn machinery still
    // clears the slot after the handler has run (see `finished`).
    asio::co_spawn(strand, std::move(make_task),
                   asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), id,
                                                                 where](std::exception_ptr e) {
                     if (e) platform::report_failure(e, where);
                     self->finished(id);
                   }));
  }

  // Cancels every running task on its own strand; tasks started later are refused.
  void cancel_all();
  // Waits until every task has ended, at most `limit`; whether they all did.
  bool wait_empty_for(std::chrono::milliseconds limit);
  std::size_t size() const;

private:
  struct Entry {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  void finished(std::uint64_t id);

  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  std::condition_variable empty_cv_;
  std::map<std::uint64_t, Entry> running_;
  std::uint64_t next_id_ = 0;
  bool closed_ = false;
};

} // namespace kestrum_daemon::server
