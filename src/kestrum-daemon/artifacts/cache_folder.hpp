// The cache folder under a running daemon: made with private modes, and made again when someone
// removes it (`rm -rf ~/.kestrum`) while the daemon runs. Without that the index the daemon
// writes would be a removed file, lost at the next start, and every payload written would fail.
// Thread-safety: any thread; the blocking calls belong on the blocking pool.
#pragma once

#include <filesystem>

#include "kestrum-daemon/artifacts/artifact_state.hpp"

namespace kestrum_daemon::artifacts {

// Makes `dir` and its missing parents with mode 0700: payloads are the outputs of the user's
// builds and stay the user's. Existing directories are left as they are; failures are ignored.
void create_private_dirs(const std::filesystem::path& dir);

// When the index path no longer names the index file held (the folder was removed): one warning,
// the artifacts of the removed folder forgotten (their payload files are gone), then the payload
// directory and an empty index made again, and `folder_renewals` counted. Whether that happened.
// Waits for running persist jobs and a running Clear, as a Clear does; a caller that finds the
// index path unchanged once another caller's renewal is under way finds the table emptied
// already, so no request that follows the removal is answered from the removed folder.
bool renew_removed_cache_folder(ArtifactState& state);

} // namespace kestrum_daemon::artifacts
