// DirectoryNames: what the daemon remembers of a few directories' entries, so that a question
// asked on every request ("is there a file of this kind beside that header?") costs no listing and
// no stat while nothing changed there: per directory, whether it existed when listed and the names
// of its entries that end with the one suffix its owner asks about. The watcher's batches make it
// forget every directory an event touched (CacheSystem's change operations call `forget`); an
// entry is trusted only by a caller that knows the watcher covers the directory and has nothing
// pending there (the daemon's fast-path rules), so this memory never answers on its own.
// Thread-safety: every member may be called from any thread at once (a sharded map and an atomic
// epoch); `list` reads the file system and holds no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-core/path.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_fscache {

struct DirNames {
  bool exists = false;            // a directory was there to list
  std::vector<std::string> names; // its entries ending with the suffix, sorted

  bool holds(std::string_view name) const;
  friend bool operator==(const DirNames&, const DirNames&) = default;
};

class DirectoryNames {
public:
  std::optional<DirNames> get(const std::string& dir) const { return dirs_.get(dir); }

  // Counts the `forget` calls: read it before listing, hand it to `put`.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_seq_cst); }
  // Keeps the listing unless something was forgotten since `epoch` was read (the listing may
  // then predate a change); whether it was kept.
  bool put(std::string dir, DirNames names, std::uint64_t epoch);

  // Each path changed, appeared or went away: its directory's listing, and its own when it is
  // a directory, are forgotten.
  void forget(std::span<const kestrum_core::NormalizedPath> changed);
  void forget_all();
  std::size_t size() const { return dirs_.size(); }

  // Lists `dir` now: whether it is a directory, and its entries whose names end with `suffix`.
  static DirNames list(const std::string& dir, std::string_view suffix);

private:
  platform::ConcurrentMap<std::string, DirNames> dirs_;
  std::atomic<std::uint64_t> epoch_{0};
};

} // namespace kestrum_fscache
