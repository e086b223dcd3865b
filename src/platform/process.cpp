#include "platform/process.hpp"

#include "platform/child_groups.hpp"
#include "platform/cut_outputs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

extern char** environ;

namespace platform {
namespace {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Moves a descriptor above the standard ones: a daemon started with a standard stream closed
// would otherwise get a pipe end as 1 or 2, and the child's dup2 calls would clobber it.
std::expected<UniqueFd, IoError> above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(IoError::last());
  return UniqueFd(moved);
}

std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  auto read = above_stdio(fds[0]);
  auto write = above_stdio(fds[1]);
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

bool holds_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

std::expected<void, IoError> check_no_nul(const ProcessSpec& spec) {
  if (holds_nul(spec.program) || (spec.argv0 && holds_nul(*spec.argv0)))
    return std::unexpected(IoError::other("program path holds a NUL byte"));
  for (const auto& a : spec.args)
    if (holds_nul(a)) return std::unexpected(IoError::other("argument holds a NUL byte"));
  if (spec.cwd && holds_nul(*spec.cwd))
    return std::unexpected(IoError::other("working directory holds a NUL byte"));
  if (spec.env)
    for (const auto& [name, value] : *spec.env)
      if (holds_nul(name) || holds_nul(value))
        return std::unexpected(IoError::other("environment variable holds a NUL byte"));
  return {};
}

// "NAME=value" entries; a name given twice keeps its first place and its last value.
std::vector<std::string> build_env(const EnvPairs& pairs) {
  std::vector<std::string> out;
  std::vector<std::string_view> names;
  for (const auto& [name, value] : pairs) {
    auto it = std::find(names.begin(), names.end(), std::string_view(name));
    std::string entry = name + "=" + value;
    if (it == names.end()) {
      names.push_back(name);
      out.push_back(std::move(entry));
    } else {
      out[static_cast<std::size_t>(it - names.begin())] = std::move(entry);
    }
  }
  return out;
}

std::string search_path(const std::optional<EnvPairs>& env) {
  if (env) {
    const std::string* found = nullptr;
    for (const auto& [name, value] : *env)
      if (name == "PATH") found = &value;
    if (found) return *found;
  } else if (const char* p = ::getenv("PATH")) {
    return p;
  }
  std::array<char, 256> buf{};
  std::size_t n = ::confstr(_CS_PATH, buf.data(), buf.size());
  if (n == 0 || n > buf.size()) return "/bin:/usr/bin";
  return std::string(buf.data());
}

// posix_spawn has no attribute for the child's umask, and the umask is shared by every thread of
// a process: a thread that spawns a child under another mask first takes a file-system context
// of its own (umask, working directory and root, which nothing in this process changes), so that
// setting the mask around the spawn touches no other thread.
std::expected<void, IoError> own_file_context() {
  thread_local bool owned = false;
  if (owned) return {};
  if (::unshare(CLONE_FS) != 0) return std::unexpected(IoError::last());
  owned = true;
  return {};
}

// Sets the calling thread's umask to `mask` for its life, when one is asked for.
class ScopedUmask {
public:
  explicit ScopedUmask(std::optional<mode_t> mask) {
    if (mask) old_ = ::umask(*mask & 0777);
  }
  ~ScopedUmask() {
    if (old_) ::umask(*old_);
  }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  std::optional<mode_t> old_;
};

struct Child {
  pid_t pid = -1; // also its process group
  UniqueFd out;
  UniqueFd err;
  Abandonment* abandonment = nullptr; // of the blocking job that started it, if any
  CutOutputs outputs;                 // what its declared outputs were before it started
};

class SpawnAttr {
public:
  SpawnAttr() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttr() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

std::expected<Child, IoError> spawn_child(const ProcessSpec& spec) {
  if (auto ok = check_no_nul(spec); !ok) return std::unexpected(ok.error());
  auto program = resolve_program(spec.program, spec.env, spec.cwd);
  if (!program) return std::unexpected(program.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  SpawnAttr sa;
  // Signals this process ignores (SIGPIPE above all) or blocks must not reach the tool that way.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  int rc = ::posix_spawnattr_setsigmask(&sa.attr_, &empty);
  rc = rc ? rc : ::posix_spawnattr_setsigdefault(&sa.attr_, &all);
  // A group of its own: the tool and whatever it starts end together (see child_groups.hpp).
  rc = rc ? rc : ::posix_spawnattr_setpgroup(&sa.attr_, 0);
  rc = rc ? rc
          : ::posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                      POSIX_SPAWN_SETPGROUP);
  rc = rc ? rc : ::posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&sa.actions_, out->write.get(), 1);
  rc = rc ? rc : ::posix_spawn_file_actions_adddup2(&sa.actions_, err->write.get(), 2);
  if (spec.cwd)
    rc = rc ? rc : ::posix_spawn_file_actions_addchdir_np(&sa.actions_, spec.cwd->c_str());
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.argv0 ? spec.argv0->c_str() : spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (spec.env) {
    env_storage = build_env(*spec.env);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  // The keeper must be there before the tool starts: forking it only once the tool runs (the
  // first tool of a process, or of a forked copy) would leave the tool unlisted for that long.
  start_child_keeper();
  if (spec.umask)
    if (auto own = own_file_context(); !own) return std::unexpected(own.error());
  CutOutputs outputs(spec.outputs, spec.cwd);
  pid_t pid = -1;
  {
    const ScopedUmask mask(spec.umask);
    rc = ::posix_spawn(&pid, program->c_str(), &sa.actions_, &sa.attr_, argv.data(), envp_ptr);
  }
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  child_group_started(pid);
  Abandonment* abandonment = current_abandonment();
  // Entering an abandoned job kills the group: the run then ends as a signal ended it.
  if (abandonment) abandonment->enter(pid);
  return Child{pid, std::move(out->read), std::move(err->read), abandonment, std::move(outputs)};
}

// The group is forgotten while its leader is a zombie, so its number cannot have been reused.
void forget_group(pid_t pid, Abandonment* abandonment) {
  if (abandonment) abandonment->leave(pid);
  child_group_ended(pid);
}

int exit_code_of(int status, std::optional<int>& signal) {
  if (WIFSIGNALED(status)) {
    signal = WTERMSIG(status);
    return -1;
  }
  return WEXITSTATUS(status);
}

// Waits for the child's end without reaping it (WNOHANG: EAGAIN while it runs).
std::expected<void, IoError> wait_exited(pid_t pid, int options) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options) == 0) {
      if (info.si_pid == 0) return std::unexpected(IoError::from_errno(EAGAIN));
      return {};
    }
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<int, IoError> wait_child(pid_t pid, int options) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) return status;
    if (r == 0) return std::unexpected(IoError::from_errno(EAGAIN));
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

