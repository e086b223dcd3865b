// The file side of converting legacy ".meta" artifacts (one file per artifact holding the whole
// record with its output bytes) to payload files: each legacy file is decoded and its outputs
// written as payloads the way persist jobs write them, an existing payload kept only when it is
// a regular file of the right length. A legacy file is never deleted here: it may go only once
// every payload is in place and its index record was inserted, which the caller decides from
// `payloads_in_place`.
// Thread-safety: pure file work, callable from any thread; `migrate_meta_files` blocks and
// spreads the files over the data-parallel pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-daemon/artifacts/cached_artifact.hpp"

namespace kestrum_daemon::artifacts {

struct MigrationResult {
  std::string key;                // the legacy file's stem
  CachedArtifact artifact;        // payloads present
  NormalizedPath meta_path;       // the legacy file
  bool payloads_in_place = false; // every payload is a regular file of its recorded length
};

// The entries of `dir` whose extension is exactly "meta", in listing order; none when the
// directory cannot be listed.
std::vector<NormalizedPath> list_meta_files(const NormalizedPath& dir);

// Reads and decodes one legacy file and writes its payloads into `dir`; none when it cannot be
// read or decoded, or when its stem is not a valid record key.
std::optional<MigrationResult> migrate_meta_file(const NormalizedPath& meta,
                                                 const NormalizedPath& dir);

// `migrate_meta_file` for every legacy file of `dir`, on the data-parallel pool; the results of
// the files that decoded, in listing order.
std::vector<MigrationResult> migrate_meta_files(const NormalizedPath& dir);

} // namespace kestrum_daemon::artifacts
