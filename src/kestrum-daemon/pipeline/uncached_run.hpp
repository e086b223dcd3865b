// The uncached compile: the compiler run once exactly as the client asked (its arguments as
// received, response files unexpanded, in the request's working directory with the client's
// environment), its result handed back and nothing consulted, counted, tracked or stored. For
// command lines that cannot be cached and for cacheable ones that cannot be keyed.
// Thread-safety: any number of runs at once, from any runtime thread.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-core/path.hpp"
#include "kestrum-daemon/pipeline/tool_process.hpp"
#include "kestrum-depgraph/session.hpp"
#include "kestrum-protocol/response.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

// `CompileResult` (cached false) with the compiler's exit code (-1 for a signal) and output and
// the session-log line "[DIRECT] exit_code={}"; `Error` "failed to run compiler: {}" when it
// cannot be started or waited for.
asio::awaitable<kestrum_protocol::Response>
run_direct_compile(server::ServerState& state, const kestrum_core::NormalizedPath& compiler,
                   const std::vector<std::string>& args, const kestrum_core::NormalizedPath& cwd,
                   kestrum_depgraph::SessionId session, const ClientEnv& env);

// "failed to run compiler: {}".
kestrum_protocol::Response compiler_start_failure(const platform::IoError& error);

} // namespace kestrum_daemon::pipeline
