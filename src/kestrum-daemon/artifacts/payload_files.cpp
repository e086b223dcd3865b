/*
 * Writes, reads and checks payload files, and recognises the names of their temporaries. A write
 * goes through fill_temporary, which creates, fills and syncs a file beside the target, and then
 * through a rename to the final name. The readers open the file first and examine the open
 * descriptor, so the type and size they check belong to the very file they read. Functions that
 * build a path from a key refuse one that is not a record key. The temporary name made by
 * write_payload and the parser temporary_payload_pid must keep the same format.
 */
#include "kestrum-daemon/artifacts/payload_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "kestrum-artifact/artifact_index.hpp"
#include "platform/text_escape.hpp"

namespace kestrum_daemon::artifacts {

namespace {

// Makes temporary names unique within the process; the pid makes them unique across processes.
std::atomic<std::uint64_t> g_temp_counter{0};

// Owns one descriptor and closes it on every return path. It cannot be copied, since two owners
// would close the same number twice.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure (a delayed write error can surface here).
  bool close() {
    const int fd = fd_;
    // Cleared before the close, even if that fails, so the destructor cannot close a number the
    // system may already have given to another file.
    fd_ = -1;
    return ::close(fd) == 0;
  }

private:
  int fd_;
};

// A write may take only part of the bytes: if 4 of 10 are taken, the pointer moves by 4 and 6 are
// left. Empty input writes nothing and succeeds.
bool write_all(int fd, const platform::SharedBytes& bytes, platform::IoError& error) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = platform::IoError::last();
      return false;
    }
    // Reported as an error, because retrying a write that makes no progress could loop forever.
    if (n == 0) {
      error = platform::IoError::write_zero();
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the temporary file whole and syncs it; false with `error` set on any failure.
bool fill_temporary(const std::string& temp, const platform::SharedBytes& bytes,
                    std::optional<std::uint32_t> mode, platform::IoError& error) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(kDefaultPayloadMode)));
  if (fd.get() < 0) {
    error = platform::IoError::last();
    return false;
  }
  if (!write_all(fd.get(), bytes, error)) return false;
  // The mode given to open is reduced by the umask, so an exact mode needs fchmod. It comes before
  // the fsync so that the sync covers the new mode too.
  if (mode && ::fchmod(fd.get(), static_cast<mode_t>(*mode & kestrum_artifact::kModeMask)) != 0) {
    error = platform::IoError::last();
    return false;
  }
  if (::fsync(fd.get()) != 0 || !fd.close()) {
    // errno is saved here, before the destructor of `fd` can run another close and change it.
    error = platform::IoError::last();
    return false;
  }
  return true;
}

// False for an empty string, which rejects names with nothing between or after the dots.
bool digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

std::expected<void, PayloadWriteError> write_payload(const NormalizedPath& dir,
                                                     std::string_view key, std::size_t position,
                                                     const platform::SharedBytes& bytes,
                                                     std::optional<std::uint32_t> mode,
                                                     struct stat* written) {
  // Built before the key is checked only because the error reports it; no file is touched under an
  // invalid key.
  const NormalizedPath final_path = dir.join(kestrum_artifact::payload_file_name(key, position));
  if (!kestrum_artifact::is_record_key(key))
    return std::unexpected(PayloadWriteError{
        final_path,
        platform::IoError::other("invalid artifact key " + platform::debug_quoted(key))});
  // The temporary lies in the same directory as the payload, hence on the same file system, which
  // an atomic rename needs.
  const std::string temp =
      fmt::format("{}.tmp.{}.{}", final_path.path(), ::getpid(), g_temp_counter.fetch_add(1));
  platform::IoError error;
  if (!fill_temporary(temp, bytes, mode, error)) {
    ::unlink(temp.c_str());
    return std::unexpected(PayloadWriteError{final_path, std::move(error)});
  }
  if (::rename(temp.c_str(), final_path.path().c_str()) != 0) {
    // Saved before the unlink, which may overwrite errno.
    error = platform::IoError::last();
    ::unlink(temp.c_str());
    return std::unexpected(PayloadWriteError{final_path, std::move(error)});
  }
  // The rename moved the change time: the identity is taken from the final name.
  if (written && ::lstat(final_path.path().c_str(), written) != 0) *written = {};
  return {};
}

