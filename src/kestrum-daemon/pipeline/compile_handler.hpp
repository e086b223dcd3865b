// The compile request: a compiler command line answered by replaying stored outputs or by one
// real compiler run whose outputs are stored for next time. The stages run in the order
// compile_request.hpp lists; command lines that cannot be cached run uncached, those naming
// several sources go to the multi-source compile.
// Thread-safety: any number of requests at once, each on its own connection task.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "kestrum-daemon/pipeline/compile_request.hpp"

namespace kestrum_daemon::pipeline {

using namespace toolchain;

// Always `CompileResult` or `Error`.
asio::awaitable<Response> handle_compile(server::ServerState& state, CompileRequest request);

} // namespace kestrum_daemon::pipeline
