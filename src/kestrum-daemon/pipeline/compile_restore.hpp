// Serving a stored artifact to a compile request: its record and bytes taken from the artifact
// table (the bytes read from the payload files when they are not in memory), every output put
// back in place, and the depfile the line asks for written again from the stored dependency list
// with this request's targets. Shared by the two fast paths and the full check's hit.
// Thread-safety: any number of restores at once from any runtime thread; the file writes run on
// the calling thread (one link or write per output), the payload reads on the blocking pool.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-core/path.hpp"
#include "kestrum-daemon/toolchain/client_depfile.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

using namespace toolchain;

using kestrum_core::NormalizedPath;

struct RestoreRequest {
  std::string key; // the artifact key's hex text
  NormalizedPath output;
  NormalizedPath sibling_dir; // where outputs after the first go, by their stored names
  std::optional<ClientDepfile> depfile;
  // Directories whose headers a -MMD depfile leaves out.
  std::vector<NormalizedPath> system_dirs;
  NormalizedPath cwd;
  kestrum_protocol::Peer peer; // the client: the modes and links its own run would leave
};

struct Served {
  std::int32_t exit_code = 0;
  platform::SharedBytes stdout_bytes;
  platform::SharedBytes stderr_bytes;
  std::uint64_t total_size = 0;
  // Nanoseconds spent finding the artifact's record in the in-memory table (and stamping its
  // last access); the rest of the restore is loading payloads and writing outputs.
  std::uint64_t lookup_ns = 0;
};

// None when the artifact is absent, its bytes cannot be loaded, it lacks the dependency list the
// depfile needs, a stored name is not one path component, or a write fails (outputs written so
// far stay in place).
asio::awaitable<std::optional<Served>> restore_artifact(server::ServerState& state,
                                                        RestoreRequest request);
// The same on the calling thread (it blocks: the blocking pool's).
std::optional<Served> restore_artifact_now(server::ServerState& state,
                                           const RestoreRequest& request);

} // namespace kestrum_daemon::pipeline
