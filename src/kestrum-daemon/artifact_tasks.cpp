/*
 * Runs memory eviction on a timer: a round sleeps, reads how many bytes are still waiting to be
 * persisted, and hands that figure with references to the shared tables to `evict_to_budget`.
 */
#include "kestrum-daemon/artifact_tasks.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrum-daemon/memory_eviction.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::server {

asio::awaitable<void> memory_eviction_task(std::shared_ptr<ServerState> state,
                                           std::chrono::milliseconds interval,
                                           std::uint64_t budget) {
  // `state` is held by value in the coroutine frame, so the tables referred to below outlive the
  // waits.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    // With `use_awaitable` a failed or cancelled wait throws, which leaves the endless loop.
    co_await timer.async_wait(asio::use_awaitable);
    // Read again after the sleep, because persist guards change the counter meanwhile.
    const std::uint64_t pending =
        state->artifacts.pending_persist_bytes.load(std::memory_order_acquire);
    const eviction::MemoryStructures structures{state->cache_system, *state->dep_graph,
                                                state->verified_contexts, state->request_map,
                                                state->artifacts.artifacts_map};
    const eviction::Freed freed = eviction::evict_to_budget(budget, structures, pending);
    if (freed.items != 0)
      platform::log::info("kestrum_daemon::server", "memory eviction",
                          {{"freed_bytes", freed.bytes}, {"items_removed", freed.items}});
  }
}

} // namespace kestrum_daemon::server
