// The processes of a link request: finding the tool the client means, running it, and the
// post-link deploy hook the client's environment may name. Every run goes through
// `async_run_process`, so a long link or hook suspends its request without holding a runtime
// thread. No shell is involved anywhere: the hook's first word is the program, run directly.
// Thread-safety: free functions without shared state; call them from any coroutine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrum-protocol/request.hpp"
#include "kestrum-protocol/response.hpp"
#include "platform/process.hpp"

namespace kestrum_daemon::toolchain {

using kestrum_protocol::Response;
using ClientEnv = std::optional<platform::EnvPairs>;

// The variable of the client's environment that names the deploy hook.
inline constexpr std::string_view kDeployVariable = "KESTRUM_LINK_DEPLOY_CMD";

// The file the client's tool name stands for, as its build would run it: a path holding "/" is
// joined to `cwd` when relative; a bare name is looked up along the client's PATH (relative
// entries against `cwd`), or the daemon's PATH when the client sent no environment. A name found
// nowhere stays as sent.
std::string resolve_tool(const std::string& tool, const std::string& cwd, const ClientEnv& env);

// Runs the tool with the arguments unchanged in `cwd`, with exactly the client's environment
// when it sent one, and `name` (the tool as the client wrote it) as its argv[0]: `tool` is the
// file that name resolved to, but its messages must read as a plain run's. `LinkResult` with the
// exit status (1 when a signal ended the tool) and the captured output, or `Error`
// "failed to run {tool}: {reason}" when it could not be started. The tool starts under the
// umask of `peer`, the client, when known.
asio::awaitable<Response> run_link_tool(std::string tool, std::vector<std::string> args,
                                        std::string cwd, ClientEnv env,
                                        std::optional<std::string> name = std::nullopt,
                                        kestrum_protocol::Peer peer = {});

// The value of the first `KESTRUM_LINK_DEPLOY_CMD` pair of the client's environment; never the
// daemon's own.
std::optional<std::string> client_deploy_cmd(const ClientEnv& env);

// The words of a hook command: split at runs of Unicode white space, no quoting.
std::vector<std::string> deploy_words(std::string_view command);

// Runs the hook: the first word as the program, the other words and then `output` (absolute)
// as its arguments, in the output's directory, with the client's environment. Its outcome is
// only logged.
asio::awaitable<void> run_post_link_deploy_hook(std::string command, std::string output,
                                                ClientEnv env);

} // namespace kestrum_daemon::toolchain
