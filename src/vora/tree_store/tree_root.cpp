/*
 * Converts a tree's root record to and from its 32 stored bytes: page number at 0 to 7, checksum
 * at 8 to 23, entry count at 24 to 31. Both directions spell out these offsets, so they must
 * change together.
 */
#include "vora/tree_store/tree_root.hpp"

#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {

std::array<std::uint8_t, TreeRoot::kSize> TreeRoot::to_bytes() const {
  std::array<std::uint8_t, kSize> out{};
  const std::span<std::uint8_t, kSize> s(out);
  page_store::store_u64(s.subspan<0, 8>(), root_page.to_u64());
  page_store::store_checksum(checksum, s.subspan<8, 16>());
  page_store::store_u64(s.subspan<24, 8>(), length);
  return out;
}

TreeRoot TreeRoot::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  return {PageNumber::from_u64(page_store::load_u64(bytes.subspan<0, 8>())),
          page_store::load_checksum(bytes.subspan<8, 16>()),
          page_store::load_u64(bytes.subspan<24, 8>())};
}

} // namespace vora::tree_store
