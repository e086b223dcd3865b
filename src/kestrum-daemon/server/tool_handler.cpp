/*
 * Answers the three tool requests with an error reply and runs no tool. Each override ignores the
 * state and the request's content and hands only the request type's `kName` to `not_supported`,
 * which builds the message around it.
 */
#include "kestrum-daemon/server/tool_handler.hpp"

#include <fmt/format.h>

namespace kestrum_daemon::server {

Response not_supported(std::string_view kind) {
  return Response{
      Response::Error{fmt::format("{} requests are not supported by this daemon yet", kind)}};
}

asio::awaitable<Response> UnsupportedToolHandler::compile(ServerState&, Request::Compile) {
  co_return not_supported(Request::Compile::kName);
}

asio::awaitable<Response> UnsupportedToolHandler::compile_ephemeral(ServerState&,
                                                                    Request::CompileEphemeral) {
  co_return not_supported(Request::CompileEphemeral::kName);
}

asio::awaitable<Response> UnsupportedToolHandler::link_ephemeral(ServerState&,
                                                                 Request::LinkEphemeral) {
  co_return not_supported(Request::LinkEphemeral::kName);
}

} // namespace kestrum_daemon::server
