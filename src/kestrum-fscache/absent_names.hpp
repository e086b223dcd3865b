// AbsentNames: the names the daemon looked up in a directory and found with no entry at all, so
// that asking again ("is a header there that would shadow this include?") costs no stat while
// nothing happened there. Kept per name, not per listing: a compile that writes its object beside
// its source forgets only the object's names, never what it knows of the headers' names there.
// The watcher's batches make it forget each name an event names, and every name of a directory
// an event names itself (CacheSystem's change operations call `forget`); an overflow forgets all.
// Each directory's names are kept under the number of the watch arming they were found under, so
// a name found under an earlier watch of the directory is not answered under a later one. An
// answer is trusted only by a caller that knows the watcher covers the name and has nothing
// pending for it (the daemon's rules), so this memory never answers on its own.
// Thread-safety: every member may be called from any thread at once (a sharded map and atomics).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_set.h>

#include "kestrum-core/path.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_fscache {

class AbsentNames {
public:
  // Names kept over every directory; past it the memory starts again empty.
  static constexpr std::int64_t kCapacity = 1 << 18;

  // Whether `name` was found absent in `dir` under the watch numbered `arming`, and not
  // forgotten since.
  bool absent(const std::string& dir, std::string_view name, std::uint64_t arming) const;

  // Counts the forgetting calls: read it before the look (an lstat) that finds a name absent, and
  // hand it to `put`.
  std::uint64_t epoch() const { return epoch_.load(std::memory_order_seq_cst); }
  // Keeps `name` as absent in `dir`, found under the watch numbered `arming`, unless something
  // was forgotten since `epoch` was read (the look may then predate a change) or the directory's
  // names were found under a later arming; whether it was kept. Names found under an earlier
  // arming are dropped.
  bool put(const std::string& dir, std::string_view name, std::uint64_t arming,
           std::uint64_t epoch);

  // Each path changed, appeared or went away: its name in its directory is forgotten, and every
  // name of its own when it is a directory.
  void forget(std::span<const kestrum_core::NormalizedPath> changed);
  void forget_all();
  // The names kept, over every directory.
  std::size_t size() const {
    const std::int64_t n = count_.load(std::memory_order_relaxed);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

private:
  struct Names {
    std::uint64_t arming = 0;
    absl::flat_hash_set<std::string> names;
  };
  // Removes one name unless the directory's names are of another arming now.
  void erase(const std::string& dir, std::string_view name, std::uint64_t arming);

  platform::ConcurrentMap<std::string, Names> dirs_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::int64_t> count_{0};
};

} // namespace kestrum_fscache
