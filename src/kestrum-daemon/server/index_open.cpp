#include "kestrum-daemon/server/index_open.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

std::expected<std::shared_ptr<ArtifactStore>, std::string>
open_artifact_index(const fs::path& path) {
  create_private_if_missing(path);
  std::expected<ArtifactStore, vora::Error> opened = ArtifactStore::open(path);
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
