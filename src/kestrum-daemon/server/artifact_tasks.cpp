/*
 * Three coroutines look after the artifacts: one loads the index once and ends, the other two loop
 * on a timer to evict from memory and to collect on disk. Loading and collection send their file
 * work to the blocking pool and survive a panicked job, while eviction runs directly on the task.
 */
#include "kestrum-daemon/server/artifact_tasks.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrum-daemon/artifacts/artifact_loading.hpp"
#include "kestrum-daemon/server/memory_eviction.hpp"
#include "kestrum-daemon/server/task_set.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::server {

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::server";

} // namespace

asio::awaitable<void> artifact_loading_task(std::shared_ptr<ServerState> state) {
  // The job copies this pointer, so it keeps the artifact state alive by itself while it runs on
  // the pool.
  std::shared_ptr<artifacts::ArtifactState> artifacts = artifact_state(state);
  std::optional<std::uint64_t> loaded;
  // A named body: GCC 12 destroys a temporary inside a co_await expression twice.
  auto body = [artifacts] { return artifacts::load_artifact_index(*artifacts); };
  try {
    loaded = co_await platform::run_blocking(body);
  } catch (const platform::JobPanicked&) {
    // Reported at the job boundary; the table keeps what the body inserted.
  }
  if (loaded && *loaded != 0)
    platform::log::info(kTarget, "background artifact loading complete", {{"loaded", *loaded}});
  // Set after a panicked load as well: the flag means that loading is over, not that it succeeded.
  // The release store lets a reader that acquires the flag see the entries inserted before it.
  artifacts->artifacts_loaded.store(true, std::memory_order_release);
}

asio::awaitable<void> memory_eviction_task(std::shared_ptr<ServerState> state,
                                           std::chrono::milliseconds interval,
                                           std::uint64_t budget) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Set again after each run, so the pause counts from the end of the last one and runs never
    // overlap.
    timer.expires_after(interval);
    // With use_awaitable a cancelled wait throws, which is how this endless loop is left.
    co_await timer.async_wait(asio::use_awaitable);
    const std::uint64_t pending =
        state->artifacts.pending_persist_bytes.load(std::memory_order_acquire);
    // Put together anew each round, so no reference into the state is held across the sleep.
    const MemoryStructures structures{state->cache_system, *state->dep_graph,
                                      state->verified_contexts, state->request_map,
                                      state->artifacts.artifacts_map};
    const Freed freed = evict_to_budget(budget, structures, pending);
    if (freed.items != 0)
      platform::log::info(kTarget, "memory eviction",
                          {{"freed_bytes", freed.bytes}, {"items_removed", freed.items}});
  }
}

asio::awaitable<void> disk_gc_task(std::shared_ptr<ServerState> state, std::uint64_t budget,
                                   std::chrono::milliseconds interval) {
  std::shared_ptr<artifacts::ArtifactState> artifacts = artifact_state(state);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first pass skips the wait; each later one sleeps first. With an interval of 50 ms,
  // collections come at once and then 50 ms after the previous one ended.
  for (artifacts::DiskRun run = artifacts::DiskRun::First;; run = artifacts::DiskRun::Later) {
    if (run == artifacts::DiskRun::Later) {
      timer.expires_after(interval);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Fresh for each pass, so a panicked run logs nothing instead of the figures of the run
    // before.
    std::optional<artifacts::DiskCollected> done;
    auto body = [artifacts, budget, run] {
      return artifacts::run_disk_gc(*artifacts, budget, run);
    };
    try {
      done = co_await platform::run_blocking(body);
    } catch (const platform::JobPanicked&) {
      // Reported at the job boundary; the next run comes after the pause as usual.
    }
    if (done && done->artifacts_removed != 0)
      platform::log::info(
          kTarget, run == artifacts::DiskRun::First ? "initial disk GC" : "disk GC",
          {{"freed_bytes", done->freed_bytes}, {"artifacts_removed", done->artifacts_removed}});
  }
}

} // namespace kestrum_daemon::server
