// `kestrum-launch TOOL ARGS...`: hands one compile, link or archive command line to the daemon
// and plays its reply back as if the tool had run here (stdout, stderr, exit code). When the
// daemon cannot be reached or answers with an error, the build must fail rather than pass without
// the cache. The one line it runs itself is one no request can carry: the wire holds UTF-8 text
// only, so a tool, argument, working directory or variable that is not valid UTF-8 makes the
// launcher become the tool (same arguments, environment and directory), as a plain build would
// run it. One call per process.
#pragma once

#include <string>
#include <vector>

namespace kestrum_launch {

// The exit code for every failure of the launcher itself (no command, transport, Error reply).
inline constexpr int kLaunchFailure = 125;

struct Outcome {
  int exit_code = kLaunchFailure;
  std::string out;
  std::string err;
};

// The command line `argv` (tool first) sent to the daemon at `endpoint` from `cwd` with the
// environment `env` (NAME=value entries) and the caller's `pid`.
Outcome launch(const std::vector<std::string>& argv, const std::string& cwd,
               const std::vector<std::string>& env, unsigned pid, const std::string& endpoint);

// Whether a request can carry the command line `argv` run from `cwd` with `env`: every one of
// them valid UTF-8.
bool request_can_carry(const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& env);

// Replaces this process with the tool `argv` (looked up along this process's PATH), keeping its
// environment, working directory and standard streams, so that the tool's output and exit code
// are the caller's. Returns only when the tool cannot be started: 127 when it was not found, 126
// otherwise (as a shell reports it), with the reason on `err`.
Outcome become_tool(const std::vector<std::string>& argv);

// The tool's exit code as this process's: 0 to 255 stay, anything else (a tool ended by a
// signal) becomes 255, never 125's meaning by accident of wrapping.
int process_exit_code(int tool_exit_code);

} // namespace kestrum_launch
