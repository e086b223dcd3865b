// Which directories the file watcher covers, and the task that applies its settled batches:
// `watch_directories` / `ensure_watched` register the directories requests ask for and return
// only once each one's watch attempt has ended (so a caller that returns may trust its watch),
// `watcher_consumer` hands every batch to the fingerprint manager and the file cache, and
// `ArmedCoverage` tells the file cache which spellings the watcher reports on.
// Thread-safety: `watch_directories` runs from any number of request tasks at once; it takes
// `watched_dirs` and then `watcher`, never the other way round. One consumer task per watcher.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-watcher/ignore.hpp"
#include "kestrum-watcher/settle.hpp"

namespace kestrum_daemon::server {

// What `watch_directories` does for a directory that does not exist: nothing, or watch the
// nearest existing directory above it, which reports the first missing one on its way appearing
// (the driver's search list names folders that do not exist).
enum class Missing { Skip, WatchNearestAbove };

// Registers each directory not requested before: canonicalised (failures logged and skipped, or
// as `missing` says), watched unless its canonical form is watched already, then recorded in
// `requested_dirs`. Callers racing for one directory wait on `watched_dirs` and return with its
// attempt ended.
asio::awaitable<void> watch_directories(ServerState& state, std::vector<NormalizedPath> dirs,
                                        Missing missing = Missing::Skip);
asio::awaitable<void> ensure_watched(ServerState& state, std::string_view dir);

// Applies settled batches until the queue closes, reporting each batch's events to the state's
// watch barrier once it is applied. After an overflow, directories whose watch is no longer
// armed leave `watched_dirs` and `requested_dirs`, so the next request tries again.
asio::awaitable<void> watcher_consumer(kestrum_watcher::WatchBatchReceiver batches,
                                       std::shared_ptr<ServerState> state);

// Drops the directories whose watch is not armed from both sets.
asio::awaitable<void> forget_unarmed_directories(ServerState& state);

// A path is covered when its parent, as spelled, is an armed watched directory and its own name
// is not ignored (watches are per directory, so the name is all that lies below the root).
class ArmedCoverage final : public kestrum_fscache::WatchCoverage {
public:
  ArmedCoverage(std::shared_ptr<const platform::ArmedDirectories> armed,
                std::shared_ptr<const kestrum_watcher::IgnoreFilter> filter)
      : armed_(std::move(armed)), filter_(std::move(filter)) {}
  bool covers(const NormalizedPath& path) const override;

private:
  std::shared_ptr<const platform::ArmedDirectories> armed_;
  std::shared_ptr<const kestrum_watcher::IgnoreFilter> filter_;
};

} // namespace kestrum_daemon::server
