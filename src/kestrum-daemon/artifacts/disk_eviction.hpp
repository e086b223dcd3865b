// Disk collection of the artifacts directory: groups the directory's entries by artifact key
// (the name before the last underscore; a legacy "{key}.meta" joins its key), and when the
// groups together exceed the budget deletes whole groups, the one whose newest file is oldest
// first, until the measured total is down to 90 % of the budget; the deleted keys leave the
// in-memory artifact table. The first run of a process also deletes the temporary payload files
// "{key}_{i}.tmp.{pid}.{n}" that processes no longer running left behind.
// Thread-safety: one run at a time per directory; runs alongside requests and persist jobs
// (files written meanwhile may or may not be counted). Blocks: run it on the blocking pool; the
// deletions spread over the data-parallel pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-daemon/artifacts/cached_artifact.hpp"

namespace kestrum_daemon::artifacts {

// Budget times 0.9 in double precision, truncated: where both evictions aim.
std::uint64_t ninety_percent(std::uint64_t budget);

enum class DiskRun { First, Later };

struct DiskCollected {
  std::uint64_t freed_bytes = 0;         // sizes of the deleted groups as measured
  std::uint64_t artifacts_removed = 0;   // groups deleted
  std::vector<std::string> removed_keys; // for the index records of the deleted groups
  std::uint64_t temporaries_removed = 0; // temporary files of ended processes (first run)
};

// The artifact key of a directory entry's name: "{key}.meta" gives key, any other name the part
// before its last underscore; none for a name without either (such entries are never touched).
std::optional<std::string> disk_group_key(std::string_view file_name);

DiskCollected evict_disk_artifacts(const kestrum_core::NormalizedPath& dir,
                                   artifacts::ArtifactMap& map, std::uint64_t budget, DiskRun run);

} // namespace kestrum_daemon::artifacts
