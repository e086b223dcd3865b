/*
 * Runs one `io_context` on a fixed set of worker threads, at least one, and on shutdown joins them
 * before the blocking pool is closed.
 */
#include "platform/runtime.hpp"

#include "platform/task.hpp"

namespace platform {

Runtime::Runtime(std::size_t worker_threads, BlockingPoolOptions pool)
    : ctx_(static_cast<int>(worker_threads == 0 ? 1 : worker_threads)) {
  make_blocking_pool(ctx_, pool);
  // Without this guard `run` would return as soon as no work is pending, and the workers would end
  // before the first task.
  keep_running_.emplace(ctx_.get_executor());
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      set_thread_name("kestrum-worker");
      for (;;) {
        try {
          // A normal return means the context was stopped or ran out of work, so the worker ends;
          // after an exception the loop enters `run` again.
          ctx_.run();
          return;
        } catch (...) {
          report_failure(std::current_exception(), std::source_location::current());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  keep_running_.reset();
  // Dropping the guard alone would let `run` go on until all pending work is done, delaying the
  // joins.
  ctx_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  shutdown_blocking_pool(ctx_);
}

} // namespace platform
