// The receive side of one connection, shared by the asynchronous and the blocking transport:
// bytes read and not yet consumed, and the steps of receiving one message (decode what is
// there; otherwise read at most 4096 more bytes and try again; at the end of the stream, a
// clean end between messages or "connection closed" inside one). Owned by one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kestrum-ipc/error.hpp"
#include "kestrum-protocol/wire.hpp"

namespace kestrum_ipc {

inline constexpr std::size_t kReadChunk = 4096;

template <typename Message> using RecvResult = std::expected<std::optional<Message>, IpcError>;

class ReceiveBuffer {
public:
  ReceiveBuffer() { bytes_.reserve(kReadChunk); }

  // A decoded message, none when more bytes are needed, or the protocol error.
  template <typename Message> RecvResult<Message> take() {
    auto r = kestrum_protocol::decode_frame<Message>(bytes_);
    if (!r) return std::unexpected(IpcError::from_protocol(std::move(r.error())));
    return std::move(*r);
  }

  // Room for one read at the end; `commit` keeps the `n` bytes actually read.
  std::span<std::uint8_t> prepare() {
    used_ = bytes_.size();
    bytes_.resize(used_ + kReadChunk);
    return {bytes_.data() + used_, kReadChunk};
  }
  void commit(std::size_t n) { bytes_.resize(used_ + n); }

  // What the end of the stream means: none after whole frames, "connection closed" inside one.
  template <typename Message> RecvResult<Message> at_end() const {
    if (bytes_.empty()) return std::optional<Message>();
    return std::unexpected(IpcError::connection_closed());
  }

private:
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
};

} // namespace kestrum_ipc
