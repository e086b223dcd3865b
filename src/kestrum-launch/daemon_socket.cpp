#include "kestrum-launch/daemon_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "kestrum-launch/wire.hpp"

namespace kestrum_launch {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = ExchangeFailure::Kind;

class Socket {
public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
};

ExchangeFailure failure(Kind kind, int error) {
  return ExchangeFailure{kind, std::strerror(error)};
}

struct Connected {
  Socket socket;
  pid_t peer = 0;
};

// A connection to `endpoint` with a process of this user at its other end.
std::expected<Connected, ExchangeFailure> connect_checked(const std::string& endpoint) {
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
  return Connected{std::move(s), cred.pid};
}

// The waits of one exchange: each ends when the socket is ready, when the watch finds the peer
// stalled, or at the deadline.
struct Waiter {
  const Watch* watch = nullptr;
  pid_t peer = 0;
  std::optional<Clock::time_point> deadline;
  std::optional<std::string> stalled;

  // True when `fd` is ready for `events` (or has an error the next call reports).
  bool ready(int fd, short events) {
    for (;;) {
      int timeout = watch ? static_cast<int>(watch->interval.count()) : -1;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return false;
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r != 0) return true;
      if (watch)
        if (auto why = watch->check(peer, Watch::Moment::Waited)) {
          stalled = std::move(why);
          return false;
        }
    }
  }
};

bool send_all(int fd, std::string_view bytes, Waiter& waiter) {
  while (!bytes.empty()) {
    if (!waiter.ready(fd, POLLOUT)) return false;
    // MSG_NOSIGNAL: a daemon that went away is an error here, not SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `n` bytes into `out`; false (errno 0 for an end of stream or a wait that ended)
// when they do not come.
bool read_exact(int fd, char* out, std::size_t n, Waiter& waiter) {
  while (n > 0) {
    if (!waiter.ready(fd, POLLIN)) {
      errno = 0;
      return false;
    }
    const ssize_t got = ::recv(fd, out, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

ExchangeFailure ended(const char* what, const Waiter& waiter) {
  if (waiter.stalled) return ExchangeFailure{Kind::Stalled, *waiter.stalled, waiter.peer};
  const int error = errno;
  std::string reason = what;
  if (error != 0) reason += std::string(": ") + std::strerror(error);
  return ExchangeFailure{Kind::Ended, std::move(reason), waiter.peer};
}

// Sends `frame` and reads one whole reply frame.
std::expected<ReplyFrame, ExchangeFailure> exchange(int fd, std::string_view frame,
                                                    Waiter& waiter) {
  if (!send_all(fd, frame, waiter))
    return std::unexpected(ended("the request could not be sent", waiter));
  char header[wire::kHeaderSize];
  if (!read_exact(fd, header, sizeof header, waiter))
    return std::unexpected(ended("the connection ended before a reply", waiter));
  const auto length = wire::frame_length({header, sizeof header});
  if (!length) {
    errno = 0;
    return std::unexpected(ended("the reply's length is out of bounds", waiter));
  }
  ReplyFrame reply;
  std::memcpy(&reply.version, header + 4, sizeof reply.version);
  reply.payload.resize(*length - 4);
  if (!read_exact(fd, reply.payload.data(), reply.payload.size(), waiter))
    return std::unexpected(ended("the connection ended inside the reply", waiter));
  return reply;
}

} // namespace

std::string default_endpoint() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && wire::is_utf8(runtime)) return std::string(runtime) + "/kestrum/sock";
  // By the user id, as the daemon names it: USER is unset in many shells and may name anyone.
  return "/tmp/kestrum-" + std::to_string(::getuid()) + "/sock";
}

std::expected<ReplyFrame, ExchangeFailure> round_trip(const std::string& endpoint,
                                                      std::string_view frame, const Watch* watch) {
  auto conn = connect_checked(endpoint);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Waiter waiter{watch, conn->peer, std::nullopt, std::nullopt};
  if (watch)
    if (auto why = watch->check(conn->peer, Watch::Moment::Connected))
      return std::unexpected(ExchangeFailure{Kind::Stalled, std::move(*why), conn->peer});
  return exchange(conn->socket.fd(), frame, waiter);
}

bool answers_ping(const std::string& endpoint, std::chrono::milliseconds limit) {
  auto conn = connect_checked(endpoint);
  if (!conn) return false;
  Waiter waiter{nullptr, conn->peer, Clock::now() + limit, std::nullopt};
  auto reply = exchange(conn->socket.fd(), wire::ping_frame(), waiter);
  if (!reply) return false;
  const auto decoded = wire::decode_reply(reply->version, reply->payload);
  return decoded && decoded->kind == wire::Reply::Kind::Pong;
}

bool accepts_connections(const std::string& endpoint) {
  return connect_checked(endpoint).has_value();
}

} // namespace kestrum_launch
