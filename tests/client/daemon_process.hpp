// The daemon fixture of the end-to-end tests, launcher tests and benchmarks: a temporary HOME and
// XDG_RUNTIME_DIR, the built daemon started in them in a process group of its own with its log
// read from a pipe, and the ways of stopping it (Shutdown, SIGINT, kill -9 of the whole group).
// Each object belongs to one test thread; `lines` and `wait_for_line` may be called from any.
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
#include <utility>
#include <vector>

#include "testing/temp_dir.hpp"

namespace kestrum_test_client {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The daemon executable these tests were built with.
const char* daemon_executable();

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
  // The index database of the artifact store.
  fs::path index_file() const { return cache() / "index.vora"; }
  // `index_needs_recovery` of the index file; none when there is no index file.
  std::optional<bool> index_needs_recovery() const;
  // HOME, XDG_RUNTIME_DIR, NO_COLOR, PATH (and ASAN_OPTIONS when set) for a process started
  // here; KESTRUM_SOCKET_PATH is not set, the endpoint follows from XDG_RUNTIME_DIR. And
  // KESTRUM_NO_DAEMON_START: a launcher run here starts no daemon unless the test asks for it
  // (launched_daemon.hpp), so that none outlives the test.
  std::vector<std::string> environment() const;

private:
  kestrum_testing::TempDir dir_{"kestrum-e2e"};
};

struct StartOptions {
  std::vector<std::string> args = {"--foreground"};
  std::vector<std::string> extra_env;
  std::optional<unsigned> max_open_files; // RLIMIT_NOFILE of the daemon
  // The user and group the daemon runs as, with no supplementary groups (a test run as root
  // starts it as an unprivileged user); the home must be theirs.
  std::optional<std::pair<uid_t, gid_t>> user = std::nullopt;
};

enum class StopBy { Shutdown, Interrupt, Kill };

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
  // Every line logged so far, including those the daemon wrote before its last answer.
  std::vector<std::string> lines() const;
  std::size_t count_lines(const std::string& text) const;
  std::string log_text() const;
  void signal(int sig);
  // Kills the daemon and every process of its group (the tools it runs) with SIGKILL.
  void kill_group();
  // Stops the daemon the given way and returns its exit status (none when it still ran after
  // `limit`; the group is then killed). Shutdown is sent over `endpoint`.
  std::optional<int> stop(StopBy how, const std::string& endpoint,
                          std::chrono::milliseconds limit = 30s);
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
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool reader_done_ = false;
};

// Whether the artifact index file's header has its recovery flag set (byte 9, bit 1): a daemon
// that ended in order closes the index and clears it. Throws when the file cannot be read.
bool index_needs_recovery(const fs::path& index);

// Runs `kestrum-daemon` with `args` in `home`, waits for it and returns (status, stdout+stderr).
std::pair<int, std::string> run_to_end(const TempHome& home, std::vector<std::string> args);

} // namespace kestrum_test_client
