// IpcError: why the transport could not send, receive, bind or connect. Plain value.
#pragma once

#include <string>

#include <fmt/format.h>

#include "kestrum-protocol/error.hpp"
#include "platform/io_error.hpp"

namespace kestrum_ipc {

struct IpcError {
  enum class Kind {
    Io,               // "I/O error: {}"
    Protocol,         // "protocol error: {}"
    ConnectionClosed, // "connection closed": the peer ended the stream inside a frame
    Endpoint,         // "endpoint error: {}": an unsafe socket directory or a foreign peer
  };

  Kind kind = Kind::Io;
  platform::IoError io;
  kestrum_protocol::ProtocolError protocol;
  std::string text; // Endpoint

  static IpcError from_io(platform::IoError e) { return {Kind::Io, std::move(e), {}, {}}; }
  static IpcError from_protocol(kestrum_protocol::ProtocolError e) {
    return {Kind::Protocol, {}, std::move(e), {}};
  }
  static IpcError connection_closed() { return {Kind::ConnectionClosed, {}, {}, {}}; }
  static IpcError endpoint(std::string t) { return {Kind::Endpoint, {}, {}, std::move(t)}; }

  std::string message() const;
  // `Io("...")`, `Protocol(VersionMismatch { .. })`, `ConnectionClosed`, `Endpoint("...")`.
  std::string diagnostic() const;
};

} // namespace kestrum_ipc

template <> struct fmt::formatter<kestrum_ipc::IpcError> : fmt::formatter<std::string> {
  auto format(const kestrum_ipc::IpcError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
