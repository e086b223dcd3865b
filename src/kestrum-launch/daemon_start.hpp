// Bringing the daemon up when a line finds none at its endpoint, so that the cache is there when
// the build needs it without a terminal kept for it. The program started is the kestrum-daemon
// beside this launcher's own file, else the first along PATH: nothing else the build's
// environment holds chooses it. It runs as this user, detached from the build (a session of its
// own, no terminal, no descriptor of the build's but its log), its output appended to
// "logs/daemon.log" in the cache folder. Many launchers that find no daemon at once start one:
// they take turns on "launch/start.lock" in the cache folder, and the one whose turn it is starts
// a daemon only when none answers, none holds the endpoint's serving lock and the one started
// last is not still coming up. Blocking calls on the launcher's one thread; they read the
// environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kestrum_launch {

// The variable that, set to a non-empty value, keeps the launcher from starting a daemon.
inline constexpr const char* kNoStartVariable = "KESTRUM_NO_DAEMON_START";

// How long a launcher waits for a daemon to come up: KESTRUM_LAUNCH_START_MS when it is a number
// of milliseconds (held between 100 and 600000), else 10 seconds.
std::chrono::milliseconds start_limit();

// The cache folder by the daemon's rule ("$HOME/.kestrum"); none without an absolute HOME.
std::optional<std::string> cache_folder();

// Makes sure a daemon answers at `endpoint`, starting one when none does. None when one answers;
// otherwise why: starting is off, none could be started, the one started did not come up within
// `start_limit()`, or the daemon that holds the endpoint is stopping.
struct StartFailure {
  enum class Kind { Off, CannotStart, NotUp, Stopping };
  Kind kind;
  std::string reason;
};
std::optional<StartFailure> bring_up_daemon(const std::string& endpoint);

} // namespace kestrum_launch
