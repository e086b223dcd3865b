/*
 * Implements the file backend with `flock` for exclusion and `pread`/`pwrite` for data. Opening a
 * path ends in `create`, which takes the lock before a backend object exists, and the destructor
 * gives lock and descriptor back. Transfers loop until the full length is done, so callers see
 * either success or an error, not a short count. Failures reach the caller as `StorageError`,
 * built from `errno` or from a fixed message.
 */
#include "vora/tree_store/page_store/file_backend/unix.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vora::tree_store::page_store::file_backend {

namespace {

// The largest transfer one pread or pwrite is asked for.
constexpr std::size_t kMaxChunk = 2147483647;

// Reads `errno`, so call it directly after the failed system call, before anything else can
// overwrite it.
std::unexpected<StorageError> last_error() {
  return std::unexpected(StorageError::io(platform::IoError::last()));
}

} // namespace

std::expected<FileBackend, DatabaseError> FileBackend::create(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because `close` may change `errno`. With `LOCK_NB` a lock held elsewhere shows
    // up as `EWOULDBLOCK` instead of making the caller wait.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(DatabaseError{DatabaseAlreadyOpen{}});
    return std::unexpected(DatabaseError{StorageError::io(platform::IoError::from_errno(err))});
  }
  return FileBackend(fd);
}

std::expected<FileBackend, DatabaseError> FileBackend::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(DatabaseError{StorageError::io(platform::IoError::last())});
  // `create` closes the descriptor when locking fails, so nothing is left to clean up here.
  return create(fd);
}

FileBackend::~FileBackend() {
  // A moved-from backend holds -1 and owns nothing; without this test it would act on an invalid
  // descriptor.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string FileBackend::debug() const {
  return fmt::format("FileBackend {{ file: File {{ fd: {} }} }}", fd_);
}

std::expected<std::uint64_t, StorageError> FileBackend::len() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::vector<std::uint8_t>, StorageError> FileBackend::read(std::uint64_t offset,
                                                                         std::size_t length) const {
  if (length == 0) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(length);
  std::size_t done = 0;
  while (done < length) {
    // `pread` may return fewer bytes than asked, so `done` carries the progress between rounds. A
    // read of 3221225472 bytes asks for 2147483647 first and leaves the remainder to later rounds.
    const std::size_t want = std::min(length - done, kMaxChunk);
    const ssize_t n = ::pread(fd_, out.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Zero means end of file. Without this exit the loop would spin forever, as `done` would stop
    // growing.
    if (n == 0)
      return std::unexpected(
          StorageError::io(platform::IoError::other("failed to fill whole buffer")));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::expected<void, StorageError> FileBackend::set_len(std::uint64_t length) {
  // `off_t` is signed, so a larger value would turn negative in the cast below.
  if (length > static_cast<std::uint64_t>(LLONG_MAX))
    return std::unexpected(StorageError::io(platform::IoError::other("invalid input: length")));
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, StorageError> FileBackend::sync_data(SyncMode mode) {
  // Both modes are a full data sync here: it also keeps the ordering promise of a barrier. A
  // failed sync is never tried again (the kernel may have dropped the dirty pages); the cached
  // file's latch refuses every later operation instead.
  if (mode == SyncMode::Barrier) {
    if (::fdatasync(fd_) != 0) return last_error();
    return {};
  }
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::expected<void, StorageError> FileBackend::write(std::uint64_t offset,
                                                     std::span<const std::uint8_t> bytes) {
  // An empty span skips the loop and succeeds. An error part way leaves the bytes already
  // transferred in the file; nothing is rolled back.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t want = std::min(bytes.size() - done, kMaxChunk);
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0)
      return std::unexpected(
          StorageError::io(platform::IoError::other("failed to write whole buffer")));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

} // namespace vora::tree_store::page_store::file_backend
