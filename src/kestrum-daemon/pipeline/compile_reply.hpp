// The replies of every compile: the one a run or a restore hands back, and the error of a
// compiler that could not be started.
// Thread-safety: pure functions.
#pragma once

#include "kestrum-protocol/response.hpp"
#include "platform/io_error.hpp"
#include "platform/shared_bytes.hpp"

namespace kestrum_daemon::pipeline {

// Whether a reply was served from the cache.
enum class Cached { No, Yes };

// The one reply of a compile that ran or was restored.
kestrum_protocol::Response compile_reply(int exit_code, platform::SharedBytes stdout_bytes,
                                         platform::SharedBytes stderr_bytes, Cached cached);

// "failed to run compiler: {}".
kestrum_protocol::Response compiler_start_failure(const platform::IoError& error);

} // namespace kestrum_daemon::pipeline
