#include "platform/blocking_pool.hpp"

#include <system_error>
#include <thread>

#include "platform/panic.hpp"

namespace platform {

BlockingPool::BlockingPool(asio::execution_context& ctx, BlockingPoolOptions options)
    : asio::execution_context::service(ctx), options_(options) {
  if (options_.max_threads == 0) options_.max_threads = 1;
}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    return; // `job` is dropped here, outside the lock
  }
  queue_.push_back(std::move(job));
  if (queue_.size() <= idle_ || threads_ >= options_.max_threads) {
    work_cv_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error&) {
    --threads_;
    // The queued job waits for a running thread; with none at all nothing would ever run it.
    KESTRUM_INVARIANT(threads_ > 0, "cannot start a blocking pool thread");
  }
}

void BlockingPool::worker() {
  set_thread_name("kestrum-pool");
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      const auto deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
      const bool woke =
          work_cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break; // idle for the whole timeout: let this thread go
    }
    if (stopping_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(job);
    job = nullptr; // drop what the job holds before taking the lock again
    lock.lock();
  }
  --threads_;
  // Notified under the lock: once `threads_` reaches 0 the pool may be destroyed.
  exit_cv_.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    work_cv_.notify_all();
    exit_cv_.wait(lock, [&] { return threads_ == 0; });
  }
  dropped.clear();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

std::size_t BlockingPool::queued_count() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::exception_ptr job_failure(std::exception_ptr failure, std::source_location where) {
  if (!report_failure(failure, where)) return failure;
  std::string text = "unknown panic";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  return std::make_exception_ptr(JobPanicked(text));
}

BlockingPool& blocking_pool(asio::execution_context& ctx) {
  return asio::use_service<BlockingPool>(ctx);
}

BlockingPool& make_blocking_pool(asio::execution_context& ctx, BlockingPoolOptions options) {
  return asio::make_service<BlockingPool>(ctx, options);
}

void shutdown_blocking_pool(asio::execution_context& ctx) {
  blocking_pool(ctx).shutdown();
}

} // namespace platform
