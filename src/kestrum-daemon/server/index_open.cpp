#include "kestrum-daemon/server/index_open.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "kestrum-daemon/server/server_state.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"

namespace kestrum_daemon::server {

namespace {

namespace fs = std::filesystem;
using kestrum_artifact::ArtifactStore;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Where the serving mark lies: past any index the engine could write.
constexpr off_t kMarkOffset = off_t{1} << 62;
constexpr std::chrono::milliseconds kRetryPause{50};

struct flock mark_range(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kMarkOffset;
  range.l_len = 1;
  return range;
}

bool is_busy(const vora::Error& error) {
  return error.is<vora::DatabaseAlreadyOpen>();
}

std::string in_use(const fs::path& path) {
  return fmt::format("the cache folder {} is in use by another daemon (its artifact index {} is "
                     "locked): stop that daemon, or start this one with another HOME",
                     path.parent_path().native(), path.native());
}

// A new index file is made private before the engine opens it: the records hold the tools'
// output texts and the names of what was built.
void create_private_if_missing(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Moves the damaged file at `path` aside, unless another process holds it (the engine's lock)
// or it is no longer the file that failed. Returns where it went.
std::expected<fs::path, std::string> set_aside(const fs::path& path) {
  Fd held{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (held.fd < 0) return std::unexpected(platform::IoError::last().message());
  struct stat opened {};
  if (::fstat(held.fd, &opened) != 0) return std::unexpected(platform::IoError::last().message());
  if (!S_ISREG(opened.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Two daemons starting on one damaged index: the one that lost must not move the winner's new
  // file. Holding the lock, the path must still name the file that was found damaged.
  if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(platform::IoError::last().message());
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino)
    return std::unexpected(std::string("the file was replaced meanwhile"));
  const std::string base = path.native() + fmt::format(".corrupt-{}", now_secs());
  for (unsigned n = 0;; ++n) {
    const fs::path target = n == 0 ? fs::path(base) : fs::path(fmt::format("{}.{}", base, n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    if (errno != EEXIST) return std::unexpected(platform::IoError::last().message());
  }
}

} // namespace

std::optional<ServingMark> ServingMark::take(const fs::path& index) {
  const int fd = ::open(index.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock range = mark_range(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return ServingMark(fd);
}

bool ServingMark::held_elsewhere(const fs::path& index) {
  Fd fd{::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (fd.fd < 0) return false;
  struct flock range = mark_range(F_WRLCK);
  return ::fcntl(fd.fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

void ServingMark::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<std::shared_ptr<ArtifactStore>, std::string>
open_artifact_index(const fs::path& path, std::chrono::milliseconds lock_wait) {
  create_private_if_missing(path);
  std::expected<ArtifactStore, vora::Error> opened = ArtifactStore::open(path);
  if (!opened && is_busy(opened.error())) {
    if (ServingMark::held_elsewhere(path)) return std::unexpected(in_use(path));
    if (lock_wait.count() > 0) {
      platform::log::info(
          "kestrum_daemon::server",
          fmt::format("the artifact index {} is still held by a daemon that is stopping: waiting "
                      "up to {} s for it",
                      path.native(),
                      std::chrono::duration_cast<std::chrono::seconds>(lock_wait).count()));
      const auto until = std::chrono::steady_clock::now() + lock_wait;
      while (!opened && is_busy(opened.error()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kRetryPause);
        if (ServingMark::held_elsewhere(path)) return std::unexpected(in_use(path));
        opened = ArtifactStore::open(path);
      }
      if (!opened && is_busy(opened.error()))
        return std::unexpected(fmt::format(
            "the artifact index {} is still locked by another process after {} s: stop it, or "
            "wait for it to end, then start again",
            path.native(), std::chrono::duration_cast<std::chrono::seconds>(lock_wait).count()));
    }
  }
  if (!opened && kestrum_artifact::is_damaged_index(opened.error())) {
    if (auto moved = set_aside(path)) {
      platform::log::warn("kestrum_daemon::server",
                          fmt::format("damaged artifact index moved to {}: {} — starting with a "
                                      "new index",
                                      moved->native(), opened.error().message()));
      create_private_if_missing(path);
      opened = ArtifactStore::open(path);
    }
  }
  if (!opened)
    return std::unexpected(fmt::format("failed to open artifact index at {}: {}", path.native(),
                                       opened.error().message()));
  return std::make_shared<ArtifactStore>(std::move(*opened));
}

} // namespace kestrum_daemon::server
