// Test support for the end-to-end tests: a temporary HOME and XDG_RUNTIME_DIR, the daemon
// executable started in them with its log read from a pipe, and a small client that speaks the
// wire protocol over the daemon's socket. Each object belongs to one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrum-ipc/blocking.hpp"
#include "kestrum-protocol/request.hpp"
#include "kestrum-protocol/response.hpp"
#include "testing/temp_dir.hpp"

namespace e2e {

namespace fs = std::filesystem;
using kestrum_protocol::Request;
using kestrum_protocol::Response;
using namespace std::chrono_literals;

// A temporary directory with "home" and a private "run"; removed with everything in it.
class TempHome {
public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path run_dir() const { return root() / "run"; }
  fs::path cache() const { return home() / ".kestrum"; }
  std::string endpoint() const { return (run_dir() / "kestrum" / "sock").native(); }
  fs::path lock_file() const { return run_dir() / "kestrum" / "daemon.lock"; }
  // HOME, XDG_RUNTIME_DIR and NO_COLOR for a process started here.
  std::vector<std::string> environment() const;

private:
  kestrum_testing::TempDir dir_{"kestrum-e2e"};
};

struct StartOptions {
  std::vector<std::string> args = {"--foreground"};
  std::vector<std::string> extra_env;
  std::optional<unsigned> max_open_files; // RLIMIT_NOFILE of the daemon
};

class DaemonProcess {
public:
  DaemonProcess(const TempHome& home, StartOptions options = {});
  ~DaemonProcess(); // kills the process if it still runs
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until a line containing `text` was logged; whether one came within `limit`.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds limit = 20s);
  bool wait_listening() { return wait_for_line("listening for connections"); }
  std::vector<std::string> lines() const;
  std::size_t count_lines(const std::string& text) const;
  std::string log_text() const;
  void signal(int sig);
  // The exit status, or none when it still ran after `limit` (a signal death gives 128 + sig).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);
  // After the exit: waits until every byte of the log has been read.
  void finish_output();

private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// One typed request and its reply over a fresh connection.
Response exchange(const std::string& endpoint, const Request& request);
// The same over an open connection.
Response exchange(kestrum_ipc::BlockingConnection& conn, const Request& request);

// A raw client socket, for byte-level tests.
class RawClient {
public:
  explicit RawClient(const std::string& endpoint);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  void write_all(const std::vector<std::uint8_t>& bytes);
  void shut_write();
  // Every byte until the peer closes; none when it did not close within `limit`.
  std::optional<std::vector<std::uint8_t>> read_to_end(std::chrono::milliseconds limit = 10s);
  // Exactly n bytes, or fewer when the peer closed.
  std::vector<std::uint8_t> read_n(std::size_t n, std::chrono::milliseconds limit = 10s);

private:
  int fd_ = -1;
};

std::vector<std::uint8_t> frame(const Request& request);
std::vector<std::uint8_t> frame(const Response& response);

// Whether the artifact index file's header has its recovery flag set (byte 9, bit 1): a daemon
// that ended in order closes the index and clears it. Throws when the file cannot be read.
bool index_needs_recovery(const fs::path& index);

// Runs `kestrum-daemon` with `args` in `home`, waits for it and returns (status, stdout+stderr).
std::pair<int, std::string> run_to_end(const TempHome& home, std::vector<std::string> args);

} // namespace e2e
