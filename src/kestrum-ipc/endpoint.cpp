#include "kestrum-ipc/endpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "kestrum-ipc/unix_socket.hpp"
#include "platform/process_alive.hpp"
#include "platform/utf8.hpp"

namespace kestrum_ipc {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !platform::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

} // namespace

std::string default_endpoint() {
  if (auto runtime = env_text("XDG_RUNTIME_DIR")) return *runtime + "/kestrum/sock";
  // Not USER: it is unset in many shells (every user would share one folder), and anyone may set
  // it to another user's name.
  return fmt::format("/tmp/kestrum-{}/sock", ::getuid());
}

kestrum_core::NormalizedPath lock_file_path() {
  return kestrum_core::NormalizedPath(unix_socket::directory_of(default_endpoint()))
      .join("daemon.lock");
}

std::expected<void, platform::IoError> write_lock_file(std::uint32_t pid) {
  const kestrum_core::NormalizedPath path = lock_file_path();
  if (auto made = unix_socket::create_private_dir(unix_socket::directory_of(path.path())); !made)
    return std::unexpected(made.error());
  // The truncating open below must not reach another file through a link that someone else
  // planted in the directory, or through a directory that is itself a link.
  const std::string dir = unix_socket::directory_of(path.path());
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 &&
      (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && (st.st_uid != ::geteuid() ||
                                                       (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))))
    return std::unexpected(platform::IoError::other(
        fmt::format("lock file directory {} is a link or not private to this user", dir)));
  // O_NOFOLLOW: a link planted at the lock file's name must not redirect the write.
  const unix_socket::Fd fd(
      ::open(path.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(platform::IoError::last());
  const std::string text = std::to_string(pid);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::IoError::last());
    }
    if (n == 0) return std::unexpected(platform::IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void remove_lock_file() {
  ::unlink(lock_file_path().path().c_str());
}

bool is_process_alive(std::uint32_t pid) {
  return platform::is_process_alive(pid);
}

} // namespace kestrum_ipc
