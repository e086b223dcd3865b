// MetadataCache: the content hash of every file the daemon has hashed, with the stat data seen at
// that moment, so that the next request for the same hash costs one stat while the file is
// unchanged. `lookup` and `get_cached_hash_if_stat_valid` live in verify.cpp.
//
// Thread-safety: every member may be called from any thread at once. Each operation locks one
// shard of the map at a time; no lock is held while a file is stat'ed or hashed, so two lookups
// of one file may both hash it and the later store wins. Whole-map operations (`evict_oldest`,
// `downgrade_all`, `len`) visit the shards one after another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "kestrum-core/error.hpp"
#include "kestrum-core/path.hpp"
#include "kestrum-fscache/env.hpp"
#include "kestrum-hash/content_hash.hpp"
#include "platform/concurrent_map.hpp"

namespace kestrum_fscache {

enum class EntryState : std::uint8_t { Unverified = 0, Aging = 1, Verified = 2 };

struct MetadataEntry {
  FileStamp stamp; // as the stat before hashing saw the file
  Instant verified_at{};
  std::optional<kestrum_hash::ContentHash> hash;
  // Which clock macros the hashed bytes name; kept with the hash so that a hit answers it too.
  kestrum_hash::ClockMacros clock_macros;
  EntryState state = EntryState::Unverified;
};

struct MetadataTtls {
  std::chrono::nanoseconds verified_ttl = std::chrono::seconds(60);
  std::chrono::nanoseconds aging_ttl = std::chrono::seconds(30);
};

class MetadataCache {
public:
  explicit MetadataCache(MetadataTtls ttls = {}, Env& env = default_env())
      : ttls_(ttls), env_(env) {}

  // The file's content hash (with the clock macros it names), reusing the cached one while a
  // stat shows the file unchanged.
  // `path` is stat'ed and hashed as given; the entry is keyed by its normalised form. Errors:
  // `FileNotFound` when a cached file has gone, `Io` for every other failure. With `proven`, the
  // stat data the hash was proven against is put there (none when the file kept changing while
  // it was read), so a caller can tell from its times when the file was last written.
  std::expected<kestrum_hash::FileHash, kestrum_core::Error>
  lookup(std::string_view path, std::optional<FileStamp>* proven = nullptr);

  // A copy of the entry with its state decayed by age; nothing is written back.
  std::optional<MetadataEntry> get(const kestrum_core::NormalizedPath& key) const;

  // The cached hash when the stored entry is trusted and a fresh stat of the key's path still
  // matches it (that stat's data put in `proven` when given). Never hashes and never changes the
  // entry; every failure gives none. `seen`: a stat of the path the caller has just made, taken
  // for the fresh one.
  std::optional<kestrum_hash::FileHash>
  get_cached_hash_if_stat_valid(const kestrum_core::NormalizedPath& key,
                                std::optional<FileStamp>* proven = nullptr,
                                const FileStat* seen = nullptr) const;

  void downgrade(const kestrum_core::NormalizedPath& key);
  void downgrade_all();
  // Drops the entry of a file reported removed.
  void remove(const kestrum_core::NormalizedPath& key);
  // Removes the n entries verified longest ago; returns how many keys it chose.
  std::size_t evict_oldest(std::size_t n);
  void clear();

  std::size_t len() const;
  bool is_empty() const;

  // Every key present, shard by shard.
  template <typename F> void for_each_key(F&& f) const {
    entries_.for_each([&](const kestrum_core::NormalizedPath& k, const MetadataEntry&) { f(k); });
  }

  const MetadataTtls& ttls() const { return ttls_; }

private:
  MetadataEntry decay(MetadataEntry e) const;
  void store(const kestrum_core::NormalizedPath& key, const FileStat& st,
             const kestrum_hash::FileHash& hash, EntryState state);

  MetadataTtls ttls_;
  Env& env_;
  platform::ConcurrentMap<kestrum_core::NormalizedPath, MetadataEntry> entries_;
};

} // namespace kestrum_fscache
