// The binary encoding of protocol messages and their framing: a frame is a 4-byte little-endian
// length (4 + payload size), the 4-byte little-endian `PROTOCOL_VERSION`, then the payload
// (docs/formats.md has the byte layout). Pure functions, callable from any thread; a receive
// buffer belongs to the one task that owns its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kestrum-protocol/error.hpp"
#include "kestrum-protocol/messages.hpp"

namespace kestrum_protocol {

inline constexpr std::uint32_t PROTOCOL_VERSION = 6;
// The largest length field a receiver accepts (the payload is at most 4 bytes less).
inline constexpr std::uint32_t MAX_FRAME_SIZE = 16 * 1024 * 1024;

// One whole frame. Fails only for a path or text that is not valid UTF-8
// (`ProtocolError::Serialization`) or a payload of 2^32 - 4 bytes or more (`MessageTooLarge`);
// the receiver's MAX_FRAME_SIZE is not applied here.
std::expected<std::vector<std::uint8_t>, ProtocolError> encode_frame(const Request& message);
std::expected<std::vector<std::uint8_t>, ProtocolError> encode_frame(const Response& message);

// The outcome of looking at a receive buffer: a message, none (incomplete: more bytes are needed
// and the buffer is unchanged), or the error that ends the connection.
template <typename Message>
using DecodeResult = std::expected<std::optional<Message>, ProtocolError>;

// Decodes the first frame of `buffer` and removes it from the front; bytes after it stay for the
// next call. Instantiated for Request and Response.
template <typename Message> DecodeResult<Message> decode_frame(std::vector<std::uint8_t>& buffer);

// The payload encoding alone, without frame header: the body of legacy artifact ".meta" files.
std::expected<std::vector<std::uint8_t>, ProtocolError> encode_payload(const ArtifactData& value);
// A decoding failure is `ProtocolError::Deserialization`; bytes after the value are ignored.
std::expected<ArtifactData, ProtocolError>
decode_artifact_data(std::span<const std::uint8_t> payload);

} // namespace kestrum_protocol
