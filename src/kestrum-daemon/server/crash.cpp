/*
 * Panics come in through the hook, which renders a backtrace and a message, then appends a report
 * to a file and prints one line to standard error. The hook's directory and mutex live in one
 * shared state, so installation stores the directory before it registers the hook. The report
 * writer can also be called alone and takes a file lock of its own. The start-up scan shares no
 * memory with the hook: it works from the file names in the directory, and reads from each
 * unmarked report just the lines that the summary test accepts.
 */
#include "kestrum-daemon/server/crash.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kestrum-daemon/server/version.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace kestrum_daemon::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kestrum_daemon::crash";

// The hook's directory and the lock that makes reports of concurrent panics one at a time. Set
// once at start-up; the hook is the one process-wide service allowed to keep state.
struct HookState {
  // Held by the hook from reading `crash_dir` until its standard-error line is out, so the output
  // of two panicking threads does not mix.
  std::mutex mu;
  fs::path crash_dir;
};
HookState& hook_state() {
  static HookState s;
  return s;
}

// A clock set before 1970 gives 0; a plain cast would turn -1 into a huge unsigned number.
std::uint64_t unix_seconds_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// False on any error but EINTR; what was written up to then stays in the file.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // `write` may take less than it was given: with 40 of 100 bytes taken, the next round offers
    // the other 60.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `_Z1fv` becomes `f()`; a name that fails to demangle is returned as it came. The demangler
// allocates its result with malloc, hence `free` as the deleter.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

backtrace_state* symbolizer() {
  // Made once, used by every thread afterwards; errors (no debug info) only cost detail.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct Frames {
  std::string text;
  int index = 0;
};

// Returning 0 tells libbacktrace to go on to the next frame. A frame without a symbol shows its
// address in hex, and one without a source file gets no "at" line.
int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto& frames = *static_cast<Frames*>(data);
  if (pc == static_cast<std::uintptr_t>(-1)) return 0; // the end-of-stack sentinel
  const std::string name = function ? demangle(function) : fmt::format("{:#x}", pc);
  fmt::format_to(std::back_inserter(frames.text), "{:>4}: {}\n", frames.index++, name);
  if (file) fmt::format_to(std::back_inserter(frames.text), "             at {}:{}\n", file, line);
  return 0;
}

} // namespace

std::string_view build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string panic_message(const platform::Panic& p) {
  const auto& loc = p.location();
  return fmt::format("panicked at '{}', {}:{}:{}", p.message(), loc.file_name(), loc.line(),
                     loc.column());
}

std::string capture_backtrace() {
  Frames frames;
  // The skip count of 1 leaves this function's own frame out. Without a symbolizer state the text
  // stays empty and the report is still written.
  if (auto* state = symbolizer())
    backtrace_full(
        state, 1, on_frame, [](void*, const char*, int) {}, &frames);
  return frames.text;
}

std::string crash_report_text(std::string_view panic_message, std::string_view backtrace,
                              std::uint32_t pid, std::uint64_t unix_seconds) {
  return fmt::format("kestrum daemon crash report\n"
                     "===========================\n"
                     "Version: {}\n"
                     "OS: {}\n"
                     "Arch: {}\n"
                     "PID: {}\n"
                     "Timestamp: {}\n"
                     "\n"
                     "Panic:\n"
                     "{}\n"
                     "\n"
                     "Backtrace:\n"
                     "{}\n",
                     kDaemonVersion, build_os(), build_arch(), pid, unix_seconds, panic_message,
                     backtrace);
}

std::optional<fs::path> write_crash_dump(const fs::path& crash_dir, std::string_view panic_message,
                                         std::string_view backtrace) {
  std::error_code ec;
  fs::create_directories(crash_dir, ec);
  if (ec) return std::nullopt;
  // Read once, so the number in the file name and the report's timestamp agree.
  const std::uint64_t now = unix_seconds_now();
  const fs::path path = crash_dir / fmt::format("crash-{}.txt", now);
  std::string text =
      crash_report_text(panic_message, backtrace, static_cast<std::uint32_t>(::getpid()), now);

  // Appending keeps an earlier report of the same second; the lock orders writers of other
  // processes sharing the directory.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  ::flock(fd, LOCK_EX);
  struct stat st {};
  // The size is read after the lock call, so it includes what a writer that held the lock before
  // has appended. A new file has size 0 and gets no separator.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.insert(text.begin(), '\n');
  // The result is kept until the file is unlocked and closed, so a failed write releases both too.
  const bool ok = write_all(fd, text);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!ok) return std::nullopt;
  return path;
}

void install_panic_hook(fs::path crash_dir) {
  {
    std::lock_guard lock(hook_state().mu);
    hook_state().crash_dir = std::move(crash_dir);
  }
  // Creates the shared state at start-up instead of inside the first panic.
  symbolizer();
  platform::set_crash_hook(&crash_panic_hook);
}

void crash_panic_hook(const platform::Panic& p) noexcept {
  try {
    // Trace and message are built before the lock is taken, so slow symbolising does not hold up
    // other panicking threads.
    const std::string trace = capture_backtrace();
    const std::string message = panic_message(p);
    std::lock_guard lock(hook_state().mu);
    const auto path = write_crash_dump(hook_state().crash_dir, message, trace);
    const std::string line =
        path ? fmt::format("[kestrum] daemon crashed — dump written to {}\n", path->string())
             : fmt::format("[kestrum] daemon crashed — failed to write crash dump\n\n"
                           "[kestrum] {}\n",
                           message);
    write_all(STDERR_FILENO, line);
  } catch (...) {
    // The exception may come from a failed allocation, so this is a fixed text that needs no
    // formatting.
    write_all(STDERR_FILENO, "[kestrum] daemon crashed — failed to write crash dump\n");
  }
}

bool is_crash_summary_line(std::string_view line) {
  return line.starts_with("Panic:") || line.starts_with("Version:");
}

namespace {

std::string summarize(const fs::path& report) {
  std::ifstream in(report, std::ios::binary);
  if (!in) return "unable to read crash dump";
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return "unable to read crash dump";
  const std::string text = std::move(buf).str();
  // The whole file is checked: one bad byte anywhere replaces the summary, even when the first
  // lines are readable.
  if (!platform::is_valid_utf8(text)) return "unable to read crash dump";

  std::string summary;
  // Stops at two matches, so a file holding several appended reports is summed up by its first
  // one.
  int taken = 0;
  std::string_view rest = text;
  while (!rest.empty() && taken < 2) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_crash_summary_line(line)) continue;
    if (taken++ > 0) summary += ", ";
    summary += line;
  }
  return summary;
}

} // namespace

void check_previous_crashes(const fs::path& crash_dir) {
  std::error_code ec;
  fs::directory_iterator it(crash_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path report = it->path();
    if (report.extension() != ".txt") continue;
    fs::path marker = report;
    // `crash-5.txt` is paired with `crash-5.reported`, whose extension the test above skips if the
    // walk meets it.
    marker.replace_extension("reported");
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0) continue;

    const std::string summary = summarize(report);
    // Logged before the marker is made: a process that ends in between repeats the warning at the
    // next start instead of losing it. The same happens when the marker cannot be created.
    platform::log::warn(kTarget, fmt::format("daemon crashed during previous session: {}\n  {}",
                                             report.string(), summary));
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
}

} // namespace kestrum_daemon::server
