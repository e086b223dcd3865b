// Child processes with captured output: compilers, linkers, archivers and hooks run through here.
// The program is started with posix_spawn from an argument vector (never through a shell), in a
// process group of its own (see child_groups.hpp: it ends with the daemon, and with a blocking
// job its awaiter gave up on), with standard input from /dev/null, both output streams drained
// concurrently, default signal dispositions and an empty signal mask. Every descriptor made here is
// close-on-exec. Thread-safe: any number of runs may go on at once from any threads. `run_process`
// blocks its caller until the child ends; `async_run_process` waits on a pidfd and the pipes
// through asio, so it never blocks a runtime thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/io_error.hpp"

namespace platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ProcessSpec {
  // A name without "/" is looked up in the PATH of the environment the child gets.
  std::string program;
  // The arguments after argv[0]; argv[0] is `program` as given unless `argv0` names it.
  std::vector<std::string> args;
  // The child's working directory; absent: the caller's.
  std::optional<std::string> cwd;
  // Absent: the child inherits this process's environment. Present (even empty): the child gets
  // exactly these variables; a name given twice ends with its last value.
  std::optional<EnvPairs> env;
  // The name the child sees as argv[0] when it differs from `program`: a tool run from the path
  // it was resolved to still prints the name its client wrote (messages start with argv[0]).
  // No default member initialisers in this record: GCC 12 leaves such members of a by-value
  // coroutine parameter unset in the frame when the record was returned from a function, and the
  // frame's end then destroys garbage (members are value-initialised without them anyway).
  std::optional<std::string> argv0;
  // Files the run writes (a relative one from `cwd`). A run cut before its end (killed because
  // its waiter gave up, past its time limit, or when its process group could not be waited for)
  // leaves none of them half-written: once its group has ended, each one the run made or changed
  // (its identity, size or times differ from before the start) is removed. A file the run did
  // not touch stays.
  std::vector<std::string> outputs;
  // The file mode creation mask the child starts with; absent: this process's. A tool run for a
  // client creates its files as the client's own run of it would.
  std::optional<mode_t> umask;
};

struct ProcessOutput {
  // The exit status, or -1 when a signal ended the child.
  int exit_code = 0;
  // The signal that ended the child, if one did.
  std::optional<int> signal;
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool killed_by_signal() const { return signal.has_value(); }
};

// Fails when the child cannot be started (program not found, bad working directory, an argument
// or variable holding a NUL byte) or cannot be waited for.
std::expected<ProcessOutput, IoError> run_process(const ProcessSpec& spec);

// How long the output pipes are still read once the child has exited: a background process the
// child started (a compiler server, a daemonised helper) may hold them open long after.
struct ExitGrace {
  std::chrono::milliseconds after_exit{1000};
};

// `run_process`, but it returns at most `grace.after_exit` after the child exited, with what was
// read from both pipes by then (a grandchild holding them is left running).
std::expected<ProcessOutput, IoError> run_process(const ProcessSpec& spec, ExitGrace grace);

// The one time limit of every probe: a question put to a tool (its search directories, its
// version, its assembler). A tool that has not answered by then is not waited for any longer.
inline constexpr std::chrono::seconds kProbeLimit{30};

struct TimeLimit {
  std::chrono::milliseconds limit{kProbeLimit};
};

// `run_process`, but a child still running after `limit.limit` is killed with its process group
// and the run fails with `timed_out_error()`.
std::expected<ProcessOutput, IoError> run_process(const ProcessSpec& spec, TimeLimit limit);

// "timed out": the error of a run past its time limit.
IoError timed_out_error();
bool is_timed_out(const IoError& e);
// The error of a blocking run whose job was given up on (see child_groups.hpp): the child was
// killed, and its output answers nothing.
IoError abandoned_error();
// A timed-out or given-up run: a probe that got no answer, which is not to be remembered.
bool is_unanswered(const IoError& e);

// The same, suspended on the calling coroutine's executor while the child runs. Abandoning the
// coroutine before the child ended kills and reaps the child. The two pipes are drained by child
// coroutines on that executor, so on a runtime of several threads it must be a strand.
asio::awaitable<std::expected<ProcessOutput, IoError>> async_run_process(ProcessSpec spec);

// Where a program name resolves for a child with the given environment and working directory:
// a name holding "/" is returned as it is; otherwise the first PATH entry holding an executable
// regular file of that name wins (an empty entry is the working directory, relative entries are
// taken from it). The system's default search path applies when the environment has no PATH.
// With `passed`, every place looked at before the one found (all of them when none is) is added
// to it with what its stat saw, so a caller recording them need not look again.
struct PassedPlace {
  std::string path;                // as looked at: the entry joined to the working directory
  std::optional<struct stat> seen; // none: nothing there
};
std::expected<std::string, IoError> resolve_program(const std::string& program,
                                                    const std::optional<EnvPairs>& env,
                                                    const std::optional<std::string>& cwd,
                                                    std::vector<PassedPlace>* passed = nullptr);

} // namespace platform
