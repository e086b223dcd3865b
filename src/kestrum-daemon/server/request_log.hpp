// The text of a request in the "received request" debug line. It shows the request's shape, not
// its payload: environment variables by name only (variables no marker catches hold credentials
// too) and byte buffers by length (a Store frame carries tens of MiB). Pure; any thread.
#pragma once

#include <string>

#include "kestrum-protocol/request.hpp"

namespace kestrum_daemon::server {

// `Compile { session_id: "..", args: ["-c", "a.c"], cwd: "/src", compiler: "/usr/bin/cc",
// env: Some(["PATH", "HOME"]) }`, `Store { cache_key: "..", artifact: ArtifactData { outputs:
// [ArtifactOutput { name: "a.o", data: <1024 bytes> }], .. } }`, `Ping`.
std::string request_log_text(const kestrum_protocol::Request& request);

} // namespace kestrum_daemon::server
