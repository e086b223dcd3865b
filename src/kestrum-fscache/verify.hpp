// The rules by which a stat proves a cached hash still good, used by `MetadataCache::lookup` and
// `MetadataCache::get_cached_hash_if_stat_valid` (both in verify.cpp). Pure functions.
#pragma once

#include "kestrum-fscache/env.hpp"
#include "kestrum-fscache/metadata.hpp"

namespace kestrum_fscache {

// Modification time, change time, size, inode and device all as recorded. Modification time and
// size alone miss a same-size rewrite inside one timestamp tick.
bool stat_matches(const MetadataEntry& entry, const FileStat& st);
bool same_stat(const FileStat& a, const FileStat& b);

// Whether a write after `hash_started` could no longer reuse the file's timestamps: both its
// modification and change times lie before the whole second in which hashing began (file times
// may be as coarse as one second). A hash of a file not yet settled is stored unverified, so the
// next lookup hashes again rather than trusting timestamps a later write may repeat.
bool is_settled(const FileStat& st, FileTime hash_started);

} // namespace kestrum_fscache
