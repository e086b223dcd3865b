// The daemon's timed artifact tasks: the memory-budget eviction, started once by
// `DaemonServer::run` and running until the runtime stops.
// Thread-safety: each is one task on the runtime; it touches the shared state only through the
// structures' own locks and atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "kestrum-daemon/server_state.hpp"

namespace kestrum_daemon::server {

// Forever: sleeps `interval`, then runs `evict_to_budget` on this task with `budget` (no run at
// start-up), and logs "memory eviction" with `freed_bytes` and `items_removed` when it removed
// something.
asio::awaitable<void> memory_eviction_task(std::shared_ptr<ServerState> state,
                                           std::chrono::milliseconds interval,
                                           std::uint64_t budget);

} // namespace kestrum_daemon::server
