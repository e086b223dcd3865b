/*
 * Turns a tool's command line into one daemon request and the daemon's reply into an Outcome: an
 * exit code and two texts for the caller to print. launch does the exchange without checking that
 * the strings are UTF-8, which request_can_carry answers separately; become_tool execs the tool in
 * place of this process. Failures also come back as an Outcome, with one line in err.
 */
#include "launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client.hpp"
#include "kestrum-protocol/diagnostic.hpp"
#include "platform/utf8.hpp"

namespace kestrum_launch {

namespace {

Outcome failure(const std::string& reason) {
  return Outcome{kLaunchFailure, {}, fmt::format("kestrum-launch: {}\n", reason)};
}

} // namespace

bool request_can_carry(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& env) {
  const auto text = [](const std::string& s) { return platform::is_valid_utf8(s); };
  return text(cwd) && std::ranges::all_of(argv, text) && std::ranges::all_of(env, text);
}

Outcome become_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return failure("no command given");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execvp finds the end of the arguments by this null; the pointers borrow from argv's strings.
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  // Saved at once, since the formatting below may change errno.
  const int error = errno;
  return Outcome{
      error == ENOENT ? 127 : 126,
      {},
      fmt::format("kestrum-launch: cannot run {}: {}\n", argv.front(), std::strerror(error))};
}

int process_exit_code(int tool_exit_code) {
  // Passed on as it is, 256 would reach the parent as 0, a success.
  if (tool_exit_code >= 0 && tool_exit_code <= 255) return tool_exit_code;
  return 255;
}

Outcome launch(const std::vector<std::string>& argv, const std::string& cwd,
               const std::vector<std::string>& env, unsigned pid, const std::string& endpoint) {
  using namespace kestrum_test_client;
  // Below, begin() + 1 needs at least one element.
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
