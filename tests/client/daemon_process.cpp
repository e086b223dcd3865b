#include "daemon_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "bounded_run.hpp"
#include "kestrum-ipc/blocking.hpp"
#include "kestrum-protocol/messages.hpp"

namespace kestrum_test_client {

const char* daemon_executable() {
  return KESTRUM_DAEMON_EXE;
}

namespace {

// Forks and execs the daemon with stdout and stderr on one pipe; returns (pid, read end).
std::pair<pid_t, int> start(const TempHome& home, const StartOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{KESTRUM_DAEMON_EXE};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = home.environment();
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, so that a kill reaches the tools the daemon runs as well.
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (options.max_open_files) {
      rlimit lim{*options.max_open_files, *options.max_open_files};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(options.user->second) != 0 ||
                         ::setuid(options.user->first) != 0))
      ::_exit(126);
    ::chdir(home.root().c_str());
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid); // also here, so the group exists before the parent signals it
  ::close(fds[1]);
  return {pid, fds[0]};
}

} // namespace

TempHome::TempHome() {
  fs::create_directories(home());
  fs::create_directories(run_dir());
  fs::permissions(run_dir(), fs::perms::owner_all);
}

std::optional<bool> TempHome::index_needs_recovery() const {
  if (!fs::exists(index_file())) return std::nullopt;
  return kestrum_test_client::index_needs_recovery(index_file());
}

std::vector<std::string> TempHome::environment() const {
  std::vector<std::string> env{"HOME=" + home().native(), "XDG_RUNTIME_DIR=" + run_dir().native(),
                               "NO_COLOR=1", "PATH=/usr/bin:/bin", "KESTRUM_NO_DAEMON_START=1"};
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return env;
}

DaemonProcess::DaemonProcess(const TempHome& home, StartOptions options) {
  std::tie(pid_, out_fd_) = start(home, options);
  reader_ = std::thread([this] {
    std::string partial;
    char buf[4096];
    for (;;) {
      // Bytes leave the pipe only under the lock, so that a reader of the lines can tell from
      // the pipe alone whether every line written so far has been taken in.
      pollfd pfd{out_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      std::lock_guard lock(mu_);
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    reader_done_ = true;
    cv_.notify_all();
  });
}

DaemonProcess::~DaemonProcess() {
  if (!status_) {
    kill_group();
    wait_exit(10s);
  }
  finish_output();
  ::close(out_fd_);
}

void DaemonProcess::finish_output() {
  if (reader_.joinable()) reader_.join();
}

bool DaemonProcess::wait_for_line(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

std::vector<std::string> DaemonProcess::lines() const {
  std::unique_lock lock(mu_);
  // A line the daemon wrote before answering a request may still sit in the pipe when the answer
  // arrives: wait until the pipe holds nothing more (bounded, for a daemon that keeps writing).
  cv_.wait_for(lock, 5s, [&] {
    int pending = 0;
    return reader_done_ || ::ioctl(out_fd_, FIONREAD, &pending) != 0 || pending == 0;
  });
  return lines_;
}

std::size_t DaemonProcess::count_lines(const std::string& text) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

std::string DaemonProcess::log_text() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

void DaemonProcess::signal(int sig) {
  ::kill(pid_, sig);
}

void DaemonProcess::kill_group() {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::optional<int> DaemonProcess::stop(StopBy how, const std::string& endpoint,
                                       std::chrono::milliseconds limit) {
  switch (how) {
  case StopBy::Shutdown: {
    // A daemon that cannot be reached is left to the bound below.
    if (auto conn = kestrum_ipc::BlockingConnection::connect(endpoint)) {
      const kestrum_protocol::Request shutdown{kestrum_protocol::Request::Shutdown{}};
      if (conn->send(shutdown)) (void)conn->recv<kestrum_protocol::Response>();
    }
    break;
  }
  case StopBy::Interrupt:
    signal(SIGINT);
    break;
  case StopBy::Kill:
    kill_group();
    break;
  }
  auto status = wait_exit(limit);
  if (!status) {
    kill_group();
    wait_exit(10s);
  }
  return status;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::pair<int, std::string> run_to_end(const TempHome& home, std::vector<std::string> args) {
  DaemonProcess p(home, StartOptions{std::move(args), {}, {}});
  const auto status = p.wait_exit(20s);
  if (status) p.finish_output();
  return {status.value_or(-1), p.log_text()};
}

bool index_needs_recovery(const fs::path& index) {
  std::ifstream in(index, std::ios::binary);
  char header[10];
  if (!in.read(header, sizeof header)) throw std::runtime_error("cannot read " + index.native());
  return (static_cast<unsigned char>(header[9]) & 0x2) != 0;
}

} // namespace kestrum_test_client
