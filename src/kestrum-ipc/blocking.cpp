/*
 * Moves whole protocol messages over a Unix socket with plain blocking system calls. A message is
 * encoded to a frame and written in full, and received bytes gather in buffer_ until a frame can
 * be decoded. Failures come back as IpcError values, and calls interrupted by a signal are
 * retried.
 */
#include "kestrum-ipc/blocking.hpp"

#include <cerrno>

#include "kestrum-protocol/wire.hpp"

namespace kestrum_ipc {

std::expected<BlockingConnection, IpcError> BlockingConnection::connect(const std::string& path) {
  const auto addr = unix_socket::address_of(path);
  if (!addr) return std::unexpected(IpcError::from_io(addr.error()));
  auto fd = unix_socket::new_socket(unix_socket::Mode::Blocking);
  if (!fd) return std::unexpected(IpcError::from_io(fd.error()));
  int rc;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IpcError::from_io(platform::IoError::last()));
  // The check comes before the object is built, so a caller never holds a connection to another
  // user's process.
  if (auto same = unix_socket::require_same_user(fd->get(), path); !same)
    return std::unexpected(same.error());
  return BlockingConnection(std::move(*fd));
}

// The kernel may take only part of a frame: if 6000 of 10000 bytes go out, the next call offers
// the remaining 4000. After an error part of the frame may already have been sent, so the stream
// can't be resumed with a new frame.
std::expected<void, IpcError> BlockingConnection::write_all(const std::vector<std::uint8_t>& f) {
  std::size_t done = 0;
  while (done < f.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error value, not SIGPIPE.
    const ssize_t n = ::send(fd_.get(), f.data() + done, f.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IpcError::from_io(platform::IoError::last()));
    }
    // Without this, a send that makes no progress would loop forever.
    if (n == 0) return std::unexpected(IpcError::from_io(platform::IoError::write_zero()));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IpcError> BlockingConnection::send(const kestrum_protocol::Request& m) {
  auto frame = kestrum_protocol::encode_frame(m);
  if (!frame) return std::unexpected(IpcError::from_protocol(std::move(frame.error())));
  return write_all(*frame);
}

std::expected<void, IpcError> BlockingConnection::send(const kestrum_protocol::Response& m) {
  auto frame = kestrum_protocol::encode_frame(m);
  if (!frame) return std::unexpected(IpcError::from_protocol(std::move(frame.error())));
  return write_all(*frame);
}

template <typename Message> RecvResult<Message> BlockingConnection::recv() {
  for (;;) {
    // Decoding comes before reading because an earlier read may have brought in more than one
    // frame.
    RecvResult<Message> got = buffer_.take<Message>();
    if (!got || got->has_value()) return got;
    const auto room = buffer_.prepare();
    ssize_t n;
    do {
      n = ::recv(fd_.get(), room.data(), room.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const auto err = platform::IoError::last();
      // prepare has already lengthened the buffer by 4096 bytes; without this they would later be
      // decoded as received data.
      buffer_.commit(0);
      return std::unexpected(IpcError::from_io(err));
    }
    buffer_.commit(static_cast<std::size_t>(n));
    if (n == 0) return buffer_.at_end<Message>();
  }
}

// The body of recv is visible only in this source file, so a further message type needs its own
// instantiation here.
template RecvResult<kestrum_protocol::Request>
BlockingConnection::recv<kestrum_protocol::Request>();
template RecvResult<kestrum_protocol::Response>
BlockingConnection::recv<kestrum_protocol::Response>();

} // namespace kestrum_ipc
