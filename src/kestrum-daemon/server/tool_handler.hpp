// The seam between request dispatch and the compile and link pipeline: the three requests that
// run a tool go to a `ToolRequestHandler`. `UnsupportedToolHandler` answers each with an `Error`
// reply naming the request kind, for a server that runs without the pipeline (as in its tests).
// Thread-safety: a handler is shared by every connection task and called from any runtime
// thread at once.
#pragma once

// A standard header first: asio reads the library configuration it defines (whether aligned
// allocation exists) and would otherwise free coroutine frames unlike the other files.
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrum-protocol/request.hpp"
#include "kestrum-protocol/response.hpp"

namespace kestrum_daemon::server {

struct ServerState;
using kestrum_protocol::Request;
using kestrum_protocol::Response;

class ToolRequestHandler {
public:
  virtual ~ToolRequestHandler() = default;
  virtual asio::awaitable<Response> compile(ServerState& state, Request::Compile request) = 0;
  virtual asio::awaitable<Response> compile_ephemeral(ServerState& state,
                                                      Request::CompileEphemeral request) = 0;
  virtual asio::awaitable<Response> link_ephemeral(ServerState& state,
                                                   Request::LinkEphemeral request) = 0;
};

// "<Kind> requests are not supported by this daemon yet".
Response not_supported(std::string_view kind);

class UnsupportedToolHandler final : public ToolRequestHandler {
public:
  asio::awaitable<Response> compile(ServerState& state, Request::Compile request) override;
  asio::awaitable<Response> compile_ephemeral(ServerState& state,
                                              Request::CompileEphemeral request) override;
  asio::awaitable<Response> link_ephemeral(ServerState& state,
                                           Request::LinkEphemeral request) override;
};

} // namespace kestrum_daemon::server
