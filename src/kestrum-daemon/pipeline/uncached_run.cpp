#include "kestrum-daemon/pipeline/uncached_run.hpp"

#include <fmt/format.h>

#include "kestrum-daemon/pipeline/compile_hash.hpp"
#include "kestrum-daemon/pipeline/request_fingerprint.hpp"
#include "kestrum-daemon/pipeline/restore.hpp"
#include "kestrum-daemon/pipeline/session_log.hpp"
#include "kestrum-daemon/server/server_state.hpp"

namespace kestrum_daemon::pipeline {

using kestrum_protocol::Response;

Response compiler_start_failure(const platform::IoError& error) {
  return Response{Response::Error{fmt::format("failed to run compiler: {}", error.message())}};
}

// The references stay valid: they name the request, which outlives its handler.
asio::awaitable<Response>
run_direct_compile(server::ServerState& state, const kestrum_core::NormalizedPath& compiler,
                   const std::vector<std::string>& args, const kestrum_core::NormalizedPath& cwd,
                   kestrum_depgraph::SessionId session, const ClientEnv& env) {
  platform::ProcessSpec spec = tool_spec(compiler.path(), args, cwd.path(), env);
  auto run = co_await run_tool(std::move(spec), ToolKind::Compiler);
  if (!run) co_return compiler_start_failure(run.error());
  write_session_log(state.sessions, session, fmt::format("[DIRECT] exit_code={}", run->exit_code));
  Response::CompileResult reply;
  reply.exit_code = run->exit_code;
  reply.stdout_bytes = platform::SharedBytes::copy_of(run->stdout_bytes);
  reply.stderr_bytes = platform::SharedBytes::copy_of(run->stderr_bytes);
  reply.cached = false;
  co_return Response{std::move(reply)};
}

} // namespace kestrum_daemon::pipeline
