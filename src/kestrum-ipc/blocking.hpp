// A blocking client connection for the status mode, which runs before (and without) the
// asynchronous runtime: connect, send one frame, receive by the same steps as IpcConnection.
// The descriptor is close-on-exec. Owned by one thread.
#pragma once

#include <expected>
#include <string>

#include "kestrum-ipc/error.hpp"
#include "kestrum-ipc/receive_buffer.hpp"
#include "kestrum-ipc/unix_socket.hpp"
#include "kestrum-protocol/messages.hpp"

namespace kestrum_ipc {

class BlockingConnection {
public:
  // Connects to `path` and checks that the process behind it runs as this user
  // (`IpcError::Endpoint` otherwise) before anything is sent or trusted.
  static std::expected<BlockingConnection, IpcError> connect(const std::string& path);

  std::expected<void, IpcError> send(const kestrum_protocol::Request& m);
  std::expected<void, IpcError> send(const kestrum_protocol::Response& m);
  template <typename Message> RecvResult<Message> recv();

  int native_handle() const { return fd_.get(); }

private:
  explicit BlockingConnection(unix_socket::Fd fd) : fd_(std::move(fd)) {}
  std::expected<void, IpcError> write_all(const std::vector<std::uint8_t>& frame);

  unix_socket::Fd fd_;
  ReceiveBuffer buffer_;
};

} // namespace kestrum_ipc
