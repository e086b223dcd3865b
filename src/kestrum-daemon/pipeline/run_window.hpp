// RunWindow: what the file watcher can tell of the time a tool ran. Opened just before the tool
// starts and closed just after it ended, each time once the watcher has counted every event the
// kernel had queued by then; `quiet` then tells a file nobody wrote while the tool ran from one
// written just before the request (a response file, a header a build step wrote a moment ago),
// which the file's times cannot tell apart within the kernel's clock tick.
// Thread-safety: a plain value for one request; opening and closing block (at most
// `kWatcherWait` each) and read the watcher's shared state, which any thread may do.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kestrum-core/path.hpp"
#include "kestrum-fscache/cache_system.hpp"
#include "kestrum-watcher/watch_barrier.hpp"
#include "platform/file_events.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

using kestrum_core::NormalizedPath;

// How long opening or closing waits for the watcher's event thread; past it the window vouches
// for nothing and the checks fall back to the files' times.
inline constexpr std::chrono::milliseconds kWatcherWait{100};

class RunWindow {
public:
  RunWindow() = default; // vouches for nothing

  // Just before the tool starts. Without a running watcher the window vouches for nothing.
  static RunWindow open(const server::ServerState& state);
  // Just after the tool ended: every write made while it ran is counted from here on.
  void close();

  // Whether a path is asked as the file it leads to, or as the directory entry itself (a link).
  enum class Entry { Followed, Itself };

  // Whether the watcher vouches that nothing touched `path` while the window was open: its
  // directory armed under this spelling since before the opening and still, its name not
  // ignored, no event counted after the opening on it, and (followed) it is neither a link nor
  // a file with further names (a write through another name is told there only).
  bool quiet(const NormalizedPath& path, Entry entry = Entry::Followed) const;

private:
  std::shared_ptr<kestrum_watcher::WatchBarrier> barrier_;
  std::shared_ptr<const platform::ArmedDirectories> armed_;
  const kestrum_fscache::CacheSystem* cache_ = nullptr;
  std::optional<std::uint64_t> opened_; // the count of events when it opened
  std::uint64_t armed_by_ = 0;          // the last arming before it opened
  bool closed_ = false;
};

} // namespace kestrum_daemon::pipeline
