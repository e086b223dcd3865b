#include "kestrum-hash/hash_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace kestrum_hash {

namespace {
constexpr std::size_t kChunk = 1 << 20;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
} // namespace

std::expected<ContentHash, platform::IoError> hash_file(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(platform::IoError::last());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(platform::IoError::last());
  StreamHasher hasher;
  if (st.st_size == 0) return hasher.finalize();
  // pread in large chunks: unlike a mapping, a concurrent truncation cannot raise SIGBUS here.
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kChunk]);
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(f.fd, buf.get(), kChunk, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::IoError::last());
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.get(), static_cast<std::size_t>(n)));
    off += n;
  }
  return hasher.finalize();
}

} // namespace kestrum_hash
