// The listening socket and the framed connections on the asio runtime: `IpcListener` binds the
// daemon's socket and accepts connections from this user only; `IpcConnection` sends and
// receives whole frames; `connect` is the client side. Every descriptor is close-on-exec.
// Thread-safety: one task owns each listener and each connection; sends and receives on one
// connection never overlap.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "kestrum-ipc/error.hpp"
#include "kestrum-ipc/receive_buffer.hpp"
#include "kestrum-ipc/unix_socket.hpp"
#include "kestrum-protocol/messages.hpp"

namespace kestrum_ipc {

class IpcConnection {
public:
  explicit IpcConnection(asio::local::stream_protocol::socket socket)
      : socket_(std::move(socket)) {}

  // Encodes and writes one whole frame (Request or Response). GCC 12 mishandles temporaries
  // inside a co_await expression: pass a named message, not one built in the call.
  template <typename Message> asio::awaitable<std::expected<void, IpcError>> send(const Message& m);

  // The next message, none when the peer closed cleanly between messages, or the error.
  template <typename Message> asio::awaitable<RecvResult<Message>> recv();

  // Completes once the peer has closed its end; bytes it sent and a half-close (its writing
  // side shut) do not end the wait. Cancellable; meant to run beside a request, not a `recv`.
  asio::awaitable<void> hung_up();

  int native_handle() { return socket_.native_handle(); }

private:
  asio::local::stream_protocol::socket socket_;
  ReceiveBuffer buffer_;
};

class IpcListener {
public:
  // Prepares the socket directory (created 0700; an existing one must be a real directory of
  // this user without group or other write permission), refuses a path where a daemon still
  // answers ("address in use", nothing removed), removes a stale socket (only a socket), binds,
  // sets the socket's mode to 0600 and listens with the largest backlog the system allows.
  // Before the probe it takes an exclusive lock on "<path>.lock" (made 0600, never followed
  // through a link), held for the listener's life and never removed: two daemons starting at
  // once both pass the probe, and only the lock keeps the second from unlinking the first's
  // socket. A lock held by another listener fails the bind as a live daemon does.
  static std::expected<IpcListener, IpcError> bind(const std::string& path,
                                                   const asio::any_io_executor& executor);

  // The next connection from a process of this user; connections of other users are closed
  // with a warning and the wait goes on.
  asio::awaitable<std::expected<IpcConnection, IpcError>> accept();

  // Ends a pending `accept` with an error. Call it on the listener's own executor.
  void cancel() {
    asio::error_code ec;
    acceptor_.cancel(ec);
  }

  // When the socket file is gone (a cleaner of the runtime folder removed it), listens on a new
  // socket bound at the path, in place of the old one, and says true; a pending `accept` goes on
  // with the new one. A path that holds another file is left alone. Call it on the listener's
  // own executor.
  std::expected<bool, IpcError> rebind_if_removed();

  const std::string& path() const { return path_; }
  int native_handle() { return acceptor_.native_handle(); }

private:
  IpcListener(asio::local::stream_protocol::acceptor acceptor, std::string path,
              unix_socket::Fd lock)
      : acceptor_(std::move(acceptor)), path_(std::move(path)), lock_(std::move(lock)) {}
  asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
  unix_socket::Fd lock_;      // the endpoint lock; released when the listener goes
  std::uint64_t rebinds_ = 0; // how many times the socket was bound again
};

// Connects to the socket at `path` and checks that the process behind it runs as this user
// (`IpcError::Endpoint` otherwise). No time limit.
asio::awaitable<std::expected<IpcConnection, IpcError>> connect(std::string path);

} // namespace kestrum_ipc
