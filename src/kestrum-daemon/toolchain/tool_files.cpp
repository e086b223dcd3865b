/*
 * Answers questions about paths and files from the path text or from fresh system calls, without
 * caching anything about a file. File times are converted to system clock points, so that a floor
 * taken before a tool starts can be compared with the stamps of the files it leaves. Failed
 * lookups come back as false, an empty optional or an identity without a stamp; only read_output
 * also gives a message.
 */
#include "kestrum-daemon/toolchain/tool_files.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/io_error.hpp"

namespace kestrum_daemon::toolchain {

// A shared prefix is not enough, the match must end at a path separator: "/a/b" contains "/a/b/c"
// and itself, but not "/a/bc". A directory that ends in "/", such as the root, brings its own
// separator. An empty entry is ignored, since it would be a prefix of every path.
bool inside_any(const NormalizedPath& path, std::span<const NormalizedPath> dirs) {
  for (const NormalizedPath& d : dirs) {
    const std::string& dir = d.path();
    if (!dir.empty() && path.path().starts_with(dir) &&
        (dir.back() == '/' || path.path().size() == dir.size() || path.path()[dir.size()] == '/'))
      return true;
  }
  return false;
}

std::chrono::system_clock::time_point time_point_of(const struct timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

std::chrono::system_clock::time_point time_point_of(const kestrum_fscache::FileTime& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.sec) + std::chrono::nanoseconds(t.nsec)));
}

std::chrono::system_clock::time_point file_time_floor() {
  // The clock's resolution is asked for once, on the first call, and then reused; 10 ms stands in
  // when it cannot be read.
  static const std::chrono::nanoseconds lag = [] {
    struct timespec res {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0)
      return std::chrono::nanoseconds(10'000'000);
    return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
  }();
  // With a resolution of 4 ms this estimate is the present time less 4 ms.
  const auto by_clock = std::chrono::system_clock::now() -
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(lag);
  // Files are stamped from the kernel's coarse clock, which can lag the precise one by more than
  // its resolution when ticks come late (a loaded or virtual machine): the floor is that clock's
  // own reading, never later than the estimate. No descriptor is kept for it.
  timespec coarse{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) != 0) return by_clock;
  return std::min(by_clock, time_point_of(coarse));
}

// A stamp equal to `started` counts as written since, which matters because coarse stamps often
// coincide. A file that cannot be stat'ed counts as not written.
bool written_since(const NormalizedPath& path, std::chrono::system_clock::time_point started) {
  struct stat st {};
  return ::stat(path.path().c_str(), &st) == 0 &&
         (time_point_of(st.st_mtim) >= started || time_point_of(st.st_ctim) >= started);
}

std::optional<std::chrono::system_clock::time_point> modification_time(const NormalizedPath& path) {
  struct stat st {};
  if (::stat(path.path().c_str(), &st) != 0) return std::nullopt;
  return time_point_of(st.st_mtim);
}

// A failed stat still gives an identity for the path, with no stamp in it.
kestrum_fscache::FileIdentity identify(const NormalizedPath& path) {
  auto st = kestrum_fscache::stat_path(path.path());
  if (!st) return kestrum_fscache::FileIdentity{path, std::nullopt};
  return kestrum_fscache::FileIdentity{path, st->stamp};
}

bool special_file(const NormalizedPath& path) {
  struct stat st {};
  return ::stat(path.path().c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// `error` is set only when the result is none; a successful read leaves it as it was.
std::optional<std::string> read_output(const NormalizedPath& path, std::string& error) {
  int fd = ::open(path.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = platform::IoError::last().message();
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data was read, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is taken before the close, which may change errno.
      error = platform::IoError::last().message();
      ::close(fd);
      return std::nullopt;
    }
    // Zero bytes mean the end of the file, so an empty file gives an empty string and not none.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

} // namespace kestrum_daemon::toolchain
