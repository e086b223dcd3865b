// One client connection from its first byte to its end, and the arms of every request kind.
// `handle_connection` reads one request at a time, stamps the activity clock, dispatches it and
// sends exactly one reply before it reads the next; `Shutdown` ends it after its reply. While a
// request runs the socket is watched: a client that hangs up cancels its request (the tools it
// runs are killed) and ends the connection without a reply.
// Thread-safety: one task per connection; any number run at once over the shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-ipc/transport.hpp"
#include "kestrum-protocol/request.hpp"
#include "kestrum-protocol/response.hpp"

namespace kestrum_daemon::server {

using kestrum_protocol::Request;
using kestrum_protocol::Response;

// Success when the client closed cleanly or after a `Shutdown` reply; otherwise the error that
// ended the connection (no reply is sent for a bad frame).
asio::awaitable<std::expected<void, kestrum_ipc::IpcError>>
handle_connection(kestrum_ipc::IpcConnection connection, std::shared_ptr<ServerState> state);

// The reply to any request but `Shutdown` (which the loop answers itself).
asio::awaitable<Response> dispatch_request(ServerState& state, Request request);

// Counts and creates the session and waits until its working directory is watched: the start of
// a `SessionStart` request's session and of the session of its own a `CompileEphemeral` runs in.
asio::awaitable<Response::SessionStarted> start_session(ServerState& state,
                                                        Request::SessionStart request);

// Empties the in-memory caches, the counters, the payload files and the graph snapshot.
asio::awaitable<Response> handle_clear(ServerState& state);

// Every artifact of the table with an output of a Rust crate, in the table's order.
Response list_rust_artifacts(ServerState& state);

// The status figures.
asio::awaitable<kestrum_protocol::DaemonStatus> status_figures(ServerState& state);

} // namespace kestrum_daemon::server
