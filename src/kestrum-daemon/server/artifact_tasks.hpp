// The daemon's artifact tasks, each started once by `DaemonServer::run` and running until the
// runtime stops: the start-up loading of the artifact index, the memory-budget eviction and the
// disk collection; and the start of a new artifact's persist job after a miss.
// Thread-safety: each task is one task on the runtime; its file and database work runs on the
// blocking pool, and it touches the shared state only through the structures' own locks and
// atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "kestrum-daemon/server/server_state.hpp"

namespace kestrum_daemon::server {

// Loads the index into the artifact table on the blocking pool (migrating legacy files when it
// holds nothing), logs "background artifact loading complete" with `loaded` when that is not 0,
// and sets `artifacts_loaded`.
asio::awaitable<void> artifact_loading_task(std::shared_ptr<ServerState> state);

// Forever: sleeps `interval`, then runs `evict_to_budget` on this task with `budget` (no run at
// start-up), and logs "memory eviction" with `freed_bytes` and `items_removed` when it removed
// something.
asio::awaitable<void> memory_eviction_task(std::shared_ptr<ServerState> state,
                                           std::chrono::milliseconds interval,
                                           std::uint64_t budget);

// A disk collection at once ("initial disk GC"), then one after every `interval` ("disk GC"),
// each on the blocking pool; a run that removed artifacts logs `freed_bytes` and
// `artifacts_removed`.
asio::awaitable<void> disk_gc_task(std::shared_ptr<ServerState> state, std::uint64_t budget,
                                   std::chrono::milliseconds interval);

} // namespace kestrum_daemon::server
