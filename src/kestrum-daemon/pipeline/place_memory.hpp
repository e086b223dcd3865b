// The places a miss looks at after its run (header probes, shadowing candidates, the places
// beside headers), answered in the daemon from the names the file cache remembers as absent
// (`absent_names`), which the watcher keeps true: a place known to hold no entry costs no stat.
// A remembered name is trusted only while the watch of its directory is the one it was found
// under, armed before the look that asks (a watch armed later did not see what came between),
// the watcher covers the name (it is not ignored) and has applied every event queued for it, or
// for the directory itself, before the look began (a header made there just before, its event
// not yet applied, is statted and seen). A stat that finds no entry at all is remembered under
// the same conditions; without a watcher every place is statted as before. It runs on the
// blocking pool, so it waits patiently for the watcher's event thread.
// Thread-safety: one instance belongs to one look on one thread; the shared memory it reads and
// fills may be used by any number of them at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "kestrum-daemon/toolchain/probe_places.hpp"

namespace kestrum_daemon::pipeline {

using namespace toolchain;

class WatchedPlaces final : public PlaceMemory {
public:
  // `armed_by`: the count of watch armings read before the look (`look_start`).
  WatchedPlaces(server::ServerState& state, std::uint64_t armed_by);
  bool file_exists(const std::string& path) override;
  // Where the symbolic links found at places lead, when that is nowhere yet: a file appearing
  // there, in a directory no watch of the places covers, makes the link one the compiler takes.
  // The look records each as a place it looked at.
  std::span<const NormalizedPath> links_to_nowhere() const { return leads_nowhere_; }

private:
  // The directory's entry in `armings_`: the number of its watch's arming when that was armed by
  // `armed_by_` (none otherwise), asked once per directory.
  const std::pair<const std::string, std::optional<std::uint64_t>>& arming_of(std::string_view dir);

  // What is at the place (`place_entry`), where a link leads noted when that is nowhere yet.
  PlaceEntry look_at(const std::string& path);
  void note_link_to_nowhere(const std::string& path);

  server::ServerState& state_;
  std::uint64_t armed_by_;
  SettledDirs settled_;
  std::shared_ptr<const platform::ArmedDirectories> armed_;
  std::shared_ptr<const kestrum_fscache::WatchCoverage> coverage_;
  absl::flat_hash_map<std::string, std::optional<std::uint64_t>> armings_;
  std::vector<NormalizedPath> leads_nowhere_;
};

} // namespace kestrum_daemon::pipeline
