// The daemon's timed tasks and its interrupt listener: the idle watchdog, the periodic save of
// the dependency graph, and the task that turns SIGINT or SIGTERM into an orderly shutdown.
// Thread-safety: each is one task on the runtime; they touch the shared state only through its
// atomics, the notifier and the graph's own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "kestrum-daemon/server/server_state.hpp"

namespace kestrum_daemon::server {

// Whole milliseconds from `since` to now, for the "elapsed_ms" field of the depgraph's load and
// save lines.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// When no request is in flight and none was received or answered for at least `timeout_secs`,
// logs "idle timeout — shutting down", wakes the shutdown notifier and ends. It looks when the
// idle time would reach the timeout (at least a second apart, at most `period`), so the daemon
// ends within about a second of it.
asio::awaitable<void> idle_timeout_task(std::shared_ptr<ServerState> state,
                                        std::uint64_t timeout_secs,
                                        std::chrono::milliseconds period);

// Saves the graph every `period` (300 s in the daemon), logging failures.
asio::awaitable<void> depgraph_save_task(std::shared_ptr<ServerState> state,
                                         std::chrono::milliseconds period);

enum class SaveKind { Periodic, Shutdown };
// Writes the graph snapshot under the cache root (its directory made first), on the blocking
// pool, and logs the outcome in the words of `kind`.
asio::awaitable<void> save_dep_graph(ServerState& state, SaveKind kind);

// Waits for the first SIGINT, SIGTERM or SIGHUP of `signals`, logs it and wakes `shutdown` once.
// The set itself must live until the process ends: destroying it would give a second signal its
// default effect, which kills the daemon in the middle of its shutdown.
asio::awaitable<void> interrupt_task(asio::signal_set& signals,
                                     std::shared_ptr<platform::Notifier> shutdown);

} // namespace kestrum_daemon::server
