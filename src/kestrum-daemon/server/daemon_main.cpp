#include "kestrum-daemon/server/daemon_main.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "kestrum-core/config.hpp"
#include "kestrum-daemon/server/cache_root.hpp"
#include "kestrum-daemon/server/crash.hpp"
#include "kestrum-daemon/server/server.hpp"
#include "kestrum-daemon/server/timed_tasks.hpp"
#include "kestrum-depgraph/snapshot.hpp"
#include "kestrum-ipc/endpoint.hpp"
#include "platform/child_groups.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace kestrum_daemon::server {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon";
constexpr std::chrono::seconds kUnwindLimit{5};
// How long a start waits for a daemon that has stopped serving the cache folder to end and let
// the artifact index go: its stop unwinds its tasks and its journal within twice kUnwindLimit.
constexpr std::chrono::seconds kIndexLockWait{30};

using kestrum_depgraph::graph::DepGraph;
namespace snapshot = kestrum_depgraph::snapshot;

// The daemon the lock file names, when it still runs: the one that holds the endpoint a start
// could not bind (its socket file may be gone, the endpoint's lock is not).
std::string lock_holder() {
  std::ifstream in(kestrum_ipc::lock_file_path().fs_path());
  std::uint32_t pid = 0;
  if (!(in >> pid) || pid == 0 || pid == static_cast<std::uint32_t>(::getpid()) ||
      !kestrum_ipc::is_process_alive(pid))
    return {};
  return fmt::format(" (kestrum-daemon pid {} serves it)", pid);
}

void set_up_logging(const Args& args) {
  const char* env = std::getenv("KESTRUM_LOG");
  const bool env_usable = env != nullptr && platform::log::Filter::parse(env).has_value();
  // With a usable KESTRUM_LOG, init takes it and the option is not looked at.
  const std::string directives = env_usable ? "info" : usable_log_directives(args.log_level);
  (void)platform::log::init(directives);
}

std::unique_ptr<DepGraph> obtain_dep_graph(const Args& args,
                                           const kestrum_core::NormalizedPath& root) {
  const kestrum_core::NormalizedPath path = snapshot::depgraph_file_path(root);
  if (args.no_depgraph_cache) {
    ::unlink(path.path().c_str());
    platform::log::info(kTarget, "depgraph cache disabled — starting with empty graph");
    return nullptr;
  }
  const auto start = std::chrono::steady_clock::now();
  auto loaded = snapshot::load_from_file(path);
  if (loaded) {
    const auto stats = (*loaded)->stats();
    platform::log::info(kTarget, "loaded depgraph from disk",
                        {{"contexts", stats.contexts},
                         {"files", stats.files},
                         {"elapsed_ms", server::elapsed_ms(start)}});
    return std::move(*loaded);
  }
  const snapshot::SnapshotError& e = loaded.error();
  if (e.kind == snapshot::SnapshotError::Kind::VersionMismatch)
    platform::log::warn(kTarget, "depgraph version mismatch — starting with empty graph",
                        {{"file_version", e.found}, {"expected_version", e.expected}});
  else if (!(e.kind == snapshot::SnapshotError::Kind::Io && e.io.is_os(ENOENT)))
    platform::log::warn(kTarget,
                        fmt::format("depgraph load failed: {} — starting with empty graph", e));
  return nullptr;
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

} // namespace

std::string usable_log_directives(std::string_view text) {
  std::string kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view directive = text.substr(start, comma - start);
    start = comma + 1;
    if (directive.empty()) continue;
    auto parsed = platform::log::Filter::parse(directive);
    if (!parsed) {
      std::fputs(fmt::format("ignoring `{}`: {}\n", directive, parsed.error()).c_str(), stderr);
      continue;
    }
    if (!kept.empty()) kept += ',';
    kept += directive;
  }
  return kept.empty() ? "info" : kept;
}

