#include "kestrum-fscache/cache_system.hpp"

#include <vector>

#include <sys/stat.h>

namespace kestrum_fscache {

using kestrum_core::NormalizedPath;

std::expected<HashAtClock, kestrum_core::Error>
CacheSystem::lookup_since(const NormalizedPath& path, std::uint64_t since, const FileStat* seen) {
  // Read before anything is looked at, and handed back on both roads: a batch applied while the
  // file is being hashed gets a later tick, so a caller keeping this value still sees that
  // change. (A value read after the hashing could cover a change the hash missed.)
  const std::uint64_t c = changes.current();
  if (since >= changes.overflow_clock()) {
    auto tick = changes.last_change(path);
    if (tick && *tick <= since) {
      std::optional<FileStamp> stamp;
      // A stat made before `c` was read is as good as a later one: a change after it was either
      // applied before `last_change` was asked (its tick is past `since`) or comes with a tick
      // past `c`.
      if (auto hash = metadata.get_cached_hash_if_stat_valid(path, &stamp, seen))
        return HashAtClock{hash->hash, hash->clock_macros, c, stamp};
    }
  }
  std::optional<FileStamp> stamp;
  auto hash = metadata.lookup(path.path(), &stamp);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return HashAtClock{hash->hash, hash->clock_macros, c, stamp};
}

std::uint64_t CacheSystem::apply_changes(std::span<const NormalizedPath> changed) {
  for (const auto& p : changed) metadata.downgrade(p);
  dir_names.forget(changed);
  absent_names.forget(changed);
  return changes.advance(changed);
}

std::uint64_t CacheSystem::apply_changes_with_removals(std::span<const NormalizedPath> changed,
                                                       std::span<const NormalizedPath> removed) {
  for (const auto& p : changed) metadata.downgrade(p);
  for (const auto& p : removed) metadata.remove(p);
  dir_names.forget(changed);
  dir_names.forget(removed);
  absent_names.forget(changed);
  absent_names.forget(removed);
  std::vector<NormalizedPath> all;
  all.reserve(changed.size() + removed.size());
  all.insert(all.end(), changed.begin(), changed.end());
  all.insert(all.end(), removed.begin(), removed.end());
  return changes.advance(all);
}

std::uint64_t CacheSystem::apply_overflow() {
  metadata.downgrade_all();
  dir_names.forget_all();
  absent_names.forget_all();
  return changes.mark_overflow();
}

void CacheSystem::register_tracked(std::span<const NormalizedPath> paths) {
  register_tracked(paths, {});
}

void CacheSystem::register_tracked(std::span<const NormalizedPath> paths,
                                   std::span<const struct stat* const> seen) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const NormalizedPath& p = paths[i];
    changes.register_path(p);
    // A write through another hard link of the file is reported in that link's directory
    // only: as blind to the watcher as a change behind a symbolic link.
    struct stat looked {};
    const struct stat* st = i < seen.size() ? seen[i] : nullptr;
    if (!st && ::lstat(p.path().c_str(), &looked) == 0) st = &looked;
    if (st && (S_ISLNK(st->st_mode) || (S_ISREG(st->st_mode) && st->st_nlink > 1))) {
      any_link_.store(true, std::memory_order_seq_cst);
      links_.insert(p, true);
    } else if (any_link_.load(std::memory_order_acquire)) {
      links_.remove(p);
    }
  }
}

bool CacheSystem::unchanged_and_watched(const NormalizedPath& path, std::uint64_t t) const {
  return CoverageView(*this).unchanged_and_watched(path, t);
}

bool CacheSystem::covers(const NormalizedPath& path) const {
  const auto c = coverage();
  return c && c->covers(path);
}

bool CacheSystem::entry_unchanged_and_watched(const NormalizedPath& path, std::uint64_t t) const {
  return CoverageView(*this).entry_unchanged_and_watched(path, t);
}

bool CoverageView::unchanged_and_watched(const NormalizedPath& path, std::uint64_t t) const {
  return entry_unchanged_and_watched(path, t) &&
         !(cache_.any_link_.load(std::memory_order_acquire) && cache_.links_.contains(path));
}

bool CoverageView::entry_unchanged_and_watched(const NormalizedPath& path, std::uint64_t t) const {
  if (cache_.changes.changed_since(path, t)) return false;
  return coverage_ && coverage_->covers(path);
}

void CacheSystem::clear() {
  metadata.clear();
  changes.clear();
  dir_names.forget_all();
  absent_names.forget_all();
  links_.clear();
}

EvictCounts CacheSystem::evict_oldest(std::size_t n) {
  EvictCounts out;
  out.metadata_removed = metadata.evict_oldest(n);
  PathSet present;
  metadata.for_each_key([&](const NormalizedPath& k) { present.insert(k); });
  out.tracked_dropped = changes.retain_paths(present);
  links_.retain([&](const NormalizedPath& k, bool) { return present.contains(k); });
  return out;
}

} // namespace kestrum_fscache
