// The table from platform file events to the daemon's `WatchEvent`s, with the ignore rules
// applied to the part of each path below its watched directory. Pure functions, callable from
// any thread.
#pragma once

#include <vector>

#include "kestrum-watcher/ignore.hpp"
#include "kestrum-watcher/watch_event.hpp"
#include "platform/file_events.hpp"

namespace kestrum_watcher {

// The events of one platform notification, in order: a rescan flag gives exactly one `Rescan`
// whatever the event lists; a rename with both names gives one `Moved` (or `Created`/`Removed`
// when one side is ignored); anything else gives one event per path that is not ignored.
std::vector<WatchEvent> map_file_event(const platform::FileEvent& event,
                                       const IgnoreFilter& filter);

} // namespace kestrum_watcher
