// When a stamp seen before hashing may prove the hash later, used by `MetadataCache::lookup`
// (verify.cpp holds it and `get_cached_hash_if_stat_valid`) and by the fingerprint records. A
// stamp proves a file unchanged by `==` (env.hpp). Pure functions.
#pragma once

#include "kestrum-fscache/env.hpp"
#include "kestrum-fscache/metadata.hpp"

namespace kestrum_fscache {

// Whether a write after `hash_started` could no longer reuse the file's timestamps: both its
// modification and change times lie before the whole second in which hashing began (file times
// may be as coarse as one second). A hash of a file not yet settled is stored unverified, so the
// next lookup hashes again rather than trusting timestamps a later write may repeat.
bool is_settled(const FileStamp& st, FileTime hash_started);

} // namespace kestrum_fscache
