/*
 * Builds socket addresses and descriptors, prepares the directory a socket lives in, and asks the
 * kernel who is at the other end of a connection. `prepare_socket_dir` first lets
 * `create_private_dir` make what is missing and then judges whatever stands at the path, so a
 * directory that was already there meets the same checks as a new one. `require_same_user` builds
 * on `peer_uid` in the same way. Nothing here keeps state between calls, and failures come back as
 * values.
 */
#include "kestrum-ipc/unix_socket.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestrum_ipc::unix_socket {

std::expected<sockaddr_un, platform::IoError> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero: with the 108 bytes Linux gives `sun_path`,
  // 107 fit and 108 do not. An embedded zero would cut the name short and so address another file.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
    return std::unexpected(platform::IoError::from_errno(path.empty() ? ENOENT : ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::string directory_of(const std::string& path) {
  // "/run/x/sock" gives "/run/x"; a bare "sock" has no parent and becomes ".".
  const std::string parent = std::filesystem::path(path).parent_path().native();
  return parent.empty() ? "." : parent;
}

std::expected<void, platform::IoError> create_private_dir(const std::string& dir) {
  struct stat st;
  // Anything at the path counts as existing, even a dangling link or a plain file;
  // `prepare_socket_dir` does the judging.
  if (::lstat(dir.c_str(), &st) == 0) return {};
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(platform::IoError::from_errno(ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Another process made it since the `lstat`; it is left as it is, like one that was there
    // before.
    if (errno == EEXIST) return {};
    return std::unexpected(platform::IoError::last());
  }
  // The process mask may have taken bits away from 0700; set exactly that.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(platform::IoError::last());
  return {};
}

std::expected<void, IpcError> prepare_socket_dir(const std::string& socket_path) {
  const std::string dir = directory_of(socket_path);
  if (auto made = create_private_dir(dir); !made)
    return std::unexpected(IpcError::from_io(made.error()));
  struct stat st;
  // `lstat` and not `stat`, so that a link is seen as itself and not as the directory it leads to.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(IpcError::from_io(platform::IoError::last()));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(
        IpcError::endpoint(fmt::format("socket directory {} is a symbolic link", dir)));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(
        IpcError::endpoint(fmt::format("socket directory {} is not a directory", dir)));
  if (st.st_uid != ::geteuid())
    return std::unexpected(IpcError::endpoint(
        fmt::format("socket directory {} belongs to uid {}, not to this user (uid {})", dir,
                    st.st_uid, ::geteuid())));
  // Mode 0770 has the group write bit 0020 and is refused; 0755 passes, since reading is allowed.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(IpcError::endpoint(
        fmt::format("socket directory {} is writable by group or others (mode {:o})", dir,
                    st.st_mode & 07777)));
  return {};
}

std::expected<Fd, platform::IoError> new_socket(Mode mode) {
  // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (mode == Mode::NonBlocking ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(AF_UNIX, flags, 0);
  if (fd < 0) return std::unexpected(platform::IoError::last());
  return Fd(fd);
}

std::expected<uid_t, platform::IoError> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(platform::IoError::last());
  return cred.uid;
}

std::expected<PeerProcess, platform::IoError> peer_process(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(platform::IoError::last());
  // An unreadable mask leaves the field empty and does not fail the call.
  return PeerProcess{cred.pid, cred.pid > 0 ? process_umask(cred.pid) : std::nullopt};
}

std::optional<mode_t> process_umask(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Gathered whole before the search, since the field may straddle two reads.
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The leading newline ties the match to the start of a line.
  constexpr std::string_view kField = "\nUmask:";
  const auto at = text.find(kField);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + kField.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  mode_t mask = 0;
  std::size_t digits = 0;
  // Octal digits: "0022" goes 0, 0, 2, 18, which is 022.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i, ++digits)
    mask = mask * 8 + static_cast<mode_t>(text[i] - '0');
  // An 8, a letter or any other character right after the digits makes the value unreadable rather
  // than shortened.
  if (digits == 0 || (i < text.size() && text[i] != '\n') || mask > 0777) return std::nullopt;
  return mask;
}

std::expected<void, IpcError> require_same_user(int fd, const std::string& path) {
  const auto uid = peer_uid(fd);
  if (!uid) return std::unexpected(IpcError::from_io(uid.error()));
  // Root is no exception: a peer of uid 0 is refused unless this process runs as root too.
  if (*uid != ::geteuid())
    return std::unexpected(IpcError::endpoint(fmt::format(
        "the process at {} runs as uid {}, not as this user (uid {})", path, *uid, ::geteuid())));
  return {};
}

} // namespace kestrum_ipc::unix_socket