std::optional<platform::SharedBytes> read_payload(const NormalizedPath& dir, std::string_view key,
                                                  std::size_t position, std::uint64_t size,
                                                  struct stat* seen) {
  if (!kestrum_artifact::is_record_key(key)) return std::nullopt;
  const NormalizedPath path = dir.join(kestrum_artifact::payload_file_name(key, position));
  Fd fd(::open(path.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Checked before the buffer is allocated, so memory is taken only when the file really has the
  // recorded size.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return std::nullopt;
  // Filled as soon as the file passes the check, so it may be set even if the read below fails.
  if (seen) *seen = st;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(fd.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt; // an error, or the file shrank under us
    got += static_cast<std::size_t>(n);
  }
  // One byte more than recorded means the file grew after the fstat.
  std::uint8_t extra = 0;
  // Only a result of 0, the end of the file, is accepted. For a recorded size of 5 this asks for a
  // sixth byte.
  if (::pread(fd.get(), &extra, 1, static_cast<off_t>(got)) != 0) return std::nullopt;
  return platform::SharedBytes(std::move(buf));
}

// Hashes the file in blocks of 64 KiB, so memory use does not grow with its size. `seen` may be
// filled even when the answer is false.
bool file_holds(const NormalizedPath& path, std::uint64_t size,
                const kestrum_hash::ContentHash& hash, struct stat& seen) {
  Fd fd(::open(path.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (::fstat(fd.get(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
      static_cast<std::uint64_t>(seen.st_size) != size)
    return false;
  kestrum_hash::StreamHasher hasher;
  std::uint8_t buffer[65536];
  std::uint64_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    got += static_cast<std::uint64_t>(n);
  }
  // The count catches a file whose length changed after the fstat.
  return got == size && hasher.finalize() == hash;
}

bool payload_in_place(const NormalizedPath& dir, std::string_view key, std::size_t position,
                      std::uint64_t size) {
  if (!kestrum_artifact::is_record_key(key)) return false;
  const NormalizedPath path = dir.join(kestrum_artifact::payload_file_name(key, position));
  struct stat st {};
  // lstat describes a link itself, so a link to a file of the right size does not pass. The
  // contents are not read: other bytes of the same length count as in place.
  return ::lstat(path.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

std::optional<std::uint32_t> temporary_payload_pid(std::string_view name) {
  // "{key}_{i}.tmp.{pid}.{n}": read from the back, the key may hold anything but "/".
  const std::size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos || !digits(name.substr(last_dot + 1))) return std::nullopt;
  // For "legacy.stem_3.tmp.42.1" this finds the dot before 42, leaving "legacy.stem_3.tmp" as the
  // head; the dot inside the key is never looked at.
  const std::size_t pid_dot = name.rfind('.', last_dot - 1);
  if (pid_dot == std::string_view::npos || last_dot == 0) return std::nullopt;
  const std::string_view pid = name.substr(pid_dot + 1, last_dot - pid_dot - 1);
  if (!digits(pid)) return std::nullopt;
  const std::string_view head = name.substr(0, pid_dot);
  constexpr std::string_view kTmp = ".tmp";
  if (!head.ends_with(kTmp)) return std::nullopt;
  const std::string_view payload = head.substr(0, head.size() - kTmp.size());
  const std::size_t underscore = payload.rfind('_');
  // The output index must be a number and the key before it must not be empty.
  if (underscore == std::string_view::npos || underscore == 0 ||
      !digits(payload.substr(underscore + 1)))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  // A pid of digits can still be too large for 32 bits, as 99999999999 is; such a name is refused,
  // not cut down.
  if (ec != std::errc{} || end != pid.data() + pid.size()) return std::nullopt;
  return value;
}

} // namespace kestrum_daemon::artifacts
