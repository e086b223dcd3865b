/*
 * Turns a ProtocolError into text in two forms, one for display and one for diagnostics, by
 * switching on `kind` and reading just the fields that belong to that kind.
 */
#include "kestrum-protocol/error.hpp"

#include "platform/text_escape.hpp"

namespace kestrum_protocol {

std::string ProtocolError::message() const {
  switch (kind) {
  case Kind::Serialization:
    return "serialization error: " + text;
  case Kind::Deserialization:
    return "deserialization error: " + text;
  case Kind::MessageTooLarge:
    return fmt::format("message too large: {} bytes", size);
  case Kind::VersionMismatch:
    return fmt::format(
        "protocol version mismatch: expected v{}, received v{}. Run `kestrum stop` first.",
        expected, received);
  }
  // Reached only when `kind` holds a value outside the enumeration; the result is then empty text.
  return {};
}

std::string ProtocolError::diagnostic() const {
  switch (kind) {
  case Kind::Serialization:
    return "Serialization(" + platform::debug_quoted(text) + ")";
  case Kind::Deserialization:
    return "Deserialization(" + platform::debug_quoted(text) + ")";
  case Kind::MessageTooLarge:
    return fmt::format("MessageTooLarge({})", size);
  case Kind::VersionMismatch:
    // Doubled braces print as single ones.
    return fmt::format("VersionMismatch {{ expected: {}, received: {} }}", expected, received);
  }
  return {};
}

} // namespace kestrum_protocol
