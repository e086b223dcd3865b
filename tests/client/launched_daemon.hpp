// The daemons kestrum-launch starts in a test's home: the environment that lets it start the
// built daemon (its folder on PATH), what their log in the cache folder says, and their end with
// the test, however it ended: every daemon process of the home is found through /proc (its
// HOME), asked to shut down, and killed past a bound. Owned by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.hpp"

namespace kestrum_test_client {

class LaunchedDaemons {
public:
  explicit LaunchedDaemons(const TempHome& home) : home_(home) {}
  ~LaunchedDaemons() { stop_all(); }
  LaunchedDaemons(const LaunchedDaemons&) = delete;
  LaunchedDaemons& operator=(const LaunchedDaemons&) = delete;

  // The home's environment with the built daemon's folder first on PATH, and a start wait long
  // enough that no verdict rests on a loaded machine's speed.
  std::vector<std::string> environment() const;
  fs::path log_file() const { return home_.cache() / "logs" / "daemon.log"; }
  std::string log_text() const;
  // How many daemons began to start ("kestrum-daemon starting" in the log).
  std::size_t starts() const;
  // The daemon processes of this home now running.
  std::vector<pid_t> running() const;
  // Whether a daemon answers a Ping at the home's endpoint within `limit`.
  bool wait_answering(std::chrono::milliseconds limit = 120s) const;
  // Ends every daemon of this home (SIGTERM, SIGKILL past a bound) and waits for each.
  void stop_all();

private:
  const TempHome& home_;
};

} // namespace kestrum_test_client
