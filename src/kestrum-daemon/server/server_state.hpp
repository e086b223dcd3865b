// ServerState: the one record of everything the daemon's tasks share, built by
// `DaemonServer::bind` and shared by reference counting between the server, the run loop's tasks
// and every connection task. After it is shared no field is replaced as a whole: every change
// goes through the field's own concurrent map, lock or atomic.
// Thread-safety: read from every runtime thread at once. The asynchronous locks are taken in the
// order `watched_dirs` before `watcher`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_set.h>

#include "kestrum-core/path.hpp"
#include "kestrum-daemon/artifacts/artifact_state.hpp"
#include "kestrum-daemon/artifacts/persist_job.hpp"
#include "kestrum-daemon/server/compile_journal.hpp"
#include "kestrum-daemon/server/stats.hpp"
#include "kestrum-daemon/server/step_fingerprints.hpp"
#include "kestrum-daemon/toolchain/toolchain_memory.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/session.hpp"
#include "kestrum-fscache/cache_system.hpp"
#include "kestrum-watcher/notify_watcher.hpp"
#include "platform/async_mutex.hpp"
#include "platform/concurrent_map.hpp"
#include "platform/notifier.hpp"

namespace kestrum_daemon::server {

using kestrum_core::NormalizedPath;

class ToolRequestHandler;
class TaskSet;

// A value behind an asynchronous lock: take `mu` before touching `value`.
template <typename T> struct AsyncGuarded {
  platform::AsyncMutex mu;
  T value{};
};

// Owned through a shared_ptr (`DaemonServer::bind`): handlers hand background jobs a share of it.
// What it remembers of the tools comes from its base (toolchain/toolchain_memory.hpp).
struct ServerState : toolchain::ToolchainMemory, std::enable_shared_from_this<ServerState> {
  // Paths. The cache root is injectable so that several daemons can run in one process.
  NormalizedPath cache_root;
  NormalizedPath instance_depfile_dir;

  // Sessions, file state and graph.
  kestrum_depgraph::SessionManager sessions{std::chrono::seconds(300)};
  kestrum_fscache::CacheSystem cache_system;
  std::unique_ptr<kestrum_depgraph::graph::DepGraph> dep_graph =
      std::make_unique<kestrum_depgraph::graph::DepGraph>();
  FingerprintManager fingerprint_manager;

  // The artifacts: the in-memory table, the index store, the payload directory, the persist
  // permits and counters (handed out through `artifact_state`).
  artifacts::ArtifactState artifacts;

  // Every directory handed to `watch_directories`, as requested, once its attempt has ended;
  // the value is its canonical form, none when it could not be canonicalised.
  platform::ConcurrentMap<NormalizedPath, std::optional<NormalizedPath>> requested_dirs;

  // Asynchronous locks.
  AsyncGuarded<std::optional<kestrum_watcher::NotifyWatcher>> watcher;
  AsyncGuarded<absl::flat_hash_set<NormalizedPath>> watched_dirs; // canonical, registered

  // The armed directories of the running watcher (none without one), readable without a lock.
  std::atomic<std::shared_ptr<const platform::ArmedDirectories>> armed_dirs;
  // The running watcher's barrier (none without one): the fast paths answer only while it is
  // settled, and the watcher consumer reports each batch it applied to it.
  std::atomic<std::shared_ptr<kestrum_watcher::WatchBarrier>> watch_barrier;

  // Clocks, counters and flags.
  std::uint64_t start_secs = 0;
  std::atomic<std::uint64_t> last_activity{0};
  // Requests received and not yet answered: the idle watchdog never fires while one runs.
  std::atomic<std::uint64_t> requests_in_flight{0};
  // Set when an orderly stop begins: a request that comes after it is answered `ShuttingDown`,
  // and `requests_done` is woken when the last one in flight has been answered.
  std::atomic<bool> stopping{false};
  std::shared_ptr<platform::Notifier> requests_done = std::make_shared<platform::Notifier>();
  StatsCollector stats;
  PhaseProfiler profiler;
  CompileJournal journal = CompileJournal::disabled();
  std::shared_ptr<platform::Notifier> shutdown = std::make_shared<platform::Notifier>();
  std::atomic<bool> watcher_active{false};
  // The cache-folder renewals (`artifacts.folder_renewals`) whose graph and fast paths are
  // forgotten (see removed_folder.hpp).
  std::atomic<std::uint64_t> renewals_forgotten{0};

  // The compile and link requests go here.
  std::shared_ptr<ToolRequestHandler> tools;

  // Artifact store area: the server's task set (set at bind), where work a request starts and
  // that outlives it runs (persist jobs), cancelled with every other task at shutdown.
  std::shared_ptr<TaskSet> tasks;
};

// The artifact record of `state`, keeping the whole state alive.
inline std::shared_ptr<artifacts::ArtifactState>
artifact_state(const std::shared_ptr<ServerState>& state) {
  return std::shared_ptr<artifacts::ArtifactState>(state, &state->artifacts);
}

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_secs();

} // namespace kestrum_daemon::server
