#include "kestrum-launch/daemon_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrum-launch/daemon_socket.hpp"
#include "kestrum-launch/liveness.hpp"
#include "kestrum-launch/tool_search.hpp"
#include "kestrum-launch/wire.hpp"

extern char** environ;

namespace kestrum_launch {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = StartFailure::Kind;

constexpr std::chrono::milliseconds kDefaultStartLimit{10'000};
// How long a daemon that holds the endpoint without listening is given to listen again.
constexpr std::chrono::milliseconds kStoppingLimit{1'000};

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool runnable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The daemon the install put beside this launcher, else the first one along PATH.
std::optional<std::string> daemon_program() {
  if (const auto self = real_path("/proc/self/exe")) {
    const std::string beside = self->substr(0, self->rfind('/') + 1) + "kestrum-daemon";
    if (runnable_file(beside)) return real_path(beside);
  }
  if (const auto found = find_tool("kestrum-daemon")) return real_path(*found);
  return std::nullopt;
}

// `path` as a directory of this user's that nobody else may write, made (0700) when missing.
std::optional<std::string> private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return path + ": " + std::strerror(errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return path + " is not a directory of this user's that only it may write";
  return std::nullopt;
}

std::optional<long> millis_from(const char* name, long low, long high) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  long ms = 0;
  const std::string_view v = text;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return std::clamp(ms, low, high);
}

bool alive(pid_t pid) {
  return pid > 0 && is_running(pid);
}

// Whether `pid` runs `program` (the daemon a launcher started and recorded, not a process that
// took its number since).
bool runs_program(pid_t pid, const std::string& program) {
  return alive(pid) && real_path("/proc/" + std::to_string(pid) + "/exe") == program;
}

// Whether a process holds the endpoint's serving lock: a daemon binds it or serves there.
bool serving_lock_held(const std::string& endpoint) {
  const Fd fd(::open((endpoint + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

// The launcher's turn to look at the endpoint and start a daemon, taken before `until`.
bool take_turn(int fd, Clock::time_point until) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// The lock file holds the pid of the daemon started last and, on the next line, the endpoint it
// was started for: a daemon started for another endpoint (another runtime folder, the same home)
// is not the one this line waits for.
pid_t recorded_pid(int fd, const std::string& endpoint) {
  char buf[4096 + 32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos || text.substr(newline + 1) != endpoint) return 0;
  pid_t pid = 0;
  std::from_chars(text.data(), text.data() + newline, pid);
  return pid;
}

void record_pid(int fd, pid_t pid, const std::string& endpoint) {
  const std::string text = std::to_string(pid) + "\n" + endpoint;
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// Starts `program` detached from the build: a session of its own, standard input from
// /dev/null, output appended to `log`, no other descriptor, every signal as the system sets it.
// The launcher does not keep it as a child: the process in between ends at once.
std::expected<pid_t, std::string> spawn_detached(const std::string& program,
                                                 const std::string& endpoint, int log) {
  std::vector<std::string> args = {program, "--foreground", "--endpoint", endpoint};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string(std::strerror(error)));
  }
  if (middle == 0) {
    ::setsid();
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0 ||
          ::chdir("/") != 0)
        ::_exit(127);
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    (void)!::write(report[1], &daemon, sizeof daemon);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t daemon = -1;
  ssize_t n;
  do {
    n = ::read(report[0], &daemon, sizeof daemon);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != sizeof daemon || daemon <= 0) return std::unexpected(std::string("fork failed"));
  return daemon;
}

} // namespace

std::chrono::milliseconds start_limit() {
  return std::chrono::milliseconds(
      millis_from("KESTRUM_LAUNCH_START_MS", 100, 600'000).value_or(kDefaultStartLimit.count()));
}

std::optional<std::string> cache_folder() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/' || !wire::is_utf8(home)) return std::nullopt;
  std::string root = home;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return (root == "/" ? "" : root) + "/.kestrum";
}

std::optional<StartFailure> bring_up_daemon(const std::string& endpoint) {
  if (const char* off = std::getenv(kNoStartVariable); off && *off)
    return StartFailure{Kind::Off, std::string(kNoStartVariable) + " is set"};
  const auto root = cache_folder();
  if (!root) return StartFailure{Kind::CannotStart, "HOME is not an absolute path"};
  const auto program = daemon_program();
  if (!program)
    return StartFailure{Kind::CannotStart,
                        "kestrum-daemon is neither beside kestrum-launch nor on PATH"};
  for (const std::string& dir : {*root, *root + "/launch", *root + "/logs"})
    if (auto bad = private_dir(dir)) return StartFailure{Kind::CannotStart, *bad};

  const auto until = Clock::now() + start_limit();
  const Fd turn(::open((*root + "/launch/start.lock").c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (turn.get() < 0)
    return StartFailure{Kind::CannotStart, *root + "/launch/start.lock: " + std::strerror(errno)};
  const std::string log = *root + "/logs/daemon.log";
  const auto not_up = [&] {
    return StartFailure{Kind::NotUp, "did not answer within " +
                                         std::to_string(start_limit().count()) + " ms (see " + log +
                                         ")"};
  };
  if (!take_turn(turn.get(), until)) return not_up();
  if (accepts_connections(endpoint)) return std::nullopt;

  // A daemon another launcher started and that is still coming up is waited for. One that holds
  // the endpoint's serving lock and takes no connection has closed its listener: it is
  // stopping, and is given a moment only (its end lets the next line start one). Only when
  // there is neither does this launcher start one.
  if (serving_lock_held(endpoint)) {
    const auto moment = std::min(until, Clock::now() + kStoppingLimit);
    while (!accepts_connections(endpoint)) {
      if (Clock::now() >= moment)
        return StartFailure{Kind::Stopping, "the daemon that holds it is stopping"};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  pid_t daemon = recorded_pid(turn.get(), endpoint);
  if (!runs_program(daemon, *program)) {
    const Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return StartFailure{Kind::CannotStart, log + ": " + std::strerror(errno)};
    auto started = spawn_detached(*program, endpoint, out.get());
    if (!started) return StartFailure{Kind::CannotStart, *program + ": " + started.error()};
    daemon = *started;
    record_pid(turn.get(), daemon, endpoint);
  }
  auto pause = std::chrono::milliseconds(1);
  while (!accepts_connections(endpoint)) {
    if (daemon > 0 && !alive(daemon))
      return StartFailure{Kind::NotUp, "ended before it answered (see " + log + ")"};
    if (Clock::now() >= until) return not_up();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

} // namespace kestrum_launch
