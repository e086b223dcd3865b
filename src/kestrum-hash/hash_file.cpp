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

platform::IoError changed_while_read() {
  return platform::IoError::other("file changed while it was read");
}

// Reads the `size` bytes the file had when it was opened; a file that shrank meanwhile is an
// error. The last read asks for one byte more: a file that holds more than its size said (it
// grew, or it is a kernel file such as those under /proc, whose size is 0 whatever they hold) is
// refused rather than hashed short.
std::expected<FileHash, platform::IoError> by_pread(int fd, std::size_t size) {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadBuffer]);
  Reader r;
  std::size_t off = 0;
  for (;;) {
    const std::size_t left = size - off;
    const std::size_t want = left < kReadBuffer ? left + 1 : kReadBuffer;
    const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::IoError::last());
    }
    // Cut short of its size: what was read is no state the file had.
    if (n == 0) {
      if (off < size) return std::unexpected(changed_while_read());
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    if (got > left) return std::unexpected(changed_while_read());
    r.feed({buf.get(), got});
    off += got;
    // Short of the byte past the size: that is the end, and no further read is needed.
    if (got == left && want == left + 1) break;
  }
  return r.finish();
}

// Size and modification time only: the change time also moves when the file is renamed over
// or linked, which leaves the bytes alone.
bool same_content_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A truncation that ends inside the last mapped page raises no SIGBUS: the rest of that page
// reads as zeros. The file is looked at again once it has been read, and a change is an error.
std::expected<FileHash, platform::IoError> by_mapping(int fd, const struct stat& opened) {
  const auto size = static_cast<std::size_t>(opened.st_size);
  auto map = platform::MappedFile::map(fd, size);
  if (!map) return std::unexpected(map.error());
  Reader r;
  auto read = map->read_guarded([&](std::span<const std::uint8_t> bytes) {
    for (std::size_t off = 0; off < bytes.size(); off += kPiece)
      r.feed(bytes.subspan(off, std::min(kPiece, bytes.size() - off)));
  });
  // The guard's end of file is a truncation during the read.
  if (!read) return std::unexpected(changed_while_read());
  struct stat now;
  if (::fstat(fd, &now) != 0) return std::unexpected(platform::IoError::last());
  if (!same_content_state(opened, now)) return std::unexpected(changed_while_read());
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
  // An empty file is read too: it must still be empty.
  const ReadMethod method =
      size == 0 ? ReadMethod::Pread
                : forced.value_or(size < kMapFromSize ? ReadMethod::Pread : ReadMethod::Mapped);
  if (method == ReadMethod::Mapped) return by_mapping(f.fd, st);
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
