// The request arms of the tool requests: `Compile` and `CompileEphemeral` answered by the compile
// handler (the ephemeral one inside a session of its own), each reply followed by its line in
// the compile journal; `LinkEphemeral` by the link arm, which writes its own line. The compile
// arms first take the client's make jobserver out of the environment (its descriptors are the
// client's own); a link's environment reaches the link arm as the client sent it.
// Thread-safety: shared by every connection task and called from any runtime thread at once.
#pragma once

#include <memory>

#include "kestrum-daemon/server/tool_handler.hpp"

namespace kestrum_daemon::pipeline {

using server::Request;
using server::Response;
using server::ServerState;

class PipelineToolHandler final : public server::ToolRequestHandler {
public:
  asio::awaitable<Response> compile(ServerState& state, Request::Compile request) override;
  asio::awaitable<Response> compile_ephemeral(ServerState& state,
                                              Request::CompileEphemeral request) override;
  asio::awaitable<Response> link_ephemeral(ServerState& state,
                                           Request::LinkEphemeral request) override;
};

} // namespace kestrum_daemon::pipeline
