// The one store path of compiles and links after a miss: the new artifact enters the table and
// its persist job starts among the server's tasks.
// Thread-safety: may be called from any runtime thread at once.
#pragma once

#include <string>

#include "kestrum-daemon/artifacts/cached_artifact.hpp"
#include "kestrum-daemon/artifacts/persist_payloads.hpp"
#include "kestrum-daemon/server/server_state.hpp"

namespace kestrum_daemon::pipeline {

// After a miss, the one store path of compiles and links: puts `artifact` (payloads present) into
// the table under `key`, replacing an older entry, and starts its persist job among the server's
// tasks (payload bytes counted as pending until it ends; the job keeps the state alive). The job
// makes a removed cache folder again before it writes, for every kind of artifact alike; without
// an index every record fails and the first failure is logged. `key` is the 64 lower-case hex
// digits of the artifact or link key.
void store_new_artifact(server::ServerState& state, std::string key,
                        artifacts::CachedArtifact artifact, artifacts::PersistVariant variant);

} // namespace kestrum_daemon::pipeline
