#include "launch.hpp"

#include <fmt/format.h>

#include "client.hpp"
#include "kestrum-protocol/diagnostic.hpp"

namespace kestrum_launch {

namespace {

Outcome failure(const std::string& reason) {
  return Outcome{kLaunchFailure, {}, fmt::format("kestrum-launch: {}\n", reason)};
}

} // namespace

int process_exit_code(int tool_exit_code) {
  if (tool_exit_code >= 0 && tool_exit_code <= 255) return tool_exit_code;
  return 255;
}

Outcome launch(const std::vector<std::string>& argv, const std::string& cwd,
               const std::vector<std::string>& env, unsigned pid, const std::string& endpoint) {
  using namespace kestrum_test_client;
  if (argv.empty()) return failure("no command given");
  ToolCall call{argv.front(), {argv.begin() + 1, argv.end()}, cwd, env, pid};
  const Request request = tool_request(call);
  const auto reply = try_exchange(endpoint, request);
  if (!reply) return failure(fmt::format("daemon at {}: {}", endpoint, reply.error()));
  const auto tool = tool_reply(*reply);
  if (!tool) {
    if (reply->is<Response::Error>()) return failure(error_text(*reply));
    return failure("unexpected reply " + kestrum_protocol::diagnostic(*reply));
  }
  return Outcome{process_exit_code(tool->exit_code), tool->stdout_text, tool->stderr_text};
}

} // namespace kestrum_launch
