/*
 * Turns an IpcError into text, reading only the member that belongs to its kind: message for
 * people, diagnostic in a constructor-like form with quoted strings.
 */
#include "kestrum-ipc/error.hpp"

#include "platform/text_escape.hpp"

namespace kestrum_ipc {

std::string IpcError::message() const {
  switch (kind) {
  case Kind::Io:
    return "I/O error: " + io.message();
  case Kind::Protocol:
    return "protocol error: " + protocol.message();
  case Kind::ConnectionClosed:
    return "connection closed";
  case Kind::Endpoint:
    return "endpoint error: " + text;
  }
  // Reached only if kind holds a value outside the enumeration.
  return {};
}

std::string IpcError::diagnostic() const {
  switch (kind) {
  case Kind::Io:
    return "Io(" + platform::debug_quoted(io.message()) + ")";
  case Kind::Protocol:
    return "Protocol(" + protocol.diagnostic() + ")";
  case Kind::ConnectionClosed:
    return "ConnectionClosed";
  case Kind::Endpoint:
    return "Endpoint(" + platform::debug_quoted(text) + ")";
  }
  return {};
}

} // namespace kestrum_ipc