void run_daemon(const Args& args, std::shared_ptr<ToolRequestHandler> tools) {
  // A daemon started under nohup (or by anything else that ignores SIGHUP for it) was asked to
  // outlive its terminal: a handler of ours would undo that.
  struct sigaction hup {};
  const bool hup_ignored = ::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN;
  set_up_logging(args);
  const std::string endpoint = args.endpoint.value_or(kestrum_ipc::default_endpoint());
  const kestrum_core::NormalizedPath root = kestrum_core::config::default_cache_dir();
  const char* home = std::getenv("HOME");
  if (auto ready = prepare_cache_root(root, home ? std::optional<std::string>(home) : std::nullopt);
      !ready) {
    platform::log::error(kTarget, ready.error());
    exit_now(1);
  }
  install_panic_hook(kestrum_core::config::crash_dump_dir(root).fs_path());
  check_previous_crashes(kestrum_core::config::crash_dump_dir(root).fs_path());
  platform::log::info(kTarget, "kestrum-daemon starting",
                      {{"endpoint", endpoint}, {"idle_timeout", args.idle_timeout}});

  // Before the runtime's threads, the listener and the index exist: the keeper holds none of
  // them, and every tool the daemon runs ends with it.
  platform::start_child_keeper();
  platform::Runtime runtime(std::max(1u, std::thread::hardware_concurrency()));

  // The start-up block runs on the listener's strand (see DaemonServer::bind).
  const auto strand = asio::make_strand(runtime.executor());
  auto startup = [&]() -> asio::awaitable<std::optional<server::DaemonServer>> {
    auto bound = server::DaemonServer::bind(endpoint, strand, root, tools, kIndexLockWait);
    // The lock file records the daemon that serves: a start that cannot bind (another daemon
    // holds the endpoint) must neither overwrite nor remove that daemon's record.
    if (!bound) {
      platform::log::error(kTarget, bound.error() + lock_holder());
      exit_now(1);
    }
    // Lives until the process ends (see interrupt_task). Until here a signal ends the start as
    // the system ends a process: nothing is served or kept yet. SIGHUP comes when the terminal
    // the daemon runs in closes: a stop like any other, graph saved, unless it was ignored.
    auto* signals = new asio::signal_set(runtime.context(), SIGINT, SIGTERM);
    if (!hup_ignored) signals->add(SIGHUP);
    if (auto written = kestrum_ipc::write_lock_file(static_cast<std::uint32_t>(::getpid()));
        !written)
      platform::log::warn(kTarget, fmt::format("failed to write lock file: {}", written.error()));
    // Read once the index is held: a daemon still stopping has saved its graph by then.
    if (std::unique_ptr<DepGraph> graph = obtain_dep_graph(args, root))
      bound->set_dep_graph(std::move(graph));
    bound->tasks()->spawn([signals, shutdown = bound->shutdown()] {
      return server::interrupt_task(*signals, shutdown);
    });
    platform::log::info(kTarget, "listening for connections", {{"endpoint", endpoint}});
    co_await bound->run(server::RunOptions{args.idle_timeout});
    platform::log::info(kTarget, "daemon exiting cleanly");
    kestrum_ipc::remove_lock_file();
    std::optional<server::DaemonServer> done(std::move(*bound));
    co_return done;
  };
  std::optional<server::DaemonServer> server =
      asio::co_spawn(strand, startup(), asio::use_future).get();

  // Connection and timed tasks end where they wait; then nothing runs on the runtime any more,
  // the blocking jobs have finished, and the last handle to the state can go.
  if (!server->stop_tasks(kUnwindLimit)) {
    platform::log::warn(kTarget, "some tasks did not end in time",
                        {{"tasks", server->tasks()->size()}});
    // A tool that never ends would hold its blocking job, and the pool's drain, for ever.
    platform::kill_all_child_groups();
  }
  runtime.shutdown();
  const auto journal_done = server->state()->journal.finished();
  server->release();
  server.reset();
  if (journal_done && !journal_done->wait_for(kUnwindLimit))
    platform::log::warn(kTarget, "the compile journal did not finish in time");
  exit_now(0);
}

} // namespace kestrum_daemon::server
