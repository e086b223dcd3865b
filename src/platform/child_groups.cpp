#include "platform/child_groups.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

namespace platform {
namespace {

// More live groups than this are not kept by the keeper (they still end with their runs).
constexpr std::size_t kKeeperCapacity = 1 << 16;

struct Keeper {
  std::mutex mu;
  pid_t owner = 0;      // the process the keeper watches: a forked copy of this one needs its own
  int fd = -1;          // this process's end of the keeper's socket
  pid_t pid = -1;       // the keeper itself, reaped when it has to be replaced
  std::set<pid_t> live; // the groups running now
};

Keeper& keeper() {
  static Keeper* k = new Keeper; // lives as long as the process: children may outlive main
  return *k;
}

void close_all_but(int keep) {
  if (keep > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(keep - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
}

// The keeper's whole life, in the forked child: only async-signal-safe calls, and no memory
// but what the parent allocated before the fork.
[[noreturn]] void keeper_main(int fd, pid_t* groups) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  // Out of the daemon's group: a signal to that group must not take the keeper with it.
  ::setpgid(0, 0);
  close_all_but(fd);
  std::size_t count = 0;
  unsigned char buf[4096];
  std::size_t held = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + held, sizeof buf - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; at + sizeof(std::int32_t) <= held; at += sizeof(std::int32_t)) {
      std::int32_t msg;
      std::memcpy(&msg, buf + at, sizeof msg);
      if (msg > 0) {
        if (count < kKeeperCapacity) groups[count++] = msg;
      } else {
        for (std::size_t i = 0; i < count; ++i)
          if (groups[i] == -msg) {
            groups[i] = groups[--count];
            break;
          }
      }
    }
    std::memmove(buf, buf + at, held - at);
    held -= at;
  }
  // The daemon is gone: so is every run it started.
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

void start_locked(Keeper& k) {
  const pid_t self = ::getpid();
  if (k.owner == self) return;
  if (k.owner != 0) { // inherited from the process this one was forked from
    if (k.fd >= 0) ::close(k.fd);
    k.fd = -1;
    k.live.clear();
  }
  k.owner = self;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  auto* groups = new pid_t[kKeeperCapacity]; // the keeper's copy is its list
  const pid_t pid = ::fork();
  if (pid == 0) keeper_main(fds[1], groups);
  delete[] groups;
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return;
  }
  k.fd = fds[0];
  k.pid = pid;
}

bool send_to_keeper(const Keeper& k, std::int32_t msg) {
  // Four bytes go in one piece.
  for (;;) {
    if (::send(k.fd, &msg, sizeof msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void tell_keeper(Keeper& k, std::int32_t msg) {
  if (k.fd < 0) return;
  if (send_to_keeper(k, msg)) return;
  // The keeper was killed: without a new one, the runs would outlive a killed daemon. The new
  // keeper is handed every group alive now, the one this message named among them.
  ::close(k.fd);
  k.fd = -1;
  if (k.pid > 0) ::waitpid(k.pid, nullptr, WNOHANG);
  k.owner = 0;
  k.pid = -1;
  start_locked(k);
  if (k.fd < 0) return;
  for (pid_t g : k.live)
    if (!send_to_keeper(k, static_cast<std::int32_t>(g))) return;
}

thread_local Abandonment* t_abandonment = nullptr;

} // namespace

void start_child_keeper() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mu);
  start_locked(k);
}

void child_group_started(pid_t pgid) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mu);
  start_locked(k);
  k.live.insert(pgid);
  tell_keeper(k, static_cast<std::int32_t>(pgid));
}

void child_group_ended(pid_t pgid) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mu);
  if (k.live.erase(pgid) == 0) return;
  tell_keeper(k, -static_cast<std::int32_t>(pgid));
}

void kill_all_child_groups() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mu);
  for (pid_t g : k.live) ::kill(-g, SIGKILL);
}

void Abandonment::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  for (pid_t g : groups_) ::kill(-g, SIGKILL);
}

bool Abandonment::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

bool Abandonment::enter(pid_t pgid) {
  std::lock_guard lock(mu_);
  if (abandoned_) {
    ::kill(-pgid, SIGKILL);
    return false;
  }
  groups_.push_back(pgid);
  return true;
}

void Abandonment::leave(pid_t pgid) {
  std::lock_guard lock(mu_);
  groups_.erase(std::remove(groups_.begin(), groups_.end(), pgid), groups_.end());
}

Abandonment* current_abandonment() {
  return t_abandonment;
}

AbandonScope::AbandonScope(Abandonment* a) : previous_(t_abandonment) {
  t_abandonment = a;
}

AbandonScope::~AbandonScope() {
  t_abandonment = previous_;
}

} // namespace platform