// Reaps the child once it has ended; a child its waiter gave up on is killed with its group
// first, so neither it nor a zombie stays behind, and what it wrote of its outputs is removed.
struct ChildReaper {
  pid_t pid;
  Abandonment* abandonment = nullptr;
  const CutOutputs* outputs = nullptr;
  bool reaped = false;
  ~ChildReaper() {
    if (!reaped && pid > 0) {
      // A tool that had ended by itself wrote its outputs whole; what is there now is its result
      // or a later writer's (the client that stopped waiting and ran the line itself), never a
      // cut one, and is left alone.
      const bool ended_by_itself = wait_exited(pid, WNOHANG).has_value();
      ::kill(-pid, SIGKILL);
      (void)wait_exited(pid, 0);
      forget_group(pid, abandonment);
      (void)wait_child(pid, 0);
      // The leader is gone; the rest of its group has been sent the same signal.
      if (outputs && !ended_by_itself) outputs->remove_written();
    }
  }
  // The exit status of a child known to have ended (or about to).
  std::expected<int, IoError> reap(int options = 0) {
    if (auto ended = wait_exited(pid, options); !ended) return std::unexpected(ended.error());
    forget_group(pid, abandonment);
    auto status = wait_child(pid, 0);
    reaped = true;
    return status;
  }
};

using asio::posix::stream_descriptor;

asio::awaitable<std::expected<std::string, IoError>> drain(stream_descriptor& d) {
  std::string data;
  std::array<char, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    data.append(buf.data(), n);
    if (ec == asio::error::eof) co_return data;
    if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  }
}

// One read from each of the two output pipes (the first two entries of `fds`) that poll found
// ready, appended to its sink; a pipe at its end gets fd -1 (the descriptor closes with the
// child's handles).
std::expected<void, IoError> read_ready(std::span<pollfd> fds, std::array<std::string*, 2>& sinks,
                                        std::span<char> buf) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
    if (n > 0) {
      sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      if (n < 0) return std::unexpected(IoError::last());
      fds[i].fd = -1;
    }
  }
  return {};
}

} // namespace

