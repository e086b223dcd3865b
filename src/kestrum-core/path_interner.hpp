// PathInterner: a table through which equal paths built apart come to share one stored text, so
// that a graph repeating a few thousand header paths over many records keeps each text once.
// Paths are matched by their exact bytes (two spellings with one folded key stay two texts); the
// value handed back equals the one given in every respect, it only shares storage.
//
// Thread-safety: every member may be called from any thread at once. The table is sharded; a
// call holds one shard's mutex at a time, only for one lookup or for sweeping that shard. A path
// handed out owns its text and stays valid whatever happens to the table afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "kestrum-core/path.hpp"

namespace kestrum_core {

class PathInterner {
public:
  PathInterner() = default;
  PathInterner(const PathInterner&) = delete;
  PathInterner& operator=(const PathInterner&) = delete;

  // The stored path with the bytes of `path`, stored first when there is none.
  NormalizedPath intern(const NormalizedPath& path);
  // `text` as a path (normalised as the constructor does); no new text is made when `text` is
  // already in normal form and stored.
  NormalizedPath intern_text(std::string_view text);
  void intern_all(std::vector<NormalizedPath>& paths);

  // Drops the paths that nothing but the table holds any more; returns how many it dropped.
  std::size_t sweep();
  std::size_t size() const;

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
    std::size_t operator()(const NormalizedPath& p) const {
      return absl::Hash<std::string_view>{}(p.path());
    }
  };
  struct Eq {
    using is_transparent = void;
    static std::string_view text(std::string_view s) { return s; }
    static std::string_view text(const NormalizedPath& p) { return p.path(); }
    template <typename A, typename B> bool operator()(const A& a, const B& b) const {
      return text(a) == text(b);
    }
  };
  struct Shard {
    mutable std::mutex lock;
    absl::flat_hash_set<NormalizedPath, Hash, Eq> paths;
  };
  static constexpr std::size_t kShards = 32;

  Shard& shard_for(std::size_t hash) { return shards_[(hash >> 57) % kShards]; }

  std::array<Shard, kShards> shards_;
};

} // namespace kestrum_core
