/*
 * Keeps one entry per normalised path: a hash, the stamp it belongs to and a trust state. `lookup`
 * writes entries through `store`, while `get` copies one out and ages only the copy. The stored
 * state therefore changes only by a store, a refresh or a downgrade, and age is measured on the
 * clock of `env_`.
 */
#include "kestrum-fscache/metadata.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrum_fscache {

using kestrum_core::NormalizedPath;

// With the default 60 s, an age of 60 s stays Verified and 61 s reads Aging; 1000 s still reads
// Aging, because the stored state never moved.
MetadataEntry MetadataCache::decay(MetadataEntry e) const {
  const Instant now = env_.now();
  const auto age = now > e.verified_at ? now - e.verified_at : Instant::duration::zero();
  // One step per read at most, both ages counted from `verified_at`.
  if (e.state == EntryState::Verified && age > ttls_.verified_ttl) {
    e.state = EntryState::Aging;
  } else if (e.state == EntryState::Aging && age > ttls_.aging_ttl) {
    e.state = EntryState::Unverified;
  }
  return e;
}

std::optional<MetadataEntry> MetadataCache::get(const NormalizedPath& key) const {
  auto e = entries_.get(key);
  if (!e) return std::nullopt;
  return decay(std::move(*e));
}

void MetadataCache::store(const NormalizedPath& key, const FileStat& st,
                          const kestrum_hash::FileHash& hash, EntryState state) {
  MetadataEntry e;
  e.stamp = st.stamp;
  e.hash = hash.hash;
  e.clock_macros = hash.clock_macros;
  e.state = state;
  e.verified_at = env_.now();
  entries_.insert(key, std::move(e));
}

void MetadataCache::downgrade(const NormalizedPath& key) {
  // Hash and stamp stay, but `lookup` does not reuse an Unverified entry and hashes the file
  // again.
  entries_.write(key, [](MetadataEntry& e) { e.state = EntryState::Unverified; });
}

void MetadataCache::downgrade_all() {
  entries_.for_each_mut(
      [](const NormalizedPath&, MetadataEntry& e) { e.state = EntryState::Unverified; });
}

void MetadataCache::remove(const NormalizedPath& key) {
  entries_.remove(key);
}

std::size_t MetadataCache::evict_oldest(std::size_t n) {
  if (n == 0) return 0;
  std::vector<std::pair<NormalizedPath, Instant>> all;
  // Keys are copied out first and removed after the walk, so the map is not changed while being
  // visited.
  entries_.for_each(
      [&](const NormalizedPath& k, const MetadataEntry& e) { all.emplace_back(k, e.verified_at); });
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::size_t take = std::min(n, all.size());
  for (std::size_t i = 0; i < take; ++i) entries_.remove(all[i].first);
  return take;
}

void MetadataCache::clear() {
  entries_.clear();
}

std::size_t MetadataCache::len() const {
  return entries_.size();
}

bool MetadataCache::is_empty() const {
  return len() == 0;
}

} // namespace kestrum_fscache
