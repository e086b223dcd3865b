// What kestrum-launch does with one command line: it asks the daemon to run it and plays the
// reply back as if the tool had run here (stdout, stderr, exit code, and the warning a link reply
// carries), or, when the daemon cannot answer for it, has the build run the tool itself. A daemon
// that is not there is started first (daemon_start.hpp), and one that takes the line is watched
// while the reply is awaited (liveness.hpp). The cache must never fail or stall a build: a
// daemon that cannot be started, ends the connection before its reply, is stopped or deaf, is
// stopping, or answers with an error or a reply of another kind leaves the line to run here as
// the plain build would, after one line on stderr that says so. A line no request can
// carry (text that is not UTF-8, a frame too large) runs here without a word.
// Thread-safety: one call at a time (it reads the environment).
#pragma once

#include <sys/types.h>

#include <string>
#include <variant>
#include <vector>

#include "kestrum-launch/wire.hpp"

namespace kestrum_launch {

// The exit code of the launcher's own misuse (no command, an unknown option).
inline constexpr int kLaunchFailure = 125;

// The daemon's answer, to write out as the tool's.
struct Playback {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The line is the build's to run; `note` (empty, or one whole line) goes to stderr first.
struct RunHere {
  // Absent: no daemon answers, and none could be started. Cut: the daemon took the line and
  // ended the connection without a reply. Stalled: the daemon took the line and does not serve
  // (stopped, or deaf to a Ping); it may still be running the line's tool.
  enum class Why { Other, Absent, Cut, Stalled };
  std::string note;
  // Cut, Stalled: the daemon that took the line; it may have run it, in part or whole.
  pid_t cut_by = 0;
  Why why = Why::Other;
};

using Decision = std::variant<Playback, RunHere>;

// Sends `line` with `extra` put in front of its arguments (the colour options) to the daemon at
// `endpoint` and decides from what comes back. A line that fails naming some of `extra` in its
// messages (a tool too old for an option) is asked again without those: the added options never
// fail a line the plain build runs.
Decision ask_daemon(const wire::ToolLine& line, const std::vector<std::string>& extra,
                    const std::string& endpoint);

// The tool's exit code as this process's: 0 to 255 stay, anything else (-1 for a tool ended by
// a signal) becomes 255, never 125's meaning by accident of wrapping.
int process_exit_code(std::int32_t tool_exit_code);

} // namespace kestrum_launch
