// ProtocolError: why a message could not be encoded or a frame not decoded. Plain value.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kestrum_protocol {

struct ProtocolError {
  enum class Kind {
    Serialization,   // "serialization error: {}"
    Deserialization, // "deserialization error: {}"
    MessageTooLarge, // "message too large: {} bytes"
    VersionMismatch, // "protocol version mismatch: expected v{}, received v{}. Run `kestrum stop`
                     // first."
  };

  Kind kind = Kind::Deserialization;
  std::string text;           // Serialization, Deserialization
  std::uint64_t size = 0;     // MessageTooLarge
  std::uint32_t expected = 0; // VersionMismatch
  std::uint32_t received = 0; // VersionMismatch

  static ProtocolError serialization(std::string t) {
    return {Kind::Serialization, std::move(t), 0, 0, 0};
  }
  static ProtocolError deserialization(std::string t) {
    return {Kind::Deserialization, std::move(t), 0, 0, 0};
  }
  static ProtocolError message_too_large(std::uint64_t n) {
    return {Kind::MessageTooLarge, {}, n, 0, 0};
  }
  static ProtocolError version_mismatch(std::uint32_t expected, std::uint32_t received) {
    return {Kind::VersionMismatch, {}, 0, expected, received};
  }

  // The display text.
  std::string message() const;
  // The diagnostic form: `Deserialization("...")`, `MessageTooLarge(17)`,
  // `VersionMismatch { expected: 6, received: 5 }`.
  std::string diagnostic() const;

  bool operator==(const ProtocolError&) const = default;
};

} // namespace kestrum_protocol

template <> struct fmt::formatter<kestrum_protocol::ProtocolError> : fmt::formatter<std::string> {
  auto format(const kestrum_protocol::ProtocolError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
