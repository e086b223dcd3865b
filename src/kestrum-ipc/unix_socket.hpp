// The Unix-domain socket plumbing under the listener and the connections: owned descriptors,
// socket addresses, the private socket directory, peer credentials. Every descriptor made here
// is close-on-exec. Thread-safety: free functions, callable from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "kestrum-ipc/error.hpp"
#include "platform/io_error.hpp"

namespace kestrum_ipc::unix_socket {

// An owned file descriptor.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

// The address of `path`; ENAMETOOLONG when it does not fit.
std::expected<sockaddr_un, platform::IoError> address_of(const std::string& path);

// The directory a socket path lives in ("." for a bare file name).
std::string directory_of(const std::string& path);

// Creates `dir` with mode 0700 (missing parents with 0777 before the process mask); an existing
// directory is left as it is.
std::expected<void, platform::IoError> create_private_dir(const std::string& dir);

// Makes sure the socket's directory exists and is safe to listen in: a real directory (not a
// symbolic link) owned by this user with no group or other write permission. An unsafe one is
// `IpcError::Endpoint`.
std::expected<void, IpcError> prepare_socket_dir(const std::string& socket_path);

// A new stream socket, close-on-exec; non-blocking when `nonblocking` is NonBlocking.
enum class Mode { Blocking, NonBlocking };
std::expected<Fd, platform::IoError> new_socket(Mode mode);

// The user id of the process at the other end of a connected socket.
std::expected<uid_t, platform::IoError> peer_uid(int fd);

// The process at the other end of a connected socket, as the kernel recorded it when it
// connected: its id, and its file mode creation mask as it is now (none where the kernel does not
// report it). The id stays that process's while the connection is open, as long as the process
// that connected is the one that waits for the replies (a client passing the socket on to a
// child and ending is not).
struct PeerProcess {
  pid_t pid = 0;
  std::optional<mode_t> umask;
};
std::expected<PeerProcess, platform::IoError> peer_process(int fd);

// The umask of process `pid` from "Umask:" in /proc/PID/status; none when it cannot be read.
std::optional<mode_t> process_umask(pid_t pid);

// `IpcError::Endpoint` unless the peer of `fd` runs as this process's user.
std::expected<void, IpcError> require_same_user(int fd, const std::string& path);

} // namespace kestrum_ipc::unix_socket
