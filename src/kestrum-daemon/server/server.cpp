/*
 * Runs the daemon from binding its endpoint to its last save. bind builds the shared state and
 * takes the endpoint and the index; run then cleans up, starts the file watcher and the periodic
 * tasks, and stays in the accept loop until the shutdown notifier fires. After that the endpoint
 * is freed, requests in flight get a grace period, and the watcher, graph and depfile directory
 * are dealt with last. Background tasks hold their own reference to the state and run outside the
 * strand, so whatever touches the listener is posted to the strand.
 */
#include "kestrum-daemon/server/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kestrum-core/config.hpp"
#include "kestrum-daemon/artifacts/cache_folder.hpp"
#include "kestrum-daemon/server/artifact_tasks.hpp"
#include "kestrum-daemon/server/connection.hpp"
#include "kestrum-daemon/server/index_open.hpp"
#include "kestrum-daemon/server/timed_tasks.hpp"
#include "kestrum-daemon/server/watch_dirs.hpp"
#include "kestrum-watcher/settle.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::server {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kestrum_daemon::server";
// How often the daemon looks whether its socket file is still there.
constexpr std::chrono::seconds kSocketLookInterval{2};

// Numbers the servers of this process, for their depfile directories.
std::atomic<std::uint64_t> g_instance_counter{0};

void create_dirs_ignoring_failure(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

// Accept failures that leave the connection queued: retrying at once would spin.
bool is_resource_exhaustion(const kestrum_ipc::IpcError& e) {
  return e.kind == kestrum_ipc::IpcError::Kind::Io &&
         (e.io.is_os(EMFILE) || e.io.is_os(ENFILE) || e.io.is_os(ENOBUFS) || e.io.is_os(ENOMEM));
}

// The result of the final unlink is ignored, since the file is normally absent; only a directory
// that could not be removed is worth a warning.
void remove_legacy_leftovers(const NormalizedPath& root) {
  const fs::path logs = root.join("logs.bak").fs_path();
  std::error_code ec;
  if (fs::is_directory(logs, ec)) {
    fs::remove_all(logs, ec);
    if (ec)
      platform::log::warn(kTarget,
                          fmt::format("failed to remove legacy logs.bak: {}",
                                      platform::IoError::from_errno(ec.value()).message()),
                          {{"path", logs.native()}});
    else
      platform::log::info(kTarget, "removed legacy logs.bak directory");
  }
  ::unlink(root.join("daemon.lock.bak").path().c_str());
}

} // namespace

// A system clock set before the epoch gives 0 here, where a plain cast of the negative count would
// wrap to a huge number.
std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// The endpoint is bound first, so a start that fails there leaves the cache root untouched. When
// the index cannot be opened, the local listener is destroyed on return and its error text is
// passed on.
std::expected<DaemonServer, std::string>
DaemonServer::bind(const std::string& endpoint, asio::strand<asio::any_io_executor> strand,
                   NormalizedPath cache_root, std::shared_ptr<ToolRequestHandler> tools,
                   std::chrono::milliseconds index_lock_wait) {
  auto listener = kestrum_ipc::IpcListener::bind(endpoint, strand);
  if (!listener)
    return std::unexpected(fmt::format("failed to bind {}: {}", endpoint, listener.error()));

  auto state = std::make_shared<ServerState>();
  state->start_secs = now_secs();
  const std::uint64_t n = g_instance_counter.fetch_add(1);
  state->cache_root = std::move(cache_root);
  state->artifacts.artifacts_dir = kestrum_core::config::artifacts_dir(state->cache_root);
  artifacts::create_private_dirs(state->artifacts.artifacts_dir.fs_path());
  // Another daemon serving the same cache root holds the index: this start ends here.
  const fs::path index = kestrum_core::config::index_path(state->cache_root).fs_path();
  auto store = open_artifact_index(index, index_lock_wait);
  if (!store) return std::unexpected(std::move(store.error()));
  state->artifacts.artifact_store = std::move(*store);
  std::optional<ServingMark> serving = ServingMark::take(index);
  // The process id and the server's number together keep two servers of one process apart: the
  // second one in process 4242 gets the directory 4242-1.
  state->instance_depfile_dir = kestrum_core::config::depfile_dir(state->cache_root)
                                    .join(fmt::format("{}-{}", ::getpid(), n));
  create_dirs_ignoring_failure(state->instance_depfile_dir.fs_path());
  state->journal = CompileJournal::open(kestrum_core::config::log_dir(state->cache_root).fs_path());
  state->last_activity.store(state->start_secs);
  state->tools = std::move(tools);
  // Tasks run on the executor beneath the strand, not on the strand itself, so they may run in
  // parallel with the accept loop and with each other.
  auto tasks = std::make_shared<TaskSet>(strand.get_inner_executor());
  state->tasks = tasks;
  return DaemonServer(std::move(*listener), std::move(serving), std::move(strand), std::move(state),
                      std::move(tasks));
}

