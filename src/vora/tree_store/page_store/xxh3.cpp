/*
 * Hashes bytes with the xxHash library and moves the result to and from a 16-byte slot; storing
 * and loading must keep the same half order, or stored checksums stop matching.
 */
#include "vora/tree_store/page_store/xxh3.hpp"

#include <xxhash.h>

#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store::page_store {

Checksum128 xxh3_128(std::span<const std::uint8_t> bytes) {
  const XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), 0);
  return {h.low64, h.high64};
}

void store_checksum(Checksum128 sum, std::span<std::uint8_t, 16> out) {
  store_u64(out.subspan<0, 8>(), sum.low);
  store_u64(out.subspan<8, 8>(), sum.high);
}

Checksum128 load_checksum(std::span<const std::uint8_t, 16> in) {
  return {load_u64(in.subspan<0, 8>()), load_u64(in.subspan<8, 8>())};
}

} // namespace vora::tree_store::page_store
