/*
 * Has the blocking pool renew the artifact table when its store reports a replaced file, then
 * compares two counters in the shared state so that one caller per renewal clears the graph and
 * both fast-path maps.
 */
#include "kestrum-daemon/server/removed_folder.hpp"

#include "kestrum-daemon/artifacts/cache_folder.hpp"
#include "platform/blocking_pool.hpp"

namespace kestrum_daemon::server {

asio::awaitable<void> forget_removed_cache_folder(ServerState& state) {
  artifacts::ArtifactState& table = state.artifacts;
  if (table.artifact_store && table.artifact_store->file_replaced())
    co_await platform::run_blocking([&table] { artifacts::renew_removed_cache_folder(table); });
  // The artifacts are gone from the table already; what pointed at them goes once per renewal.
  const std::uint64_t renewals = table.folder_renewals.load(std::memory_order_acquire);
  std::uint64_t forgotten = state.renewals_forgotten.load(std::memory_order_acquire);
  // A failed exchange reloads forgotten: with 3 stored and renewals at 5, one caller writes 5 and
  // clears, the others read 5 and leave.
  while (forgotten < renewals)
    if (state.renewals_forgotten.compare_exchange_weak(forgotten, renewals,
                                                       std::memory_order_acq_rel)) {
      state.dep_graph->clear();
      state.verified_contexts.clear();
      state.request_map.clear();
      break;
    }
}

} // namespace kestrum_daemon::server
