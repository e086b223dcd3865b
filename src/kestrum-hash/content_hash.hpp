// ContentHash, the 32-byte BLAKE3 digest that names file contents and every cache key, and
// StreamHasher, incremental unkeyed BLAKE3. Values are plain; a StreamHasher belongs to one thread.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace kestrum_hash {

struct ContentHash {
  std::array<std::uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string to_hex() const;

  friend bool operator==(const ContentHash&, const ContentHash&) = default;
  friend auto operator<=>(const ContentHash&, const ContentHash&) = default;

  template <typename H> friend H AbslHashValue(H h, const ContentHash& c) {
    return H::combine_contiguous(std::move(h), c.bytes.data(), c.bytes.size());
  }
};

class StreamHasher {
public:
  StreamHasher() { blake3_hasher_init(&state_); }

  StreamHasher& update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
    return *this;
  }
  StreamHasher& update(std::string_view text) {
    blake3_hasher_update(&state_, text.data(), text.size());
    return *this;
  }
  StreamHasher& update(const ContentHash& h) { return update(std::span(h.bytes)); }
  // One zero byte: the separator after domain tags and fields.
  StreamHasher& nul() {
    const std::uint8_t z = 0;
    return update(std::span(&z, 1));
  }

  ContentHash finalize() const {
    ContentHash out;
    blake3_hasher_finalize(&state_, out.bytes.data(), out.bytes.size());
    return out;
  }

private:
  blake3_hasher state_;
};

inline ContentHash hash_bytes(std::span<const std::uint8_t> bytes) {
  return StreamHasher().update(bytes).finalize();
}
inline ContentHash hash_bytes(std::string_view text) {
  return StreamHasher().update(text).finalize();
}

} // namespace kestrum_hash

template <> struct std::hash<kestrum_hash::ContentHash> {
  std::size_t operator()(const kestrum_hash::ContentHash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};
