// The uncached compile and the replies of every compile: the compiler run once exactly as the
// client asked (its arguments as received, response files unexpanded, in the request's working
// directory with the client's environment), its result handed back and nothing consulted,
// counted, tracked or stored. For command lines that cannot be cached and for cacheable ones
// that cannot be keyed.
// Thread-safety: any number of runs at once, from any runtime thread.
#pragma once

#include <asio/awaitable.hpp>

#include "kestrum-protocol/response.hpp"
#include "platform/io_error.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::pipeline {

using namespace toolchain;

struct SingleCompile;

// Whether a reply was served from the cache.
enum class Cached { No, Yes };

// The one reply of a compile that ran or was restored.
kestrum_protocol::Response compile_reply(int exit_code, platform::SharedBytes stdout_bytes,
                                         platform::SharedBytes stderr_bytes, Cached cached);

// `CompileResult` (cached false) with the compiler's exit code (-1 for a signal) and output and
// the session-log line "[DIRECT] exit_code={}"; `Error` "failed to run compiler: {}" when it
// cannot be started or waited for.
asio::awaitable<kestrum_protocol::Response> run_uncached(const SingleCompile& job);

// "failed to run compiler: {}".
kestrum_protocol::Response compiler_start_failure(const platform::IoError& error);

} // namespace kestrum_daemon::pipeline
