#include "kestrum-daemon/pipeline/place_memory.hpp"

#include <filesystem>

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/server/server_state.hpp"

namespace kestrum_daemon::pipeline {

namespace fs = std::filesystem;
namespace pu = kestrum_core::path_util;

WatchedPlaces::WatchedPlaces(server::ServerState& state, std::uint64_t armed_by)
    : state_(state), armed_by_(armed_by),
      // Settled up to now, which is after `armed_by` and the look's clock were read: a file made
      // at a place later is told by a batch the graph holds against the look.
      settled_(state, SettledDirs::Wait::Patient),
      armed_(state.armed_dirs.load(std::memory_order_acquire)),
      coverage_(state.cache_system.coverage()) {}

const std::pair<const std::string, std::optional<std::uint64_t>>&
WatchedPlaces::arming_of(std::string_view dir) {
  auto [it, fresh] = armings_.try_emplace(absl::string_view(dir.data(), dir.size()));
  if (fresh && armed_) {
    const auto since = armed_->armed_at(it->first);
    if (since && *since <= armed_by_) it->second = since;
  }
  return *it;
}

bool WatchedPlaces::file_exists(const std::string& path) {
  const auto dir = pu::parent(path);
  const auto name = pu::file_name(path);
  // Only an absolute path in normal form names the entry the watcher reports under that spelling
  // (a ".." after a symbolic link would lead elsewhere).
  if (!dir || !name || dir->empty() || path.front() != '/' || !coverage_)
    return look_at(path) == PlaceEntry::File;
  const NormalizedPath spelled(path);
  if (spelled.path() != path || !coverage_->covers(spelled))
    return look_at(path) == PlaceEntry::File;
  const auto& [watched, arming] = arming_of(*dir);
  if (!arming) return look_at(path) == PlaceEntry::File;
  auto& memory = state_.cache_system.absent_names;
  // Settled first: the memory read below then reflects every event queued for the name before
  // the look began.
  if (settled_.in(watched, [&](std::string_view entry) { return entry == *name; }) &&
      memory.absent(watched, *name, *arming))
    return false;
  // Read before the look, so that a change the look misses keeps it from being remembered.
  const std::uint64_t epoch = memory.epoch();
  const PlaceEntry found = look_at(path);
  if (found == PlaceEntry::None) memory.put(watched, *name, *arming, epoch);
  return found == PlaceEntry::File;
}

PlaceEntry WatchedPlaces::look_at(const std::string& path) {
  const PlaceEntry found = place_entry(path);
  if (found == PlaceEntry::Other) note_link_to_nowhere(path);
  return found;
}

void WatchedPlaces::note_link_to_nowhere(const std::string& path) {
  // Follows the links as the kernel would, to the first place that does not exist.
  std::error_code ec;
  fs::path at(path);
  for (int hop = 0; hop < 40; ++hop) {
    if (!fs::is_symlink(fs::symlink_status(at, ec))) break;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) return;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  if (at == fs::path(path) || fs::exists(at, ec)) return;
  const fs::path place = fs::weakly_canonical(at, ec);
  if (ec || !place.is_absolute()) return;
  leads_nowhere_.emplace_back(place.native());
}

} // namespace kestrum_daemon::pipeline
