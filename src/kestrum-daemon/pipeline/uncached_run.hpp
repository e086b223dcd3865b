// The uncached compile: the compiler run once exactly as the client asked (its arguments as
// received, response files unexpanded, in the request's working directory with the client's
// environment), its result handed back and nothing consulted, counted, tracked or stored. For
// command lines that cannot be cached and for cacheable ones that cannot be keyed.
// Thread-safety: any number of runs at once, from any runtime thread.
#pragma once

#include <asio/awaitable.hpp>

#include "kestrum-protocol/response.hpp"

namespace kestrum_daemon::pipeline {

struct SingleCompile;

// `CompileResult` (cached false) with the compiler's exit code (-1 for a signal) and output and
// the session-log line "[DIRECT] exit_code={}"; `Error` "failed to run compiler: {}" when it
// cannot be started or waited for.
asio::awaitable<kestrum_protocol::Response> run_uncached(const SingleCompile& compile);

} // namespace kestrum_daemon::pipeline
