#include "kestrum-hash/hash_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/mapped_file.hpp"

namespace kestrum_hash {

namespace {

constexpr std::size_t kChunk = 1 << 20;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<ContentHash, platform::IoError> by_pread(int fd) {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kChunk]);
  StreamHasher hasher;
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.get(), kChunk, off);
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

std::expected<ContentHash, platform::IoError> by_mapping(int fd, std::size_t size) {
  auto map = platform::MappedFile::map(fd, size);
  if (!map) return std::unexpected(map.error());
  StreamHasher hasher;
  auto read = map->read_guarded([&](std::span<const std::uint8_t> bytes) { hasher.update(bytes); });
  if (!read) return std::unexpected(read.error());
  return hasher.finalize();
}

} // namespace

std::expected<ContentHash, platform::IoError> hash_file(const std::string& path,
                                                        ReadMethod method) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(platform::IoError::last());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(platform::IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(platform::IoError::from_errno(EISDIR));
  if (st.st_size == 0) return StreamHasher().finalize();
  if (method == ReadMethod::Mapped) return by_mapping(f.fd, static_cast<std::size_t>(st.st_size));
  return by_pread(f.fd);
}

std::expected<ContentHash, platform::IoError> hash_file(const std::string& path) {
  return hash_file(path, ReadMethod::Pread);
}

} // namespace kestrum_hash
