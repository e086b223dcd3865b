/*
 * Checks the cache folder in a fixed order: absolute path, creation, being a directory, being
 * writable, and last the artifact index inside it. Each step returns the one message that fits its
 * failure, so a later step can rely on the earlier ones having passed.
 */
#include "kestrum-daemon/server/cache_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "kestrum-core/config.hpp"
#include "platform/io_error.hpp"

namespace kestrum_daemon::server {

namespace {

constexpr std::string_view kSetHome = "set HOME to a directory this user can write";

} // namespace

std::expected<void, std::string> prepare_cache_root(const kestrum_core::NormalizedPath& root,
                                                    const std::optional<std::string>& home) {
  const std::string& dir = root.path();
  // Must come before mkdir, which would resolve a relative path against the current directory.
  // With HOME set to "work" the message says "not an absolute path (work)".
  if (!dir.starts_with('/'))
    return std::unexpected(
        fmt::format("HOME is {}: the cache folder is $HOME/.kestrum and needs an "
                    "absolute HOME; {}",
                    home ? "not an absolute path (" + *home + ")" : "not set", kSetHome));
  // mkdir makes only the last component, so a missing HOME gives ENOENT and is not created. EEXIST
  // is also the answer for a plain file, which the stat below sorts out.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Saved at once, because building the strings below may change errno.
    const int err = errno;
    const std::string shown = home.value_or(dir);
    if (err == ENOENT || err == ENOTDIR)
      return std::unexpected(fmt::format("HOME ({}) does not exist or is not a directory: the "
                                         "cache folder {} cannot be made there; {}",
                                         shown, dir, kSetHome));
    return std::unexpected(fmt::format("cannot make the cache folder {}: {} — HOME ({}) is not "
                                       "writable; {}",
                                       dir, platform::IoError::from_errno(err).message(), shown,
                                       kSetHome));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(
        fmt::format("the cache folder {} is not a directory: move it away, and the daemon makes "
                    "a new one",
                    dir));
  // Making an entry in a directory needs both write and search permission.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return std::unexpected(fmt::format("the cache folder {} is not writable: {}", dir,
                                       platform::IoError::last().message()));
  // The engine would report only the system's word for it.
  const std::string index = kestrum_core::config::index_path(root).path();
  // A missing index is fine: lstat fails and the check passes.
  if (::lstat(index.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("the artifact index {} is a directory, not a file: move it "
                                       "away, and the daemon makes a new index",
                                       index));
  return {};
}

} // namespace kestrum_daemon::server
