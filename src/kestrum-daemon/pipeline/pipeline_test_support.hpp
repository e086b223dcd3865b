// A daemon in-process for the pipeline tests (test binaries only): bound on a temporary endpoint
// and cache, run with its real file watcher, so freshness is what the watcher reports.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "kestrum-daemon/server/server.hpp"
#include "kestrum-daemon/server/tool_handler.hpp"
#include "kestrum-daemon/server/watch_dirs.hpp"
#include "platform/runtime.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::pipeline::testing {

class WatchedDaemon {
public:
  explicit WatchedDaemon(std::shared_ptr<server::ToolRequestHandler> tools =
                             std::make_shared<server::UnsupportedToolHandler>())
      : runtime_(2) {
    auto strand = asio::make_strand(runtime_.executor());
    auto bound = server::DaemonServer::bind(
        endpoint(), strand, kestrum_core::NormalizedPath(tmp_.path() / "cache"), std::move(tools));
    if (!bound) throw std::runtime_error("bind failed");
    server_.emplace(std::move(*bound));
    running_ = asio::co_spawn(strand, server_->run(server::RunOptions{}), asio::use_future);
    eventually([this] { return state().watcher_active.load(); });
  }
  ~WatchedDaemon() {
    server_->shutdown()->notify_one();
    running_.get();
    server_->stop_tasks(std::chrono::seconds(5));
    runtime_.shutdown();
  }
  WatchedDaemon(const WatchedDaemon&) = delete;
  WatchedDaemon& operator=(const WatchedDaemon&) = delete;

  server::ServerState& state() { return *server_->state(); }
  std::string endpoint() const { return (tmp_.path() / "sock").native(); }
  // A directory of the test's own beside the socket and the cache.
  std::filesystem::path scratch() const { return tmp_.path() / "scratch"; }
  void watch(std::vector<kestrum_core::NormalizedPath> dirs,
             server::Missing missing = server::Missing::Skip) {
    asio::co_spawn(runtime_.executor(),
                   server::watch_directories(state(), std::move(dirs), missing), asio::use_future)
        .get();
  }
  // Waits until every file event the kernel queued so far has been applied; whether it was
  // within a margin no loaded machine reaches.
  bool settle() {
    return eventually([this] {
      const auto barrier = state().watch_barrier.load();
      return barrier && barrier->settled();
    });
  }
  // Waits until `done` holds; returns whether it did (within the same margin).
  template <typename F> static bool eventually(F&& done) {
    return kestrum_testing::eventually(std::forward<F>(done), std::chrono::seconds(120),
                                       std::chrono::milliseconds(10));
  }

private:
  kestrum_testing::TempDir tmp_{"kestrum-pipeline"};
  platform::Runtime runtime_;
  std::optional<server::DaemonServer> server_;
  std::future<void> running_;
};

} // namespace kestrum_daemon::pipeline::testing
