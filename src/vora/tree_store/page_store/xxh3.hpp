// XXH3-128 with seed 0 as the file format uses it: the 128-bit result as two 64-bit halves,
// stored little-endian with the low half first. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace vora::tree_store::page_store {

struct Checksum128 {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const Checksum128&, const Checksum128&) = default;
};

Checksum128 xxh3_128(std::span<const std::uint8_t> bytes);
// Stores the checksum into 16 bytes, low half first, each half little-endian.
void store_checksum(Checksum128 sum, std::span<std::uint8_t, 16> out);
Checksum128 load_checksum(std::span<const std::uint8_t, 16> in);

} // namespace vora::tree_store::page_store
