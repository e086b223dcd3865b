/*
 * Puts messages into frames and takes them out again. Both `encode_frame` overloads and
 * `encode_payload` go through `encode` and differ only in the header size they pass;
 * `decode_frame` checks the header, hands the payload to `decode` and removes the frame from the
 * caller's buffer. No state is kept between calls: a partly received frame stays in that buffer.
 */
#include "kestrum-protocol/wire.hpp"

#include <cstring>

#include "kestrum-protocol/codec.hpp"

namespace kestrum_protocol {

namespace {

// A payload of this size or more cannot be described by the 32-bit length field.
constexpr std::uint64_t kMaxPayload = (std::uint64_t{1} << 32) - 4;
constexpr std::size_t kHeader = 8;

void put_u32(std::uint8_t* at, std::uint32_t v) {
  std::memcpy(at, &v, 4);
}
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// Sizes the payload exactly, then writes header and payload into one buffer of that size.
template <typename T>
std::expected<std::vector<std::uint8_t>, ProtocolError> encode(const T& message,
                                                               std::size_t header) {
  codec::Encoder sizer;
  sizer.put(message);
  if (sizer.error()) return std::unexpected(ProtocolError::serialization(*sizer.error()));
  const std::size_t payload = sizer.size();
  // Below this limit `payload + 4` fits 32 bits: the largest payload, 2^32 - 5, gives a length
  // field of 2^32 - 1.
  if (payload >= kMaxPayload) return std::unexpected(ProtocolError::message_too_large(payload));
  std::vector<std::uint8_t> out(header + payload);
  if (header > 0) {
    put_u32(out.data(), static_cast<std::uint32_t>(payload + 4));
    put_u32(out.data() + 4, PROTOCOL_VERSION);
  }
  // No error check follows this pass: it walks the same unchanged message that the sizing pass
  // accepted.
  codec::Encoder writer(out.data() + header);
  writer.put(message);
  return out;
}

template <typename T>
std::expected<T, ProtocolError> decode(std::span<const std::uint8_t> payload) {
  T value;
  codec::Decoder d(payload);
  d.get(value);
  // A partly filled value is dropped on error; bytes left over after a complete value are not
  // checked.
  if (d.error()) return std::unexpected(ProtocolError::deserialization(*d.error()));
  return value;
}

} // namespace

std::expected<std::vector<std::uint8_t>, ProtocolError> encode_frame(const Request& message) {
  return encode(message, kHeader);
}

std::expected<std::vector<std::uint8_t>, ProtocolError> encode_frame(const Response& message) {
  return encode(message, kHeader);
}

template <typename Message> DecodeResult<Message> decode_frame(std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < 4) return std::nullopt;
  const std::uint32_t length = get_u32(buffer.data());
  // Refused as soon as the length is known, before the rest of the frame arrives.
  if (length > MAX_FRAME_SIZE) return std::unexpected(ProtocolError::message_too_large(length));
  // The length field does not count itself, so length 8 needs 12 bytes.
  if (buffer.size() < std::size_t{length} + 4) return std::nullopt;
  if (length < 4)
    return std::unexpected(ProtocolError::deserialization("frame too small for protocol version"));

  const std::uint32_t version = get_u32(buffer.data() + 4);
  DecodeResult<Message> result;
  // Compared before the payload is touched, since another version may lay it out differently.
  if (version != PROTOCOL_VERSION) {
    result = std::unexpected(ProtocolError::version_mismatch(PROTOCOL_VERSION, version));
  } else if (auto m = decode<Message>({buffer.data() + kHeader, std::size_t{length} - 4})) {
    result = std::move(*m);
  } else {
    result = std::unexpected(std::move(m.error()));
  }
  // Reached on success, version mismatch and payload failure alike, so the next call starts at the
  // following frame.
  buffer.erase(buffer.begin(), buffer.begin() + std::size_t{length} + 4);
  return result;
}

// The template body is visible only in this source file, so callers elsewhere can link just these
// two.
template DecodeResult<Request> decode_frame<Request>(std::vector<std::uint8_t>&);
template DecodeResult<Response> decode_frame<Response>(std::vector<std::uint8_t>&);

std::expected<std::vector<std::uint8_t>, ProtocolError> encode_payload(const ArtifactData& value) {
  return encode(value, 0);
}

std::expected<ArtifactData, ProtocolError>
decode_artifact_data(std::span<const std::uint8_t> payload) {
  return decode<ArtifactData>(payload);
}

} // namespace kestrum_protocol
