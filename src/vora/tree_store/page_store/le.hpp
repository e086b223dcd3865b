// Little-endian loads and stores, and a bounds-checked reader of untrusted byte records. Pure
// functions and a cursor owned by one caller.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace vora::tree_store::page_store {

template <class T, std::size_t N> T load_le(std::span<const std::uint8_t, N> in) {
  static_assert(N == sizeof(T));
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | in[i]);
  return v;
}
template <class T, std::size_t N> void store_le(std::span<std::uint8_t, N> out, T v) {
  static_assert(N == sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t load_u32(std::span<const std::uint8_t, 4> in) {
  return load_le<std::uint32_t>(in);
}
inline std::uint64_t load_u64(std::span<const std::uint8_t, 8> in) {
  return load_le<std::uint64_t>(in);
}
inline void store_u32(std::span<std::uint8_t, 4> out, std::uint32_t v) {
  store_le(out, v);
}
inline void store_u64(std::span<std::uint8_t, 8> out, std::uint64_t v) {
  store_le(out, v);
}

// Reads at a given offset of a record; every read outside the record gives nothing.
struct ByteReader {
  std::span<const std::uint8_t> bytes;

  std::optional<std::uint32_t> u32(std::size_t at) const {
    if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
    return load_u32(bytes.subspan(at).first<4>());
  }
  std::optional<std::uint64_t> u64(std::size_t at) const {
    if (at > bytes.size() || bytes.size() - at < 8) return std::nullopt;
    return load_u64(bytes.subspan(at).first<8>());
  }
  std::optional<std::span<const std::uint8_t>> range(std::size_t begin, std::size_t end) const {
    if (begin > end || end > bytes.size()) return std::nullopt;
    return bytes.subspan(begin, end - begin);
  }
};

// Appends little-endian integers.
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace vora::tree_store::page_store
