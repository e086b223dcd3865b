#include "kestrum-daemon/server/task_set.hpp"

#include <optional>
#include <vector>

#include <asio/post.hpp>

namespace kestrum_daemon::server {

void TaskSet::cancel_all() {
  std::vector<Entry> entries;
  {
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
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it != running_.end()) {
      entry = std::move(it->second);
      running_.erase(it);
    }
    if (running_.empty()) empty_cv_.notify_all();
  }
  // Called from inside the task's completion on its strand, which still clears the slot after
  // this returns: the signal goes in a later turn of the same strand.
  if (entry) asio::post(entry->strand, [signal = std::move(entry->signal)] {});
}

} // namespace kestrum_daemon::server
