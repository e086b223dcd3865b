/*
 * Carries protocol messages over Unix sockets for the asynchronous runtime, on both the listening
 * and the connecting side. IpcListener::bind takes a lock, clears a stale socket and listens;
 * accept then yields connections whose peer runs as the same user, and connect makes the same
 * check from the other end. IpcConnection sends encoded frames and receives through a
 * ReceiveBuffer. Descriptors are opened by system calls and handed to asio, and Fd lets go of one
 * only after asio has taken it.
 */
#include "kestrum-ipc/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "kestrum-ipc/unix_socket.hpp"
#include "kestrum-protocol/wire.hpp"
#include "platform/log.hpp"

namespace kestrum_ipc {

namespace {

constexpr std::string_view kTarget = "kestrum_ipc::transport";
using Protocol = asio::local::stream_protocol;

// The end of the stream has no errno and gets its own value. System errors keep their number, so
// callers can test for it; other categories keep only their text.
platform::IoError io_error_of(const asio::error_code& ec) {
  if (ec == asio::error::eof) return platform::IoError::unexpected_eof();
  if (ec.category() == asio::system_category()) return platform::IoError::from_errno(ec.value());
  return platform::IoError::other(ec.message());
}

std::unexpected<IpcError> io_failure(platform::IoError e) {
  return std::unexpected(IpcError::from_io(std::move(e)));
}

// True when a process accepts connections on the socket at `addr`. A full backlog also means
// somebody is listening.
bool someone_listens(const sockaddr_un& addr) {
  auto fd = unix_socket::new_socket(unix_socket::Mode::NonBlocking);
  if (!fd) return false;
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // The socket doesn't block, so a full backlog shows up as EAGAIN instead of a wait. Errors such
  // as ECONNREFUSED mean that nobody listens.
  return errno == EAGAIN || errno == EINPROGRESS;
}

// The endpoint lock "<path>.lock", taken without waiting. Held elsewhere: "address in use".
std::expected<unix_socket::Fd, platform::IoError> lock_endpoint(const std::string& path) {
  const std::string lock_path = path + ".lock";
  unix_socket::Fd fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) return std::unexpected(platform::IoError::last());
  // Checked on the open descriptor, so the answer is about the very file that gets locked,
  // whatever happens to its name.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(platform::IoError::last());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        platform::IoError::other(fmt::format("{} is not a regular file", lock_path)));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Another holder of the lock is reported as EADDRINUSE, the same error bind gives when a
    // listener answers.
    if (errno == EWOULDBLOCK) return std::unexpected(platform::IoError::from_errno(EADDRINUSE));
    return std::unexpected(platform::IoError::last());
  }
  // The lock lasts as long as this open file does, so bind passes the descriptor on to the
  // listener.
  return fd;
}

// A socket bound at `path`, mode 0600, listening with the largest backlog the system allows.
std::expected<Protocol::acceptor, IpcError>
listening_socket(const std::string& path, const sockaddr_un& addr,
                 const asio::any_io_executor& executor) {
  auto fd = unix_socket::new_socket(unix_socket::Mode::NonBlocking);
  if (!fd) return io_failure(fd.error());
  // A failed bind leaves the path alone, because whatever stands there wasn't made by this call.
  // The later failures unlink it, since by then the socket file is this call's own.
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return io_failure(platform::IoError::last());
  // The kernel caps the backlog at net.core.somaxconn.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd->get(), INT_MAX) != 0) {
    // Saved before the unlink, which may overwrite errno.
    const auto err = platform::IoError::last();
    ::unlink(path.c_str());
    return io_failure(err);
  }
  Protocol::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.assign(Protocol(), fd->get(), ec);
  if (ec) {
    ::unlink(path.c_str());
    return io_failure(io_error_of(ec));
  }
  // Until assign succeeds fd is the owner; from here on the acceptor is, and keeping both would
  // give the descriptor two owners.
  fd->release();
  return acceptor;
}

} // namespace

template <typename Message>
asio::awaitable<std::expected<void, IpcError>> IpcConnection::send(const Message& m) {
  // The message is encoded before the first suspension, and the frame lives in the coroutine's
  // state, so the buffer stays valid during the write. Two sends on one connection must not
  // overlap, or their frames could mix.
  auto frame = kestrum_protocol::encode_frame(m);
  if (!frame) co_return std::unexpected(IpcError::from_protocol(std::move(frame.error())));
  asio::error_code ec;
  const std::size_t n = co_await asio::async_write(socket_, asio::buffer(*frame),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_failure(io_error_of(ec));
  if (n != frame->size()) co_return io_failure(platform::IoError::write_zero());
  co_return std::expected<void, IpcError>();
}

template <typename Message> asio::awaitable<RecvResult<Message>> IpcConnection::recv() {
  for (;;) {
    RecvResult<Message> got = buffer_.take<Message>();
    if (!got || got->has_value()) co_return got;
    // The span points into buffer_ across the suspension, so a second recv must not start before
    // this one ends: its prepare could move the storage.
    const auto room = buffer_.prepare();
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(room.data(), room.size()), asio::redirect_error(asio::use_awaitable, ec));
    // The unused room is cut off on every outcome and before at_end looks at the buffer. Otherwise
    // a clean end would find 4096 leftover bytes and be reported as a closed connection.
    buffer_.commit(ec ? 0 : n);
    if (ec == asio::error::eof) co_return buffer_.at_end<Message>();
    if (ec) co_return io_failure(io_error_of(ec));
  }
}

