// The file side of a persist job: every payload of a new artifact written as a payload file
// (temporary file, mode, sync, rename), with a payload write failure reported as its kind of
// job asks (a warning for compile jobs, nothing for links). The job inserts the index record
// only when this returns true, so that no record ever names a payload that is not whole.
// Thread-safety: blocks on file writes; run it on the blocking pool. Jobs of different keys
// touch different files; two jobs of one key each rename a whole file of their own.
#pragma once

#include <string>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-daemon/artifacts/cached_artifact.hpp"

namespace kestrum_daemon::artifacts {

// Who spawned the job, which decides how a write failure is reported.
enum class PersistVariant { Compile, MultiCompile, Link };

// Writes payload i of `key` from `payloads[i]` with mode `index.output_modes[i]` when known. Goes
// on after a failure with the next payload; returns whether every payload is in place. `key`
// must be a handler key (64 lower-case hex digits), else nothing is written. Each file written
// is sealed in `seals`, when given, with the identity it has once in place.
bool write_artifact_payloads(const NormalizedPath& dir, const std::string& key,
                             const ArtifactIndex& index, const std::vector<SharedBytes>& payloads,
                             PersistVariant variant, PayloadSeals* seals = nullptr);

} // namespace kestrum_daemon::artifacts
