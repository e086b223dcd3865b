// CacheSystem: the one object through which the daemon reads file hashes and reports file
// changes. It joins the MetadataCache (stat data and hashes) with the ChangeJournal (change
// clock and last-change ticks), and keeps the DirectoryNames and AbsentNames memories that each
// change makes forget what it touched. The watcher's consumer feeds each settled batch in as its
// changed and removed paths (`apply_changes_with_removals`) or as an overflow (`apply_overflow`).
//
// Thread-safety: every member may be called from any thread at once; see metadata.hpp and
// clock.hpp. Each change operation downgrades or removes metadata first and advances the clock
// after, so a reader that sees the new tick never finds the old entry still trusted.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include <sys/stat.h>

#include "kestrum-core/error.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-fscache/absent_names.hpp"
#include "kestrum-fscache/clock.hpp"
#include "kestrum-fscache/dir_names.hpp"
#include "kestrum-fscache/metadata.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_fscache {

struct HashAtClock {
  kestrum_hash::ContentHash hash;
  kestrum_hash::ClockMacros clock_macros;
  // A clock value at which the hash was already true: keep it next to the hash and ask
  // `changed_since` with it later.
  std::uint64_t clock = 0;
  // The stat data the hash was proven against, taken by this look-up: the file's times then.
  // None when the file kept changing while it was read.
  std::optional<FileStamp> stamp;
};

struct EvictCounts {
  std::size_t metadata_removed = 0;
  std::size_t tracked_dropped = 0;
};

// Which paths the file watcher reports on as spelled: whether a change to `path` reaches the
// change journal at all (its directory armed under this spelling, its name not ignored). Set by
// the daemon once its watcher runs; called from any thread.
class WatchCoverage {
public:
  virtual ~WatchCoverage() = default;
  virtual bool covers(const kestrum_core::NormalizedPath& path) const = 0;
};

class CacheSystem {
public:
  explicit CacheSystem(Env& env = default_env()) : metadata(MetadataTtls{}, env) {}

  // The file's hash, answered from the cache without hashing when nothing says that the file
  // changed after `since`. Does not register the path.
  // `seen`: a stat of the path (links followed) made after every change that may have to be
  // seen, before this call: it stands for the stat that proves a cached hash.
  std::expected<HashAtClock, kestrum_core::Error>
  lookup_since(const kestrum_core::NormalizedPath& path, std::uint64_t since,
               const FileStat* seen = nullptr);

  std::uint64_t apply_changes(std::span<const kestrum_core::NormalizedPath> changed);
  // One settled watcher batch: changed paths are downgraded, removed ones lose their entry, and
  // all of them share one new tick. Removed paths stay tracked.
  std::uint64_t apply_changes_with_removals(std::span<const kestrum_core::NormalizedPath> changed,
                                            std::span<const kestrum_core::NormalizedPath> removed);
  // The watcher lost events: trust no cached hash and no earlier clock value.
  std::uint64_t apply_overflow();

  // Starts tracking the paths; notes which of them are symbolic links or files with further
  // hard links now (a change behind a link, or through another name, is reported under that
  // name, if at all).
  void register_tracked(std::span<const kestrum_core::NormalizedPath> paths);
  // The same with what an lstat(2) of each path made just before said (null where none was
  // made), in the order of `paths`.
  void register_tracked(std::span<const kestrum_core::NormalizedPath> paths,
                        std::span<const struct stat* const> seen);

  // True only when `changed_since(path, t)` is false and the watcher covers the path as spelled
  // (see WatchCoverage) and the path was no link of either kind when registered: a fast path may
  // then skip the stat. Without a coverage every path counts as changed.
  bool unchanged_and_watched(const kestrum_core::NormalizedPath& path, std::uint64_t t) const;
  // The same for a directory entry that is itself looked at, not followed (a symbolic link on
  // the way to an input): a retargeted link is a change of its own entry, which the watcher
  // reports in the link's directory.
  bool entry_unchanged_and_watched(const kestrum_core::NormalizedPath& path, std::uint64_t t) const;
  // Whether the watcher reports on the path as spelled (see WatchCoverage); false without one.
  bool covers(const kestrum_core::NormalizedPath& path) const;
  // The coverage set last (none without a watcher). A decision over many paths takes it once
  // (`CoverageView`): loading it is a lock and a count on one cache line every thread shares.
  std::shared_ptr<const WatchCoverage> coverage() const {
    return coverage_.load(std::memory_order_acquire);
  }
  void set_watch_coverage(std::shared_ptr<const WatchCoverage> coverage) {
    coverage_.store(std::move(coverage), std::memory_order_release);
  }
  std::uint64_t current_clock() const { return changes.current(); }
  void clear();
  // Evicts the n oldest metadata entries, then stops tracking every path without one.
  EvictCounts evict_oldest(std::size_t n);

  ChangeJournal changes;
  MetadataCache metadata;
  DirectoryNames dir_names;
  AbsentNames absent_names;

private:
  friend class CoverageView;
  std::atomic<std::shared_ptr<const WatchCoverage>> coverage_;
  platform::ConcurrentMap<kestrum_core::NormalizedPath, bool> links_; // registered as a link
  // Set before the first path goes into `links_`, never cleared: while it is false no path is
  // a link, and the fast paths' per-header check skips that lookup.
  std::atomic<bool> any_link_{false};
};

// The questions of `CacheSystem::unchanged_and_watched` and `entry_unchanged_and_watched` for
// one decision over many paths (a hit's includes), with the coverage loaded once when the view
// is made, as if each were asked then. One instance belongs to one thread.
class CoverageView {
public:
  explicit CoverageView(const CacheSystem& cache) : cache_(cache), coverage_(cache.coverage()) {}
  bool unchanged_and_watched(const kestrum_core::NormalizedPath& path, std::uint64_t t) const;
  bool entry_unchanged_and_watched(const kestrum_core::NormalizedPath& path, std::uint64_t t) const;

private:
  const CacheSystem& cache_;
  std::shared_ptr<const WatchCoverage> coverage_;
};

} // namespace kestrum_fscache