// Replacing the graph is allowed only while the server holds the sole reference to the state. The
// tasks started by run copy that reference and could be using the old graph, so any other count
// aborts the process, including 0 after release.
void DaemonServer::set_dep_graph(std::unique_ptr<kestrum_depgraph::graph::DepGraph> graph) {
  if (state_.use_count() != 1) {
    std::fputs("set_dep_graph must be called before run()\n", stderr);
    std::abort();
  }
  state_->dep_graph = std::move(graph);
}

// Drops the server's own reference only: tasks still running keep the state alive until they end.
// The server cannot run again afterwards.
void DaemonServer::release() {
  listener_.reset();
  state_.reset();
}

bool DaemonServer::stop_tasks(std::chrono::milliseconds limit) {
  tasks_->cancel_all();
  return tasks_->wait_empty_for(limit);
}

// Having no watcher is not a start failure: a warning is logged and the daemon goes on, with
// watcher_active left as it was.
asio::awaitable<void> DaemonServer::start_watcher() {
  auto filter = std::make_shared<const kestrum_watcher::IgnoreFilter>(
      kestrum_watcher::IgnoreFilter::with_defaults());
  auto watcher = kestrum_watcher::NotifyWatcher::create(filter);
  if (!watcher) {
    platform::log::warn(kTarget, fmt::format("failed to start file watcher: {} — running without "
                                             "watcher",
                                             watcher.error()));
    co_return;
  }
  // The event receiver, the armed directories and the barrier are taken while the watcher is still
  // local, because it is moved into the shared state just below.
  std::optional<kestrum_watcher::WatchEventReceiver> events = watcher->take_events();
  auto armed = watcher->armed_directories();
  auto barrier = watcher->barrier();
  {
    auto held = co_await state_->watcher.mu.lock();
    state_->watcher.value.emplace(std::move(*watcher));
  }
  state_->armed_dirs.store(armed, std::memory_order_release);
  state_->watch_barrier.store(std::move(barrier), std::memory_order_seq_cst);
  state_->cache_system.set_watch_coverage(std::make_shared<ArmedCoverage>(armed, filter));
  // Raised last: the release store lets a thread that reads true with acquire ordering also see
  // the armed directories, barrier and coverage set above.
  state_->watcher_active.store(true, std::memory_order_release);

  auto [batch_tx, batch_rx] = platform::unbounded_queue<kestrum_watcher::WatchBatch>();
  // Raw events go through settle_loop, which sends batches over the queue to watcher_consumer. The
  // shared_ptr keeps the closure copyable even if the receiver is not; the receiver is moved out
  // on the call, so the closure can serve one call only.
  tasks_->spawn([events = std::make_shared<kestrum_watcher::WatchEventReceiver>(std::move(*events)),
                 tx = std::move(batch_tx)]() mutable {
    return kestrum_watcher::settle_loop(std::move(*events), std::move(tx),
                                        kestrum_watcher::SettleConfig{});
  });
  tasks_->spawn([rx = std::make_shared<kestrum_watcher::WatchBatchReceiver>(std::move(batch_rx)),
                 state = state_]() mutable { return watcher_consumer(std::move(*rx), state); });
  platform::log::info(kTarget, "file watcher pipeline started");
}

asio::awaitable<void> DaemonServer::run(RunOptions options) {
  platform::log::info(kTarget, "daemon server running");
  const NormalizedPath root = state_->cache_root;
  const std::uint64_t cleaned = co_await platform::run_blocking([&root] {
    remove_legacy_leftovers(root);
    return kestrum_core::config::cleanup_stale_depfile_dirs(
        kestrum_core::config::depfile_dir(root));
  });
  if (cleaned > 0)
    platform::log::info(kTarget, "cleaned stale depfile directories", {{"cleaned", cleaned}});

  co_await start_watcher();
  // A timeout of 0 turns idle shutdown off: no task is started for it.
  if (options.idle_timeout_secs != 0)
    tasks_->spawn([state = state_, options] {
      return idle_timeout_task(state, options.idle_timeout_secs, options.idle_check_period);
    });
  tasks_->spawn([state = state_, options] {
    return depgraph_save_task(state, options.depgraph_save_period);
  });
  const kestrum_core::config::Config config;
  tasks_->spawn([state = state_] { return artifact_loading_task(state); });
  tasks_->spawn([state = state_, config] {
    return memory_eviction_task(state, std::chrono::seconds(config.memory_eviction_interval_secs),
                                config.memory_budget_bytes);
  });
  tasks_->spawn([state = state_, config] {
    return disk_gc_task(state, config.disk_budget_bytes,
                        std::chrono::seconds(config.disk_gc_interval_secs));
  });

  // The order matters: requests get their time to finish before the graph is saved, so that what
  // they add to it can still be part of the final save.
  co_await accept_loop();
  co_await let_requests_finish(options.stop_grace);
  co_await shutdown_steps();
}

