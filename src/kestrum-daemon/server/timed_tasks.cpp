/*
 * Waits on time or on a signal and then acts on the shared state. The idle watchdog measures
 * `last_activity` against the clock and wakes the state's shutdown notifier; the signal listener
 * wakes the notifier it is handed. Both only ask for the shutdown and then end, leaving the work
 * to whoever waits on the notifier. The save loop goes through `save_dep_graph`, which does its
 * file work on the blocking pool and uses `SaveKind` only to choose the log lines.
 */
#include "kestrum-daemon/server/timed_tasks.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrum-depgraph/snapshot.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::server {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::server";

// The timer lives in this coroutine's frame. A cancelled wait throws out of the `co_await`, which
// is how cancellation gets out of the loops below.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

} // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

asio::awaitable<void> idle_timeout_task(std::shared_ptr<ServerState> state,
                                        std::uint64_t timeout_secs,
                                        std::chrono::milliseconds period) {
  // Each check sleeps until the idle time would reach the timeout (at least a second, at most
  // `period`), so that the daemon ends within about a second of it, without waking often.
  const std::chrono::milliseconds longest = std::max(period, std::chrono::milliseconds(1000));
  const auto until_due = [&](std::uint64_t idle) {
    // With a timeout of 600 s and a `period` of 60000 ms, an idle time of 0 leaves 600 and gives
    // the full 60 s, while 590 leaves 10 and gives 10 s.
    const std::uint64_t left = timeout_secs > idle ? timeout_secs - idle : 1;
    // Compared in seconds first: a timeout near 2^64 seconds has no millisecond count.
    if (left >= static_cast<std::uint64_t>(longest.count()) / 1000) return longest;
    return std::max(std::chrono::milliseconds(std::chrono::seconds(left)),
                    std::chrono::milliseconds(1000));
  };
  std::chrono::milliseconds wait = until_due(0);
  for (;;) {
    co_await sleep_for(wait);
    if (state->requests_in_flight.load(std::memory_order_acquire) != 0) {
      // A running request counts as activity however long it has run, so the wait starts over as
      // if the idle time were 0.
      wait = until_due(0);
      continue;
    }
    const std::uint64_t now = now_secs();
    const std::uint64_t last = state->last_activity.load(std::memory_order_relaxed);
    // A `last` ahead of `now` counts as no idle time; the unsigned subtraction would otherwise
    // wrap to a huge value and end the daemon at once.
    const std::uint64_t idle = now > last ? now - last : 0;
    if (idle >= timeout_secs) {
      platform::log::info(kTarget, "idle timeout — shutting down", {{"idle_secs", idle}});
      state->shutdown->notify_one();
      co_return;
    }
    wait = until_due(idle);
  }
}

asio::awaitable<void> save_dep_graph(ServerState& state, SaveKind kind) {
  const auto start = std::chrono::steady_clock::now();
  const kestrum_core::NormalizedPath path =
      kestrum_depgraph::snapshot::depgraph_file_path(state.cache_root);
  auto saved = co_await platform::run_blocking([&] {
    std::error_code ec;
    const auto dir = path.fs_path().parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    return kestrum_depgraph::snapshot::save_to_file(*state.dep_graph, path);
  });
  if (kind == SaveKind::Shutdown) {
    if (saved)
      platform::log::info(kTarget, "depgraph saved", {{"elapsed_ms", elapsed_ms(start)}});
    else
      platform::log::warn(kTarget, fmt::format("depgraph save failed: {}", saved.error()));
  } else {
    if (saved)
      KESTRUM_DEBUG(kTarget, "periodic depgraph save");
    else
      platform::log::warn(kTarget, fmt::format("periodic depgraph save failed: {}", saved.error()));
  }
}

asio::awaitable<void> depgraph_save_task(std::shared_ptr<ServerState> state,
                                         std::chrono::milliseconds period) {
  for (;;) {
    // Sleeping first puts the first save one `period` after the start.
    co_await sleep_for(period);
    co_await save_dep_graph(*state, SaveKind::Periodic);
  }
}

asio::awaitable<void> interrupt_task(asio::signal_set& signals,
                                     std::shared_ptr<platform::Notifier> shutdown) {
  auto [ec, signal] =
      co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // As a tuple the error arrives as a value, so a cancelled wait ends the task without asking for
  // a shutdown.
  if (ec) co_return;
  const char* said = signal == SIGTERM  ? "received SIGTERM — shutting down"
                     : signal == SIGHUP ? "received SIGHUP — shutting down"
                                        : "received Ctrl+C — shutting down";
  platform::log::info("kestrum_daemon", said);
  shutdown->notify_one();
}

} // namespace kestrum_daemon::server
