// Finding and starting the tool a line names as a shell would: a name without "/" along PATH, the
// first executable regular file of that name winning; the shell's messages and exit codes when it
// cannot be run ("kestrum-launch: NAME: command not found", 127). Reads the environment and the
// file system; callable from the launcher's one thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace kestrum_launch {

struct ToolProblem {
  int exit_code = 127; // 127 not found, 126 found but not runnable
  std::string message; // the whole line for stderr, "\n" included
};

// The file `name` starts from the working directory with this process's PATH (the system's
// default search path when PATH is unset), or why it cannot be started.
std::expected<std::string, ToolProblem> find_tool(const std::string& name);

// The same search for a bare `name`, passing over every file that is `self` (a real path) under
// another name: what a launcher started through a link named after the tool runs.
std::expected<std::string, ToolProblem> find_tool_other_than(const std::string& name,
                                                             const std::string& self);

// Replaces this process with the tool `argv` (argv[0] looked up as above), keeping the
// environment, working directory and standard streams, so that its output and exit code are the
// build's. Returns only when the tool cannot be started, with what a shell would report.
ToolProblem become_tool(const std::vector<std::string>& argv);

} // namespace kestrum_launch