asio::awaitable<void> DaemonServer::let_requests_finish(std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  // Sequentially consistent with the requests' count (connection.cpp, InFlight).
  state_->stopping.store(true);
  const std::uint64_t waiting = state_->requests_in_flight.load();
  if (waiting == 0) co_return;
  platform::log::info(kTarget, "letting the requests in flight finish",
                      {{"requests", waiting}, {"grace_ms", grace.count()}});
  // The deadline is fixed once, so wake-ups do not extend the wait: with a grace of 5000 ms, a
  // notification after 2000 ms leaves 3000 ms.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (state_->requests_in_flight.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      platform::log::warn(kTarget, "requests still in flight after the grace period — cancelling",
                          {{"requests", state_->requests_in_flight.load()}});
      // Nothing is cancelled at this point; the connection tasks belong to the task set, which
      // stop_tasks cancels.
      co_return;
    }
    timer.expires_at(deadline);
    std::error_code ec;
    // Either a notification or the deadline ends this wait. Neither proves that the count is zero,
    // so the loop reads it again and arms the timer anew.
    co_await (state_->requests_done->notified() ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  }
}

asio::awaitable<void> DaemonServer::accept_loop() {
  // A wake-up of the notifier is never raced against an accept (the loser of such a race can
  // swallow it): a task of its own takes it, raises the flag and cancels the pending wait on
  // this strand, where the loop checks the flag before every accept.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Used for the back-off after a failed accept; the stop task cancels it so that shutdown does
  // not sit out the delay.
  auto pause = std::make_shared<asio::steady_timer>(strand_);
  kestrum_ipc::IpcListener* listener = listener_.get();
  auto closed = std::make_shared<bool>(false); // on the strand: the listener is gone
  tasks_->spawn([shutdown = shutdown_, stop, strand = strand_, listener, pause,
                 closed]() mutable -> asio::awaitable<void> {
    co_await shutdown->notified();
    stop->store(true);
    // The listener is held as a raw pointer, so it is used on the strand after a look at closed,
    // which is set there before the listener is destroyed.
    asio::post(strand, [listener, pause, closed] {
      if (!*closed) listener->cancel();
      pause->cancel();
    });
  });

  // A socket file removed while the daemon runs (a cleaner of the runtime folder) is bound again
  // at the next look, or every build would run without the cache until a restart.
  tasks_->spawn([stop, strand = strand_, listener, closed]() mutable -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop->load()) {
      timer.expires_after(kSocketLookInterval);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || stop->load()) co_return;
      // The listener is the strand's.
      asio::post(strand, [listener, closed] {
        if (*closed) return;
        // Three outcomes: an error is logged, true means the socket was bound again, and false
        // means there was nothing to do and stays silent.
        if (auto rebound = listener->rebind_if_removed(); !rebound)
          platform::log::warn(
              kTarget,
              fmt::format("failed to bind the removed socket file again: {}", rebound.error()));
        else if (*rebound)
          platform::log::warn(kTarget, "the socket file was removed; bound it again",
                              {{"endpoint", listener->path()}});
      });
    }
  });

  while (!stop->load()) {
    std::expected<kestrum_ipc::IpcConnection, kestrum_ipc::IpcError> accepted =
        co_await listener->accept();
    // Checked before the result is looked at: an accept cancelled by the stop task is not logged
    // as a failure, and a connection that arrived just then is dropped unserved.
    if (stop->load()) break;
    if (accepted) {
      // Each connection gets a task of its own, so a slow client does not hold up the next accept.
      tasks_->spawn([conn = std::make_shared<kestrum_ipc::IpcConnection>(std::move(*accepted)),
                     state = state_]() -> asio::awaitable<void> {
        auto done = co_await handle_connection(std::move(*conn), state);
        // A connection cancelled at shutdown ended as asked: nothing to report.
        if (!done && !done.error().io.is_os(ECANCELED))
          platform::log::warn(kTarget, fmt::format("connection error: {}", done.error()));
      });
      continue;
    }
    platform::log::error(kTarget, fmt::format("accept failed, continuing: {}", accepted.error()));
    if (is_resource_exhaustion(accepted.error())) {
      // The connection stays queued; give descriptors time to come back.
      pause->expires_after(std::chrono::milliseconds(100));
      // Cancelling the pause lands in ec instead of throwing, and the loop condition then sees the
      // stop flag.
      std::error_code ec;
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // The endpoint is freed before anything else is done: a new daemon may bind it at once.
  *closed = true;
  // closed is already true here, so a handler still queued on the strand leaves the dangling
  // pointer alone.
  listener_.reset();
  // The index stays held until the process ends; a start from now on waits for it.
  if (serving_) serving_->release();
  platform::log::info(kTarget, "daemon server shutting down");
}

asio::awaitable<void> DaemonServer::shutdown_steps() {
  {
    // The watcher is destroyed under the same lock that start_watcher took to store it, so no
    // holder of the lock loses it midway.
    auto held = co_await state_->watcher.mu.lock();
    state_->watcher.value.reset();
  }
  // Nothing is armed any more: no spelling is covered.
  state_->cache_system.set_watch_coverage(nullptr);
  co_await save_dep_graph(*state_, SaveKind::Shutdown);
  const fs::path depfiles = state_->instance_depfile_dir.fs_path();
  // The removal may touch many files, so it runs on the blocking pool; a failure is dropped and
  // does not hold up the exit.
  co_await platform::run_blocking([&depfiles] {
    std::error_code ec;
    fs::remove_all(depfiles, ec);
  });
}

} // namespace kestrum_daemon::server
