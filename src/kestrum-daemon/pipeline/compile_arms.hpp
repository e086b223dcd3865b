// The request arms of the tool requests: `Compile` and `CompileEphemeral` answered by the compile
// handler (the ephemeral one inside a session of its own), each reply followed by its line in
// the compile journal. Link requests are answered by `link_handler` when one is given.
// Thread-safety: shared by every connection task and called from any runtime thread at once.
#pragma once

#include <memory>

#include "kestrum-daemon/tool_handler.hpp"

namespace kestrum_daemon::pipeline {

using server::Request;
using server::Response;
using server::ServerState;

class PipelineToolHandler final : public server::ToolRequestHandler {
public:
  explicit PipelineToolHandler(std::shared_ptr<server::ToolRequestHandler> link_handler = nullptr)
      : link_handler_(std::move(link_handler)) {}
  asio::awaitable<Response> compile(ServerState& state, Request::Compile request) override;
  asio::awaitable<Response> compile_ephemeral(ServerState& state,
                                              Request::CompileEphemeral request) override;
  asio::awaitable<Response> link_ephemeral(ServerState& state,
                                           Request::LinkEphemeral request) override;

private:
  std::shared_ptr<server::ToolRequestHandler> link_handler_;
};

// The journal's outcome and exit code of a compile or link reply: "hit", "miss", "link_hit",
// "link_miss" or "error" (exit code -1 for an `Error` reply).
std::pair<std::string, std::int32_t> journal_outcome(const Response& reply);

} // namespace kestrum_daemon::pipeline
