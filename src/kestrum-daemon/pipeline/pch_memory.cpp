#include "kestrum-daemon/pipeline/pch_memory.hpp"

#include "kestrum-core/path_util.hpp"
#include "kestrum-daemon/server/server_state.hpp"

namespace kestrum_daemon::pipeline {

namespace pu = kestrum_core::path_util;

const std::vector<std::string>* WatchedGchMemory::gch_names(const std::string& dir) {
  auto [it, fresh] = seen_.try_emplace(dir);
  if (fresh) it->second = look_up(dir);
  return it->second ? &*it->second : nullptr;
}

std::optional<std::vector<std::string>> WatchedGchMemory::look_up(const std::string& dir) {
  // Only an absolute path in normal form names the directory the watcher reports under that
  // spelling (a ".." after a symbolic link would lead elsewhere).
  const NormalizedPath path(dir);
  if (dir.size() < 2 || dir.front() != '/' || path.path() != dir) return std::nullopt;
  // Settled first: the memory read below then reflects every event queued there before now.
  if (!settled_.in(dir)) return std::nullopt;
  // The entries of an existing directory are told by its own watch; the absence of one by the
  // watch of its parent, which reports the directory's name.
  const auto armed = state_.armed_dirs.load(std::memory_order_acquire);
  auto covered = [&](bool exists) {
    return exists ? armed && armed->contains(dir) : state_.cache_system.covers(path);
  };
  auto& memory = state_.cache_system.dir_names;
  std::optional<kestrum_fscache::DirNames> names = memory.get(dir);
  if (!names) {
    // Asked before the listing is taken, so that nothing that happens during it goes unseen.
    const bool listing_covered = covered(true), absence_covered = covered(false);
    const std::uint64_t epoch = memory.epoch();
    names = kestrum_fscache::DirectoryNames::list(dir, ".gch");
    if (names->exists ? listing_covered : absence_covered)
      memory.put(dir, *names, epoch);
    else if (names->exists || !missing_on_the_way(dir))
      return std::nullopt;
  } else if (!covered(names->exists) && (names->exists || !missing_on_the_way(dir))) {
    return std::nullopt;
  }
  return std::move(names->names);
}

bool WatchedGchMemory::missing_on_the_way(const std::string& dir) {
  auto& memory = state_.cache_system.dir_names;
  for (auto up = pu::parent(dir); up && up->size() > 1; up = pu::parent(*up)) {
    const std::string at(*up);
    const NormalizedPath path(at);
    // As for the directory itself: settled, then remembered or listed under its parent's watch.
    if (!settled_.in(at)) return false;
    if (const auto names = memory.get(at))
      return !names->exists && state_.cache_system.covers(path);
    const bool covered = state_.cache_system.covers(path);
    const std::uint64_t epoch = memory.epoch();
    const kestrum_fscache::DirNames names = kestrum_fscache::DirectoryNames::list(at, ".gch");
    // A directory on the way exists: the one below it is missing unseen by any watch.
    if (names.exists) return false;
    if (covered) {
      memory.put(at, names, epoch);
      return true;
    }
  }
  return false;
}

} // namespace kestrum_daemon::pipeline
