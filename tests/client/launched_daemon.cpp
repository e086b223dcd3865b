/*
 * Finds and ends the daemons of one test home. They need not be children of the test process, so
 * the code works through /proc, pidfds and signals instead of waitpid. running() scans the process
 * table afresh on each call, and stop_all() works through its result. environment() prepares what
 * a launcher needs to start the built daemon, while starts() and wait_answering() observe it
 * through its log and its socket.
 */
#include "launched_daemon.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "client.hpp"

namespace kestrum_test_client {

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the NUL-separated environment of process `pid` holds `entry`.
bool has_env_entry(pid_t pid, const std::string& entry) {
  // Whole entries are compared, so HOME=/t/a does not match HOME=/t/ab. A file that cannot be read
  // gives empty text, and so false.
  const std::string env = read_all("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < env.size()) {
    const std::size_t end = std::min(env.find('\0', at), env.size());
    if (env.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The state letter and the parent of process `pid`; none when it is gone.
std::optional<std::pair<char, pid_t>> state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name stands in parentheses and may itself hold ')', so the last one is the anchor.
  // In "42 (a) b) S 7 ..." the state S is two places past it, and strtol skips the blank after S
  // to read the parent 7.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  return std::pair<char, pid_t>{
      text[close + 2], static_cast<pid_t>(std::strtol(text.c_str() + close + 3, nullptr, 10))};
}

// A zombie has ended and only waits for its parent to reap it, so it counts as gone.
bool gone(pid_t pid) {
  const auto st = state_of(pid);
  return !st || st->first == 'Z';
}

// Waits until `pid` has ended, for `limit` at most.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd polls readable once its process ends, even when that process is not a child of this
  // one.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return gone(pid);
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return r > 0 || gone(pid);
}

} // namespace

std::vector<std::string> LaunchedDaemons::environment() const {
  std::vector<std::string> env = home_.environment();
  std::erase_if(env,
                [](const std::string& e) { return e.starts_with("KESTRUM_NO_DAEMON_START="); });
  const std::string daemon = daemon_executable();
  // With the daemon in /b, PATH=/usr/bin:/bin becomes PATH=/b:/usr/bin:/bin.
  for (std::string& e : env)
    if (e.starts_with("PATH="))
      e = "PATH=" + daemon.substr(0, daemon.rfind('/')) + ":" + e.substr(5);
  env.push_back("KESTRUM_LAUNCH_START_MS=600000");
  return env;
}

std::string LaunchedDaemons::log_text() const {
  return read_all(log_file());
}

std::size_t LaunchedDaemons::starts() const {
  const std::string log = log_text();
  std::size_t n = 0;
  for (auto at = log.find("kestrum-daemon starting"); at != std::string::npos;
       at = log.find("kestrum-daemon starting", at + 1))
    ++n;
  return n;
}

std::vector<pid_t> LaunchedDaemons::running() const {
  std::vector<pid_t> found;
  const fs::path exe = fs::canonical(daemon_executable());
  const std::string home = "HOME=" + home_.home().native();
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    // A process that ended during the scan, or whose link may not be read, is skipped.
    if (ec || target != exe) continue;
    if (has_env_entry(static_cast<pid_t>(pid), home) && !gone(static_cast<pid_t>(pid)))
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  // A daemon's keeper of its tool groups is a copy of it, and ends with it.
  std::vector<pid_t> daemons;
  for (const pid_t pid : found) {
    const auto st = state_of(pid);
    // If 50 and its child 51 were both found, only 50 stays.
    if (st && std::find(found.begin(), found.end(), st->second) == found.end())
      daemons.push_back(pid);
  }
  return daemons;
}

bool LaunchedDaemons::wait_answering(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const Request ping{Request::Ping{}};
    // A failed exchange just means another try. The clock is read afterwards, so even a zero limit
    // gets one attempt.
    if (auto r = try_exchange(home_.endpoint(), ping); r && r->is<Response::Pong>()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void LaunchedDaemons::stop_all() {
  // The list is taken once, so a daemon that starts after this scan is not ended here.
  for (const pid_t pid : running()) {
    ::kill(pid, SIGCONT); // a test may have left one stopped
    ::kill(pid, SIGTERM);
    if (wait_gone(pid, 60s)) continue;
    ::kill(pid, SIGKILL);
    wait_gone(pid, 30s);
  }
}

} // namespace kestrum_test_client
