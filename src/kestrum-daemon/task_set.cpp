/*
 * Ends the set in two steps: `cancel_all` closes it and signals each running task, then
 * `wait_empty_for` blocks until the completion handlers have emptied the map through `finished`.
 */
#include "kestrum-daemon/task_set.hpp"

#include <vector>

#include <asio/post.hpp>

namespace kestrum_daemon::server {

void TaskSet::cancel_all() {
  std::vector<Entry> entries;
  {
    // Closing and copying under one lock leaves no gap in which a task could start unseen by the
    // cancel.
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [id, e] : running_) entries.push_back(e);
  }
  // A signal is emitted on the strand its task runs on, never beside it.
  for (auto& e : entries)
    asio::post(e.strand, [signal = e.signal] { signal->emit(asio::cancellation_type::terminal); });
}

bool TaskSet::wait_empty_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return empty_cv_.wait_for(lock, limit, [&] { return running_.empty(); });
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void TaskSet::finished(std::uint64_t id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
  if (running_.empty()) empty_cv_.notify_all();
}

} // namespace kestrum_daemon::server
