/*
 * Turns finished compile outcomes into protocol responses without touching shared state: a result
 * with exit code and output, or a text-only error.
 */
#include "kestrum-daemon/pipeline/compile_reply.hpp"

#include <fmt/format.h>

namespace kestrum_daemon::pipeline {

using kestrum_protocol::Response;

// A nonzero exit code still yields a `CompileResult`; the output buffers are moved into it.
Response compile_reply(int exit_code, platform::SharedBytes stdout_bytes,
                       platform::SharedBytes stderr_bytes, Cached cached) {
  Response::CompileResult reply;
  reply.exit_code = exit_code;
  reply.stdout_bytes = std::move(stdout_bytes);
  reply.stderr_bytes = std::move(stderr_bytes);
  reply.cached = cached == Cached::Yes;
  return Response{std::move(reply)};
}

Response compiler_start_failure(const platform::IoError& error) {
  return Response{Response::Error{fmt::format("failed to run compiler: {}", error.message())}};
}

} // namespace kestrum_daemon::pipeline