// The template bodies are visible only here, so each message type that is sent or received needs
// an instantiation.
template asio::awaitable<std::expected<void, IpcError>>
IpcConnection::send<kestrum_protocol::Request>(const kestrum_protocol::Request&);
template asio::awaitable<std::expected<void, IpcError>>
IpcConnection::send<kestrum_protocol::Response>(const kestrum_protocol::Response&);
template asio::awaitable<RecvResult<kestrum_protocol::Request>>
IpcConnection::recv<kestrum_protocol::Request>();
template asio::awaitable<RecvResult<kestrum_protocol::Response>>
IpcConnection::recv<kestrum_protocol::Response>();

std::expected<IpcListener, IpcError> IpcListener::bind(const std::string& path,
                                                       const asio::any_io_executor& executor) {
  if (auto dir = unix_socket::prepare_socket_dir(path); !dir) return std::unexpected(dir.error());
  const auto addr = unix_socket::address_of(path);
  if (!addr) return io_failure(addr.error());
  // Taken before the socket is examined. Otherwise two daemons starting together could both find a
  // stale socket, and the slower one would delete the one the other had just bound.
  auto lock = lock_endpoint(path);
  if (!lock) return io_failure(lock.error());

  // A daemon that still answers keeps its socket; a stale socket goes; anything that is not a
  // socket stays (and the bind below then fails).
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    // The lock stops only processes that take it; this also finds a listener that doesn't hold it.
    if (someone_listens(*addr)) return io_failure(platform::IoError::from_errno(EADDRINUSE));
    ::unlink(path.c_str());
  }

  auto acceptor = listening_socket(path, *addr, executor);
  if (!acceptor) return std::unexpected(std::move(acceptor.error()));
  return IpcListener(std::move(*acceptor), path, std::move(*lock));
}

std::expected<bool, IpcError> IpcListener::rebind_if_removed() {
  struct stat st;
  // Only a missing path leads to a new socket. If something else stands there, or lstat fails for
  // another reason, nothing is touched.
  if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) return false;
  const auto addr = unix_socket::address_of(path_);
  if (!addr) return io_failure(addr.error());
  // The new acceptor is complete before the old one is replaced, so a failure leaves the old one
  // in place.
  auto acceptor = listening_socket(path_, *addr, acceptor_.get_executor());
  if (!acceptor) return std::unexpected(std::move(acceptor.error()));
  ++rebinds_;
  acceptor_ = std::move(*acceptor); // a pending wait on the old one ends, and `accept` goes on
  return true;
}

namespace {

// A stream socket whose peer closed reports POLLHUP; one whose peer only shut its writing side
// reports POLLRDHUP alone.
bool peer_closed(int fd) {
  // The zero timeout makes this a look without waiting. Unread data sets only POLLIN, which the
  // mask ignores, and POLLRDHUP isn't asked for, so a peer that shut just its writing side doesn't
  // count as closed.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

} // namespace

// A wake-up without a hang-up merely leads to another look. The wait has no redirect_error, so a
// failed or cancelled wait leaves this coroutine as an exception.
asio::awaitable<void> IpcConnection::hung_up() {
  // The reactor reports a hang-up once, as it happens: one that came before this wait is
  // looked for first.
  while (!peer_closed(socket_.native_handle()))
    co_await socket_.async_wait(asio::socket_base::wait_error, asio::use_awaitable);
}

asio::awaitable<std::expected<IpcConnection, IpcError>> IpcListener::accept() {
  for (;;) {
    // accept4 gives the connection close-on-exec from its first instant.
    const int fd =
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      // A client that gave up before it was accepted is no failure of the listener.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK)
        co_return io_failure(platform::IoError::from_errno(err));
      asio::error_code ec;
      // Remembered so that a wait ended by rebind_if_removed can be told from a real failure. If
      // the count was 0 before the wait and is 1 after it, the error belongs to the replaced
      // acceptor, and the loop goes on with the new one.
      const std::uint64_t rebinds = rebinds_;
      co_await acceptor_.async_wait(Protocol::acceptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec && rebinds_ == rebinds) co_return io_failure(io_error_of(ec));
      // Readiness is only a hint, so accept4 is tried again and may report EAGAIN once more.
      continue;
    }
    unix_socket::Fd owned(fd);
    const auto uid = unix_socket::peer_uid(fd);
    // A peer whose user can't be determined is refused too, with the error text logged in place of
    // the uid. The loop then continues, so a foreign client doesn't end accept.
    if (!uid || *uid != ::geteuid()) {
      platform::log::warn(
          kTarget, "refused connection from another user",
          {{"uid", uid ? std::to_string(*uid) : uid.error().message()}, {"endpoint", path_}});
      continue;
    }
    Protocol::socket socket(acceptor_.get_executor());
    asio::error_code ec;
    socket.assign(Protocol(), fd, ec);
    if (ec) co_return io_failure(io_error_of(ec));
    owned.release();
    co_return IpcConnection(std::move(socket));
  }
}

// The path is taken by value because the coroutine still uses it after suspensions, when a
// caller's string might be gone.
asio::awaitable<std::expected<IpcConnection, IpcError>> connect(std::string path) {
  // Used only as a check that turns an unusable path into an error value; the connect below builds
  // its own endpoint from path.
  const auto addr = unix_socket::address_of(path);
  if (!addr) co_return io_failure(addr.error());
  auto fd = unix_socket::new_socket(unix_socket::Mode::NonBlocking);
  if (!fd) co_return io_failure(fd.error());
  Protocol::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.assign(Protocol(), fd->get(), ec);
  if (ec) co_return io_failure(io_error_of(ec));
  fd->release();
  co_await socket.async_connect(Protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_failure(io_error_of(ec));
  // Done after connecting, since there is no peer to ask about before, and ahead of handing out a
  // connection that could send.
  if (auto same = unix_socket::require_same_user(socket.native_handle(), path); !same)
    co_return std::unexpected(same.error());
  co_return IpcConnection(std::move(socket));
}

} // namespace kestrum_ipc
