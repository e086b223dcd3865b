// The `LinkEphemeral` request: one linker or archiver line, answered from the artifact table
// when an identical earlier link is known (outputs restored to where this line writes them) or
// by running the tool, its deploy hook and collecting what it wrote (the output, the secondary
// outputs, new shared libraries beside the output) as a new artifact.
// Thread-safety: any number of requests run at once, each in its connection task; file work goes
// to the blocking pool and tools run without holding a runtime thread.
#pragma once

// A standard header first: asio reads the library configuration it defines (whether aligned
// allocation exists) and would otherwise free coroutine frames unlike the other files.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "kestrum-protocol/request.hpp"
#include "kestrum-protocol/response.hpp"

namespace kestrum_daemon::server {
struct ServerState;
}

namespace kestrum_daemon::pipeline {

// Always one reply: `LinkResult`, or `Error` when the tool cannot be started or the working
// directory is not absolute.
asio::awaitable<kestrum_protocol::Response>
handle_link_ephemeral(server::ServerState& state, kestrum_protocol::Request::LinkEphemeral request);

} // namespace kestrum_daemon::pipeline
