#include "kestrum-daemon/pipeline/run_window.hpp"

#include <sys/stat.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/server/server_state.hpp"

namespace kestrum_daemon::pipeline {

RunWindow RunWindow::open(const server::ServerState& state) {
  RunWindow w;
  if (!state.watcher_active.load(std::memory_order_acquire)) return w;
  w.barrier_ = state.watch_barrier.load(std::memory_order_seq_cst);
  w.armed_ = state.armed_dirs.load(std::memory_order_acquire);
  w.cache_ = &state.cache_system;
  if (!w.barrier_ || !w.armed_) return w;
  // The arming first: a directory armed after this count is not vouched for, even if armed
  // before the events were counted.
  w.armed_by_ = w.armed_->generation();
  w.opened_ = w.barrier_->counted_position(kWatcherWait);
  return w;
}

void RunWindow::close() {
  if (!opened_ || closed_) return;
  // Every write made before now is counted once this returns, or the window vouches for none.
  if (!barrier_->counted_position(kWatcherWait)) opened_.reset();
  closed_ = true;
}

bool RunWindow::quiet(const NormalizedPath& path, Entry entry) const {
  if (!opened_ || !closed_ || !cache_->covers(path)) return false;
  const auto parent = kestrum_core::path_util::parent(path.path());
  if (!parent) return false;
  const auto since = armed_->armed_at(std::string(*parent));
  if (!since || *since > armed_by_) return false;
  if (entry == Entry::Followed) {
    struct stat st {};
    if (::lstat(path.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
        (S_ISREG(st.st_mode) && st.st_nlink > 1))
      return false;
  }
  return !barrier_->touched_after(path.path(), *opened_);
}

} // namespace kestrum_daemon::pipeline
