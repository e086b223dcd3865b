/*
 * Reads a whole file in blocks of up to 4096 bytes, retrying interrupted reads and closing the
 * descriptor on each way out.
 */
#include "kestrum-launch/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrum_launch {

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Checked before appending, so `bytes` never outgrows `limit`; a file of exactly `limit` bytes
    // passes.
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

} // namespace kestrum_launch
