/*
 * Runs a command to its end or to a time limit and collects what it writes. The parent resolves
 * the program and builds the argument lists, forks, then drains both pipes in one poll loop, so
 * that a child filling one of them cannot block while the parent waits on the other. Reaping comes
 * after the draining, and a single deadline covers both.
 */
#include "bounded_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrum_test_client {

namespace {

// The PATH entry of `env` in which `name` is executable, or `name` itself.
std::string lookup(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/bin:/bin";
  // No break here, so the last PATH entry of `env` wins.
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    // At the last entry `colon` is npos and substr cuts the oversized length to what is left. An
    // empty entry, as in "/bin::/opt", means the current directory.
    const std::string dir = path.substr(start, colon - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return name;
    start = colon + 1;
  }
}

int decode_status(int st) {
  // A child killed by SIGKILL (9) gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

RunResult run_bounded(const BoundedRun& run) {
  RunResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    result.status = 127;
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // Copies, because execve takes pointers to non-const characters and `run` is const. They must
  // stay unchanged while the pointer lists are in use.
  std::vector<std::string> argv = run.argv;
  std::vector<std::string> env = run.env;
  const std::string program = lookup(argv.at(0), env);
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv_c.data(), env_c.data());
    // Reached only when execve failed. Descriptor 2 is already the pipe, so the text arrives in
    // `result.err`.
    const std::string why = "cannot run " + program + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, why.data(), why.size());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  // A stream ends when the last holder of its write end closes it, so a background process left
  // behind by the child can keep this loop going up to the limit.
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (result.timed_out) ::kill(-pid, SIGKILL);
  int st = 0;
  // The streams closed, so the child is ending; a child that closed them early still gets the
  // rest of the bound.
  for (;;) {
    // After a kill the wait may block, since SIGKILL cannot be ignored. Before that it must return
    // at once so that the deadline is still checked.
    const pid_t r = ::waitpid(pid, &st, result.timed_out ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    if (r == 0) ::usleep(2000);
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  result.status = decode_status(st);
  return result;
}

} // namespace kestrum_test_client
