#include "kestrum-hash/hash_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "platform/mapped_file.hpp"

namespace kestrum_hash {

namespace {

// Large enough that one read takes any file below the mapping threshold.
constexpr std::size_t kReadBuffer = kMapFromSize;
// The mapping is hashed and scanned piece by piece, so the scan finds the bytes still in cache.
constexpr std::size_t kPiece = 64 * 1024;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Reader {
  StreamHasher hasher;
  ClockMacroScanner scanner;
  void feed(std::span<const std::uint8_t> bytes) {
    hasher.update(bytes);
    scanner.feed(bytes);
  }
  FileHash finish() { return {hasher.finalize(), scanner.finish()}; }
};

// Reads the `size` bytes the file had when it was opened (fewer if it shrank meanwhile).
std::expected<FileHash, platform::IoError> by_pread(int fd, std::size_t size) {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadBuffer]);
  Reader r;
  std::size_t off = 0;
  while (off < size) {
    const ssize_t n =
        ::pread(fd, buf.get(), std::min(kReadBuffer, size - off), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::IoError::last());
    }
    if (n == 0) break;
    r.feed({buf.get(), static_cast<std::size_t>(n)});
    off += static_cast<std::size_t>(n);
  }
  return r.finish();
}

std::expected<FileHash, platform::IoError> by_mapping(int fd, std::size_t size) {
  auto map = platform::MappedFile::map(fd, size);
  if (!map) return std::unexpected(map.error());
  Reader r;
  auto read = map->read_guarded([&](std::span<const std::uint8_t> bytes) {
    for (std::size_t off = 0; off < bytes.size(); off += kPiece)
      r.feed(bytes.subspan(off, std::min(kPiece, bytes.size() - off)));
  });
  if (!read) return std::unexpected(read.error());
  return r.finish();
}

std::expected<FileHash, platform::IoError> hash_with(const std::string& path,
                                                     std::optional<ReadMethod> forced) {
  // Non-blocking: opening a named pipe for reading would otherwise wait for a writer.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return std::unexpected(platform::IoError::last());
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(platform::IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(platform::IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(platform::IoError::other("not a regular file"));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return Reader().finish();
  const ReadMethod method =
      forced.value_or(size < kMapFromSize ? ReadMethod::Pread : ReadMethod::Mapped);
  if (method == ReadMethod::Mapped) return by_mapping(f.fd, size);
  return by_pread(f.fd, size);
}

} // namespace

std::expected<FileHash, platform::IoError> hash_file(const std::string& path) {
  return hash_with(path, std::nullopt);
}

std::expected<FileHash, platform::IoError> hash_file(const std::string& path, ReadMethod method) {
  return hash_with(path, method);
}

} // namespace kestrum_hash
