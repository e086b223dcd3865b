/*
 * Runs a daemon as a child process in a temporary home and talks to it over its Unix socket.
 * start() forks it with its output on a pipe; a reader thread in DaemonProcess splits that output
 * into lines, which the waiting and counting methods read under the same mutex. wait_exit() reaps
 * the child and keeps its status, and the reader is joined before the pipe is closed. exchange()
 * sends typed requests, while RawClient moves plain bytes so that tests can send broken or partial
 * frames.
 */
#include "daemon_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "kestrum-protocol/wire.hpp"

namespace e2e {

namespace {

// The pointers refer into `v`, which must outlive them unchanged. The closing null is what execve
// needs to find the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Forks and execs the daemon with stdout and stderr on one pipe; returns (pid, read end).
std::pair<pid_t, int> start(const TempHome& home, const StartOptions& options) {
  int fds[2];
  // Close-on-exec drops both pipe ends at execve, but the copies dup2 makes on 1 and 2 lack the
  // flag and stay open in the daemon.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv{KESTRUM_DAEMON_EXE};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = home.environment();
  env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
  // Built before the fork, so the child need not allocate memory while another thread of the
  // parent may have held the allocator's lock.
  auto argv_c = c_strings(argv);
  auto env_c = c_strings(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Soft and hard limit are set alike, so an unprivileged daemon cannot raise its own limit
    // again.
    if (options.max_open_files) {
      rlimit lim{*options.max_open_files, *options.max_open_files};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::chdir(home.root().c_str());
    ::execve(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end; otherwise the reader would never see end of file after
  // the daemon ends.
  return {pid, fds[0]};
}

} // namespace

TempHome::TempHome() {
  fs::create_directories(home());
  fs::create_directories(run_dir());
  // The XDG rules ask for a runtime directory that only its owner can access.
  fs::permissions(run_dir(), fs::perms::owner_all);
}

std::vector<std::string> TempHome::environment() const {
  // Built from nothing rather than copied, so the caller's own settings do not reach the daemon,
  // apart from the sanitizer options below.
  std::vector<std::string> env{"HOME=" + home().native(), "XDG_RUNTIME_DIR=" + run_dir().native(),
                               "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return env;
}

DaemonProcess::DaemonProcess(const TempHome& home, StartOptions options) {
  std::tie(pid_, out_fd_) = start(home, options);
  // Started in the body, not in the initializer list: the thread uses out_fd_, which is set just
  // above, and mu_, cv_ and lines_, which are declared after reader_ and so constructed after it.
  reader_ = std::thread([this] {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // Taken only after read() returns, so a quiet daemon does not block the threads that look at
      // the lines.
      std::lock_guard lock(mu_);
      // A line may span reads: "ab\ncd" and then "e\n" give the lines "ab" and "cde".
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    // Keeps a last line that ended without a newline, such as one cut off by a crash.
    if (!partial.empty()) lines_.push_back(partial);
    cv_.notify_all();
  });
}

DaemonProcess::~DaemonProcess() {
  // A stored status means the child was reaped and its pid may belong to another process, so no
  // signal is sent then.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  // The join must come before the close, since the thread reads from this descriptor.
  finish_output();
  ::close(out_fd_);
}

void DaemonProcess::finish_output() {
  // Blocks until the output reaches end of file, so calling it while the daemon runs would hang. A
  // second call does nothing.
  if (reader_.joinable()) reader_.join();
}

bool DaemonProcess::wait_for_line(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The search covers the lines from the start, so one logged before the call also counts, and
  // asking again for the same text succeeds at once.
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

std::vector<std::string> DaemonProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t DaemonProcess::count_lines(const std::string& text) const {
  std::size_t n = 0;
  // Works on the copy from lines(), so the mutex is not held while searching. A line that holds
  // the text twice counts once.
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

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as it is; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

Response exchange(kestrum_ipc::BlockingConnection& conn, const Request& request) {
  if (auto sent = conn.send(request); !sent) throw std::runtime_error(sent.error().message());
  auto reply = conn.recv<Response>();
  if (!reply) throw std::runtime_error(reply.error().message());
  // An orderly close arrives as an empty optional rather than an error, and is turned into an
  // exception too.
  if (!*reply) throw std::runtime_error("connection closed without a reply");
  return std::move(**reply);
}

Response exchange(const std::string& endpoint, const Request& request) {
  auto conn = kestrum_ipc::BlockingConnection::connect(endpoint);
  if (!conn) throw std::runtime_error(conn.error().message());
  return exchange(*conn, request);
}

RawClient::RawClient(const std::string& endpoint) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies one byte less than the array holds; `addr` starts zeroed, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::write_all(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return; // the daemon may close early on a bad frame
    done += static_cast<std::size_t>(n);
  }
}

void RawClient::shut_write() {
  ::shutdown(fd_, SHUT_WR);
}

namespace {

// Reads until `n` bytes, the peer's close or the deadline; whether the peer closed.
bool read_into(int fd, std::vector<std::uint8_t>& out, std::size_t n,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    // Computed anew on each pass, so a peer that sends in small pieces cannot stretch the total
    // wait past the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buf[65536];
    // Never asks for more than is still missing, so bytes beyond `n` stay in the socket for the
    // next read.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return true; // a reset counts as closed too
    out.insert(out.end(), buf, buf + got);
  }
  return false;
}

} // namespace

std::vector<std::uint8_t> RawClient::read_n(std::size_t n, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> out;
  // The result is dropped, so the caller must check the size to notice a close or a timeout.
  read_into(fd_, out, n, limit);
  return out;
}

std::optional<std::vector<std::uint8_t>> RawClient::read_to_end(std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> out;
  // The count is too large to be reached, so false here means the deadline or a failed poll; what
  // had arrived by then is discarded.
  if (!read_into(fd_, out, std::size_t(-1) / 2, limit)) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> frame(const Request& request) {
  return kestrum_protocol::encode_frame(request).value();
}

std::vector<std::uint8_t> frame(const Response& response) {
  return kestrum_protocol::encode_frame(response).value();
}

std::pair<int, std::string> run_to_end(const TempHome& home, std::vector<std::string> args) {
  // `args` replaces the default list, so "--foreground" is passed only if the caller includes it.
  DaemonProcess p(home, StartOptions{std::move(args), {}, {}});
  const auto status = p.wait_exit(20s);
  // Only an ended daemon is waited on for its remaining output. After 20 s without an exit the
  // status is -1 with the log so far, and the destructor kills the process.
  if (status) p.finish_output();
  return {status.value_or(-1), p.log_text()};
}

bool index_needs_recovery(const fs::path& index) {
  std::ifstream in(index, std::ios::binary);
  char header[10];
  // A file shorter than ten bytes throws as well, instead of passing for an index without the
  // flag.
  if (!in.read(header, sizeof header)) throw std::runtime_error("cannot read " + index.native());
  return (static_cast<unsigned char>(header[9]) & 0x2) != 0;
}

} // namespace e2e
