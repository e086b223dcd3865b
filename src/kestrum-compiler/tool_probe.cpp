/*
 * Starts a tool with its output on a pipe, collects that output until the pipe closes or the time
 * runs out, then reaps the tool and reports its exit code. The program and the variables come
 * either from a given environment or from this process's own, and a null `env` selects the latter
 * throughout. The child leads its own process group, so a timeout can end its helpers too.
 */
#include "kestrum-compiler/tool_probe.hpp"

#include "platform/child_groups.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kestrum_compiler {
namespace {

// Owns one descriptor and closes it on every way out of the probe; -1 means there is nothing to
// close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

} // namespace

// A given environment is final: a name absent from it is not looked up in this process. The first
// of several equal names wins.
std::optional<std::string> env_value(const EnvList* env, std::string_view name) {
  if (env) {
    for (const auto& [k, v] : *env)
      if (k == name) return v;
    return std::nullopt;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string find_program(const std::string& program, const std::string& cwd, const EnvList* env) {
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/' || cwd.empty()) return program;
    return cwd + "/" + program;
  }
  const std::string search = env_value(env, "PATH").value_or("/usr/bin:/bin");
  std::size_t from = 0;
  // The bound includes the end of the text so that a trailing colon still yields its empty entry,
  // which means the current directory. For "/a:" the second round starts at 3, equal to the size,
  // and tries "./" plus the program.
  while (from <= search.size()) {
    auto colon = search.find(':', from);
    if (colon == std::string::npos) colon = search.size();
    const std::string dir = search.substr(from, colon - from);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return program;
}

std::expected<ProbeOutput, platform::IoError> run_probe(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::string& cwd, const EnvList* env,
                                                        std::chrono::milliseconds limit) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children started meanwhile. The copies made for
  // descriptors 1 and 2 below do not carry the flag, so the tool keeps those.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(platform::IoError::last());
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (env) {
    for (const auto& [k, v] : *env) env_text.push_back(k + "=" + v);
    // Pointers are taken only once `env_text` is complete, because a growing vector moves its
    // strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // With a client environment the program is found along the client's PATH, as the real run
  // would find it; posix_spawnp would look in this process's PATH.
  const std::string path_to_run = env ? find_program(program, "", env) : program;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered after the child's own process id, which the kill below
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, path_to_run.c_str(), &actions, &attr, argv.data(),
                                env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(platform::IoError::from_errno(rc));
  platform::child_group_started(pid);
  ::close(write_end.fd);
  // Stops the destructor from closing this number a second time, when another thread may already
  // have been given it.
  write_end.fd = -1;

  ProbeOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  // End of file arrives only when every write end is closed, hence the parent's close above. A
  // helper that inherited the pipe keeps the loop running after the tool itself has ended.
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    // Waits only for what is left of the limit: with 1000 ms allowed and output at 300 ms, the
    // next wait is at most 700 ms.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<std::size_t>(n));
  }
  // The negative number addresses the whole group, not just the tool.
  if (timed_out) ::kill(-pid, SIGKILL);
  siginfo_t ended{};
  // WNOWAIT waits for the end without reaping, so the process id stays taken until the group has
  // been signed off; the waitpid below then frees it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  platform::child_group_ended(pid); // while the zombie keeps its number from reuse
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::unexpected(platform::timed_out_error());
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

} // namespace kestrum_compiler
