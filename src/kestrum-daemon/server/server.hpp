// DaemonServer: the listening socket, the shutdown notifier and the shared state, built by
// `bind`, completed by `set_dep_graph` and driven by `run`, which serves connections until the
// notifier fires and then performs the shutdown steps. Several servers may run in one process,
// each with its own endpoint and cache root.
// Thread-safety: `bind` and `set_dep_graph` run before the server is shared; `run` is awaited
// once; `stop_tasks` runs after `run` returned, off the runtime threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "kestrum-daemon/server/index_open.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/server/task_set.hpp"
#include "kestrum-daemon/server/tool_handler.hpp"
#include "kestrum-ipc/transport.hpp"

namespace kestrum_daemon::server {

struct RunOptions {
  std::uint64_t idle_timeout_secs = 3600; // 0: no idle watchdog
  // The longest sleep of the idle watchdog, which otherwise wakes when the timeout is due.
  std::chrono::milliseconds idle_check_period{60'000};
  std::chrono::milliseconds depgraph_save_period{300'000};
  // How long an orderly stop waits for the requests in flight to be answered before it cancels
  // them (their tools are killed and what they wrote removed; their clients run them again).
  std::chrono::milliseconds stop_grace{10'000};
};

class DaemonServer {
public:
  // Binds the listener (nothing else is made when that fails: "failed to bind {endpoint}: ..."),
  // then builds the state: the artifacts directory and this process's depfile directory
  // "<pid>-<n>" under the cache root (failures ignored), the artifact index (waiting up to
  // `index_lock_wait` for a daemon that is stopping to let it go, see index_open.hpp), the
  // journal, the sessions and caches. A failure is the one line that says why.
  // The listener belongs to `strand`, and `run` must be awaited by a coroutine on it; the
  // server's tasks run on strands of their own over the same executor.
  static std::expected<DaemonServer, std::string>
  bind(const std::string& endpoint, asio::strand<asio::any_io_executor> strand,
       NormalizedPath cache_root, std::shared_ptr<ToolRequestHandler> tools,
       std::chrono::milliseconds index_lock_wait = std::chrono::milliseconds(0));

  // Replaces the empty graph; a programming error (fatal) once the state is shared.
  void set_dep_graph(std::unique_ptr<kestrum_depgraph::graph::DepGraph> graph);

  // Tidies the cache root, starts the watcher pipeline and the timed tasks, accepts until the
  // shutdown notifier fires, lets the requests in flight end (at most `stop_grace`), then drops
  // the watcher, saves the graph and removes this process's depfile directory.
  asio::awaitable<void> run(RunOptions options);

  // Cancels every task the server started and waits at most `limit` for them to unwind;
  // whether they all did.
  bool stop_tasks(std::chrono::milliseconds limit);

  const std::shared_ptr<ServerState>& state() const { return state_; }
  const std::shared_ptr<TaskSet>& tasks() const { return tasks_; }
  const std::shared_ptr<platform::Notifier>& shutdown() const { return shutdown_; }

  // Releases the listener and this server's handle to the state.
  void release();

private:
  DaemonServer(kestrum_ipc::IpcListener listener, std::optional<ServingMark> serving,
               asio::strand<asio::any_io_executor> strand, std::shared_ptr<ServerState> state,
               std::shared_ptr<TaskSet> tasks)
      : listener_(std::make_unique<kestrum_ipc::IpcListener>(std::move(listener))),
        serving_(std::move(serving)), strand_(std::move(strand)), shutdown_(state->shutdown),
        state_(std::move(state)), tasks_(std::move(tasks)) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> start_watcher();
  asio::awaitable<void> let_requests_finish(std::chrono::milliseconds grace);
  asio::awaitable<void> shutdown_steps();

  std::unique_ptr<kestrum_ipc::IpcListener> listener_;
  // Held from bind until the listener goes: a start meanwhile finds the folder served.
  std::optional<ServingMark> serving_;
  asio::strand<asio::any_io_executor> strand_; // the listener's, and the accept loop's
  std::shared_ptr<platform::Notifier> shutdown_;
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<TaskSet> tasks_;
};

} // namespace kestrum_daemon::server
