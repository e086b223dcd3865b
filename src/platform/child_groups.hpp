// The process groups of the children this process runs, and who may end them. Every child starts
// in a process group of its own (the tools it starts in turn join it), so one signal ends the
// whole run.
// - The keeper: a small process forked once that holds the list of live groups, told of each one
//   over a socket. When this process ends in any way (a SIGKILL included) the socket reaches its
//   end and the keeper kills every group still listed, so no tool outlives its daemon. It needs
//   no parent-death signal, which would fire when the spawning thread (a pool thread that
//   retires) ends rather than the process.
// - Abandonment: a blocking job whose awaiter gives up (its client went away, the daemon stops)
//   has the groups it started killed at once, and any group it starts later killed as it starts.
// Thread-safety: every function may be called from any thread. `AbandonScope` marks the calling
// thread for the scope's life.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// Forks the keeper if it does not run yet. Called early by the daemon, before its listener and
// index are open; otherwise the first child starts it.
void start_child_keeper();

// A group `pgid` (the pid of its leader) has started / its leader has been reaped.
void child_group_started(pid_t pgid);
void child_group_ended(pid_t pgid);

// Kills every group still running (at the end of an orderly stop, past its grace period).
void kill_all_child_groups();

class Abandonment {
public:
  // Kills the groups started under this object; groups entered later are killed on entry.
  void abandon();
  bool abandoned() const;
  // Records a group started by the job; false (and the group killed) once abandoned.
  bool enter(pid_t pgid);
  void leave(pid_t pgid);

private:
  mutable std::mutex mu_;
  std::vector<pid_t> groups_;
  bool abandoned_ = false;
};

// The abandonment of the blocking job running on this thread, if any.
Abandonment* current_abandonment();

class AbandonScope {
public:
  explicit AbandonScope(Abandonment* a);
  ~AbandonScope();
  AbandonScope(const AbandonScope&) = delete;
  AbandonScope& operator=(const AbandonScope&) = delete;

private:
  Abandonment* previous_;
};

} // namespace platform
