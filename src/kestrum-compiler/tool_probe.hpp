// Runs a tool once to ask it a question (its search directories) and captures what it prints.
// No shell is involved: the program and its arguments are passed as they are. Callable from any
// thread; blocks until the tool ends or the time limit passes.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/process.hpp"

namespace kestrum_compiler {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct ProbeOutput {
  int exit_code = 0;  // -1 when a signal ended the tool
  std::string output; // standard output and standard error, interleaved as written
};

// Runs `program` (looked up in PATH when it has no "/") with `args` in `cwd`; with `env` the tool
// gets exactly that environment. The tool runs in a process group of its own; one still running
// after `limit` is killed with its group and the probe fails with "timed out".
std::expected<ProbeOutput, platform::IoError>
run_probe(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
          const EnvList* env, std::chrono::milliseconds limit = platform::kProbeLimit);

// The file `program` names: itself when it holds a "/" (relative to `cwd`), else the first
// executable of that name along PATH (from `env`, or this process's); `program` when none is.
std::string find_program(const std::string& program, const std::string& cwd, const EnvList* env);

// The value of `name` in `env`, or in this process's environment when `env` is absent.
std::optional<std::string> env_value(const EnvList* env, std::string_view name);

} // namespace kestrum_compiler
