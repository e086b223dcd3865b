// The precompiled-header guard's memory in the daemon: whether a ".gch" lies beside an include
// candidate is answered from the directory listings that the file cache keeps (`dir_names`) and
// the watcher keeps true, so a hit whose context must be built again costs the guard no stat per
// include. A listing is trusted only while the watcher covers the directory (for one that did not
// exist: its name in its parent) and has applied every event queued there before the question;
// it is taken (once per directory, with `readdir`) only under the same conditions. A missing
// directory whose parent is missing too is vouched for by the nearest missing directory on its
// way whose parent is watched (the driver names such folders): nothing can appear below that one
// before it appears itself, which its parent's watch reports. Without a watcher nothing is vouched
// for and the guard stats as it would alone. It runs on the blocking pool, so it waits patiently
// for the watcher's event thread: declining costs up to four stats per include of the source.
// Thread-safety: one instance belongs to one guard call on one thread; the shared memory it reads
// and fills may be used by any number of them at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "kestrum-daemon/toolchain/pch_guard.hpp"

namespace kestrum_daemon::pipeline {

using namespace toolchain;

class WatchedGchMemory final : public GchMemory {
public:
  explicit WatchedGchMemory(server::ServerState& state)
      : state_(state), settled_(state, SettledDirs::Wait::Patient) {}
  const std::vector<std::string>* gch_names(const std::string& dir) override;

private:
  std::optional<std::vector<std::string>> look_up(const std::string& dir);
  // Whether the watcher vouches that a directory on the way to `dir` (which was found missing)
  // does not exist: the nearest such one whose parent's watch covers its name is remembered, or
  // now listed, as missing. No file can then lie at or below `dir`.
  bool missing_on_the_way(const std::string& dir);

  server::ServerState& state_;
  SettledDirs settled_;
  // What this call found per directory (none: not known), so each is asked once.
  absl::flat_hash_map<std::string, std::optional<std::vector<std::string>>> seen_;
};

} // namespace kestrum_daemon::pipeline
