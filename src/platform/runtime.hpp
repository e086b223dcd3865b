// The multi-threaded runtime: one io_context run by a fixed set of named worker threads, with
// its blocking pool. `shutdown` stops the workers (tasks still parked are dropped with the
// context), lets running blocking jobs finish and drops queued ones. A failure that escapes a
// handler is reported at the worker's boundary and the worker goes on running.
// Thread-safety: `executor` and `context` may be used from any thread; `shutdown` (or the
// destructor) must not run on a worker or pool thread.
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/blocking_pool.hpp"

namespace platform {

class Runtime {
public:
  explicit Runtime(std::size_t worker_threads, BlockingPoolOptions pool = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Stops the workers, then shuts the blocking pool down. Idempotent.
  void shutdown();

private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> workers_;
};

} // namespace platform
