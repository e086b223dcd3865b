#include "kestrum-core/path_interner.hpp"

namespace kestrum_core {

NormalizedPath PathInterner::intern(const NormalizedPath& path) {
  if (path.empty()) return path;
  const std::size_t h = Hash{}(path);
  Shard& shard = shard_for(h);
  std::lock_guard lock(shard.lock);
  return *shard.paths.insert(path).first;
}

NormalizedPath PathInterner::intern_text(std::string_view text) {
  if (!text.empty()) {
    // Only a stored path's own bytes match, and those are in normal form, so the match is the
    // path `text` names.
    Shard& shard = shard_for(Hash{}(text));
    std::lock_guard lock(shard.lock);
    if (auto it = shard.paths.find(text); it != shard.paths.end()) return *it;
  }
  return intern(NormalizedPath(text));
}

void PathInterner::intern_all(std::vector<NormalizedPath>& paths) {
  for (auto& p : paths) p = intern(p);
}

std::size_t PathInterner::sweep() {
  std::size_t dropped = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.lock);
    // A count of one cannot rise meanwhile: a new holder copies from a holder, and the table,
    // the only one, is locked.
    dropped += absl::erase_if(shard.paths,
                              [](const NormalizedPath& p) { return p.rep_.use_count() == 1; });
  }
  return dropped;
}

std::size_t PathInterner::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.lock);
    n += shard.paths.size();
  }
  return n;
}

} // namespace kestrum_core