std::expected<std::string, IoError> resolve_program(const std::string& program,
                                                    const std::optional<EnvPairs>& env,
                                                    const std::optional<std::string>& cwd,
                                                    std::vector<PassedPlace>* passed) {
  if (program.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  int error = ENOENT;
  const std::string path_list = search_path(env);
  std::string_view path = path_list;
  for (;;) {
    auto colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    if (dir.front() != '/' && cwd) dir = *cwd + "/" + dir;
    std::string candidate = dir + "/" + program;
    // One stat per directory tells both whether the program is here and whether anything is.
    struct stat st {};
    const bool present = ::stat(candidate.c_str(), &st) == 0;
    if (present) {
      if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (passed)
      passed->push_back(PassedPlace{candidate, present ? std::optional(st) : std::nullopt});
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(IoError::from_errno(error));
}

IoError timed_out_error() {
  return IoError::other("timed out");
}

bool is_timed_out(const IoError& e) {
  return e.kind == IoError::Kind::Other && e.text == "timed out";
}

IoError abandoned_error() {
  return IoError::other("given up: the request it ran for was cancelled");
}

bool is_unanswered(const IoError& e) {
  return is_timed_out(e) || (e.kind == IoError::Kind::Other && e.text == abandoned_error().text);
}

namespace {

// A probe that prints more than this is given no more heed than one that never answers: an
// endless printer would otherwise fill the daemon's memory until its time limit.
constexpr std::size_t kLimitedOutputMax = std::size_t{64} << 20;

// The blocking runs: output read until both pipes end, or until `grace` after the exit when one
// is given; a child still running at `limit` is killed with its group and the run times out.
std::expected<ProcessOutput, IoError> run_polled(const ProcessSpec& spec,
                                                 std::optional<std::chrono::milliseconds> grace,
                                                 std::optional<std::chrono::milliseconds> limit) {
  using SteadyClock = std::chrono::steady_clock;
  const auto started = SteadyClock::now();
  auto child = spawn_child(spec);
  if (!child) return std::unexpected(child.error());
  ChildReaper reaper{child->pid, child->abandonment, &child->outputs};
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0)));
  if (pidfd.get() < 0) return std::unexpected(IoError::last());
  ProcessOutput result;
  std::array<pollfd, 3> fds{pollfd{child->out.get(), POLLIN, 0},
                            pollfd{child->err.get(), POLLIN, 0}, pollfd{pidfd.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.stdout_bytes, &result.stderr_bytes};
  std::array<char, 65536> buf;
  std::optional<int> status;
  std::optional<SteadyClock::time_point> deadline;
  if (limit) deadline = started + *limit;
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || !status) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) {
        if (status) break; // a grandchild keeps the pipes: answer with what we have
        return std::unexpected(timed_out_error()); // the reaper kills the group
      }
      timeout = static_cast<int>(left.count());
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (auto read = read_ready(fds, sinks, buf); !read) return std::unexpected(read.error());
    if (limit && result.stdout_bytes.size() + result.stderr_bytes.size() > kLimitedOutputMax)
      return std::unexpected(timed_out_error()); // the reaper kills the group
    if (!status && fds[2].revents != 0) {
      auto st = reaper.reap();
      if (!st) return std::unexpected(st.error());
      status = *st;
      if (grace)
        deadline = SteadyClock::now() + *grace;
      else
        deadline.reset();
      fds[2].fd = -1;
    }
  }
  // Killed because its job was given up on: what it printed answers nothing, and what it wrote
  // may be cut short.
  if (child->abandonment && child->abandonment->abandoned()) {
    // Only a run the kill cut short: one that had ended by itself leaves what is there now (see
    // ChildReaper).
    if (WIFSIGNALED(*status)) child->outputs.remove_written();
    return std::unexpected(abandoned_error());
  }
  result.exit_code = exit_code_of(*status, result.signal);
  return result;
}

} // namespace

std::expected<ProcessOutput, IoError> run_process(const ProcessSpec& spec) {
  return run_polled(spec, std::nullopt, std::nullopt);
}

std::expected<ProcessOutput, IoError> run_process(const ProcessSpec& spec, ExitGrace grace) {
  return run_polled(spec, grace.after_exit, std::nullopt);
}

std::expected<ProcessOutput, IoError> run_process(const ProcessSpec& spec, TimeLimit limit) {
  return run_polled(spec, std::nullopt, limit.limit);
}

asio::awaitable<std::expected<ProcessOutput, IoError>> async_run_process(ProcessSpec spec) {
  using namespace asio::experimental::awaitable_operators;
  auto child = spawn_child(spec);
  if (!child) co_return std::unexpected(child.error());
  ChildReaper reaper{child->pid, child->abandonment, &child->outputs};
  auto executor = co_await asio::this_coro::executor;
  stream_descriptor out(executor, child->out.release());
  stream_descriptor err(executor, child->err.release());
  auto [o, e] = co_await (drain(out) && drain(err));
  if (!o) co_return std::unexpected(o.error());
  if (!e) co_return std::unexpected(e.error());

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
  if (pidfd >= 0) { // a pidfd is close-on-exec from the start
    stream_descriptor exited(executor, pidfd);
    auto [ec] = co_await exited.async_wait(stream_descriptor::wait_read,
                                           asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  }
  // Without a pidfd (an old kernel), poll for the end: the child has closed both pipes, so it
  // is normally gone already.
  asio::steady_timer timer(executor);
  auto delay = std::chrono::milliseconds(1);
  std::expected<int, IoError> status;
  while (!(status = reaper.reap(WNOHANG)) && status.error().is_os(EAGAIN)) {
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
  if (!status) co_return std::unexpected(status.error());
  ProcessOutput result;
  result.stdout_bytes = std::move(*o);
  result.stderr_bytes = std::move(*e);
  result.exit_code = exit_code_of(*status, result.signal);
  co_return result;
}

} // namespace platform
