/*
 * Builds a process spec from the client's request, awaits one run of the compiler and turns the
 * outcome into a reply. A run that gives no result becomes an error reply and leaves no
 * session-log line.
 */
#include "kestrum-daemon/pipeline/uncached_run.hpp"

#include <fmt/format.h>

#include "kestrum-daemon/pipeline/compile_reply.hpp"
#include "kestrum-daemon/pipeline/compile_request.hpp"
#include "kestrum-daemon/server/server_state.hpp"
#include "kestrum-daemon/toolchain/session_log.hpp"
#include "kestrum-daemon/toolchain/tool_process.hpp"

namespace kestrum_daemon::pipeline {

using kestrum_protocol::Response;

// The references stay valid: they name the request, which outlives its handler.
asio::awaitable<Response> run_uncached(const SingleCompile& compile) {
  const CompileRequest& request = compile.request;
  platform::ProcessSpec spec =
      for_peer(named_tool_spec(request.compiler.path(), compile.built.found_compiler, request.args,
                               request.cwd.path(), request.env),
               request.peer);
  auto run = co_await run_tool(std::move(spec), ToolKind::Compiler);
  if (!run) co_return compiler_start_failure(run.error());
  // Reached for any exit code: a failed compile is a normal result here, not an error reply.
  compile.log(fmt::format("[DIRECT] exit_code={}", run->exit_code));
  // The output is copied because `run` ends with this coroutine while the reply lives on.
  co_return compile_reply(run->exit_code, platform::SharedBytes::copy_of(run->stdout_bytes),
                          platform::SharedBytes::copy_of(run->stderr_bytes), Cached::No);
}

} // namespace kestrum_daemon::pipeline
