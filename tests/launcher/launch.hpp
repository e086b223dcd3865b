// `kestrum-launch TOOL ARGS...`: hands one compile, link or archive command line to the daemon
// and plays its reply back as if the tool had run here (stdout, stderr, exit code). It never runs
// the tool itself: when the daemon cannot be reached or answers with an error, the build must
// fail rather than pass without the cache. One call per process.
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

// The tool's exit code as this process's: 0 to 255 stay, anything else (a tool ended by a
// signal) becomes 255, never 125's meaning by accident of wrapping.
int process_exit_code(int tool_exit_code);

} // namespace kestrum_launch
