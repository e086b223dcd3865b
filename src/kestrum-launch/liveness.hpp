// Whether the daemon that holds a line still serves it: a build must never wait on a daemon the
// kernel reports stopped (SIGSTOP, Ctrl-Z in its terminal) or one that takes requests and answers
// none. And, before the launcher runs such a line itself, the end of the tools the stopped daemon
// had started: one still running would write the line's outputs while the launcher's run does.
// Reads /proc and the environment; callable from the launcher's one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "kestrum-launch/daemon_socket.hpp"

namespace kestrum_launch {

// How long a Ping on a second connection may take before the daemon counts as not serving.
inline constexpr std::chrono::milliseconds kPingLimit{5000};

// The interval between two checks while a reply is awaited: KESTRUM_LAUNCH_CHECK_MS when it is a
// number of milliseconds (held between 10 and 60000), else 3 seconds.
std::chrono::milliseconds check_interval();

// Whether process `pid` exists and has not ended (an ended one not yet reaped has).
bool is_running(pid_t pid);

// Whether the kernel reports process `pid` stopped (by a signal or a tracer).
bool is_stopped(pid_t pid);

// Why the daemon `peer` at `endpoint` does not serve ("is stopped", "does not answer ..."); none
// while it does.
std::optional<std::string> not_serving(pid_t peer, const std::string& endpoint);

// The watch of a round trip: `not_serving` every `check_interval()`; a stopped peer is told at
// once, the Ping is tried only once an interval has passed without a reply.
Watch daemon_watch(const std::string& endpoint);

// Waits until no process of the groups the daemon `daemon` started (its tools, each the leader
// of a group) runs any more, for `limit` at most. Ended tools the stopped daemon has not reaped
// yet count as ended.
void wait_tools_ended(pid_t daemon, std::chrono::milliseconds limit);

} // namespace kestrum_launch
