// The blocking bodies of the artifact tasks that reach the index store: the start-up loading of
// every stored record into the artifact table (or, when the index holds none, the conversion of
// legacy ".meta" files), and one disk collection run with the removal of the deleted artifacts'
// records. Entries a request made meanwhile are newer than what is loaded: they stay.
// Thread-safety: block on file and database work (run them on the blocking pool); they touch
// the state only through its concurrent map, atomics and the store, which is safe beside
// requests and persist jobs.
#pragma once

#include <cstdint>
#include <string>

#include "kestrum-daemon/artifacts/artifact_state.hpp"
#include "kestrum-daemon/artifacts/disk_eviction.hpp"
#include "kestrum-daemon/artifacts/legacy_migration.hpp"

namespace kestrum_daemon::artifacts {

// Loads every record of the index into `artifacts_map` (payloads absent), inserting only keys
// not there yet and skipping records without payload hashes (an older daemon's: their files
// cannot be checked); with no record (or an index that cannot be read), migrates the legacy
// files instead. Returns the number of records loaded, or of legacy files migrated.
std::uint64_t load_artifact_index(ArtifactState& state);

// Converts the legacy files of the artifacts directory: each one whose payloads are all in place
// gets its record, and only then is its ".meta" deleted; every decoded artifact joins the table
// when its key is free. Logs "migrated legacy .meta files to vora index" with `count`, the files
// migrated in full, and returns that count.
std::uint64_t migrate_legacy_artifacts(ArtifactState& state);
// The store side of the migration for legacy files already decoded and written as payloads.
std::uint64_t keep_migrated(ArtifactState& state, std::vector<MigrationResult> results);

// One disk collection run over the artifacts directory, then the removal of the deleted groups'
// records in one write transaction (a failure reported once per process).
DiskCollected run_disk_gc(ArtifactState& state, std::uint64_t budget, DiskRun run);

// Removes the artifact `key` after one of its payload files was found holding other bytes than
// the record's hash names: its table entry (while it is still the artifact `identity` names, so
// that a newer artifact stored meanwhile stays), its payload files and its record. Logs one
// warning "cached artifact damaged on disk, removed" with the key.
void discard_damaged_artifact(ArtifactState& state, const std::string& key, const void* identity);

// Deletes the entries of the artifacts directory (subdirectories stay) and every record of the
// index, once no persist body is between its entry check and its record. The caller empties
// `artifacts_map` first. A failure to empty the index is not reported.
void clear_kept_artifacts(ArtifactState& state);

} // namespace kestrum_daemon::artifacts
