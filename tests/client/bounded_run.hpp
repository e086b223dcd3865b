// A child process with a bound: a build, the launcher or a tool, started in a process group of
// its own with both output streams captured; past the bound the whole group is killed, so no step
// of a test can hang. Any thread may run any number of these at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrum_test_client {

struct BoundedRun {
  std::vector<std::string> argv; // argv[0] is looked up in the PATH of `env`
  std::vector<std::string> env;  // NAME=value, exactly what the child gets
  std::string cwd;
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
};

struct RunResult {
  int status = -1; // the exit code, or 128 + the signal that ended the child
  std::string out;
  std::string err;
  bool timed_out = false; // the bound was reached and the group killed
};

// Pointers into `v` with a terminating null, as execve takes its argument and environment lists.
std::vector<char*> c_strings(std::vector<std::string>& v);

// Runs to the end or the bound. A program that cannot be started ends with status 127 and the
// reason on `err`.
RunResult run_bounded(const BoundedRun& run);

} // namespace kestrum_test_client
