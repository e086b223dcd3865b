#include "kestrum-launch/daemon_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kestrum-launch/wire.hpp"

namespace kestrum_launch {

namespace {

class Socket {
public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

ExchangeFailure failure(ExchangeFailure::Kind kind, int error) {
  return ExchangeFailure{kind, std::strerror(error)};
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a daemon that went away is an error here, not SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `n` bytes into `out`; false (errno 0 for an end of stream) when they do not come.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

ExchangeFailure ended(const char* what, pid_t peer) {
  const int error = errno;
  std::string reason = what;
  if (error != 0) reason += std::string(": ") + std::strerror(error);
  return ExchangeFailure{ExchangeFailure::Kind::Ended, std::move(reason), peer};
}

} // namespace

std::string default_endpoint() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && wire::is_utf8(runtime)) return std::string(runtime) + "/kestrum/sock";
  // By the user id, as the daemon names it: USER is unset in many shells and may name anyone.
  return "/tmp/kestrum-" + std::to_string(::getuid()) + "/sock";
}

std::expected<ReplyFrame, ExchangeFailure> round_trip(const std::string& endpoint,
                                                      std::string_view frame) {
  using Kind = ExchangeFailure::Kind;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (endpoint.size() >= sizeof addr.sun_path)
    return std::unexpected(failure(Kind::NotReached, ENAMETOOLONG));
  std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
  Socket s;
  if (s.fd() < 0) return std::unexpected(failure(Kind::NotReached, errno));
  int rc;
  do {
    rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(failure(Kind::NotReached, errno));
  // Only a daemon of this user may answer for its builds.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(failure(Kind::NotReached, errno));
  if (cred.uid != ::geteuid())
    return std::unexpected(ExchangeFailure{
        Kind::NotReached, "the process there runs as uid " + std::to_string(cred.uid) +
                              ", not as this user (uid " + std::to_string(::geteuid()) + ")"});

  if (!send_all(s.fd(), frame))
    return std::unexpected(ended("the request could not be sent", cred.pid));
  char header[wire::kHeaderSize];
  if (!read_exact(s.fd(), header, sizeof header))
    return std::unexpected(ended("the connection ended before a reply", cred.pid));
  const auto length = wire::frame_length({header, sizeof header});
  if (!length) {
    errno = 0;
    return std::unexpected(ended("the reply's length is out of bounds", cred.pid));
  }
  ReplyFrame reply;
  std::memcpy(&reply.version, header + 4, sizeof reply.version);
  reply.payload.resize(*length - 4);
  if (!read_exact(s.fd(), reply.payload.data(), reply.payload.size()))
    return std::unexpected(ended("the connection ended inside the reply", cred.pid));
  return reply;
}

} // namespace kestrum_launch
