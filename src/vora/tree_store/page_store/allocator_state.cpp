/*
 * Converts allocator state keys to and from their five stored bytes: region 7 becomes tag 0
 * followed by the number 7, while the other tags store a zero payload.
 */
#include "vora/tree_store/page_store/allocator_state.hpp"

#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store::page_store {

std::array<std::uint8_t, AllocatorStateKey::kSize> AllocatorStateKey::to_bytes() const {
  std::array<std::uint8_t, kSize> out{};
  out[0] = static_cast<std::uint8_t>(tag);
  store_u32(std::span(out).subspan<1, 4>(), tag == Tag::Region ? region : 0);
  return out;
}

std::expected<AllocatorStateKey, StorageError>
AllocatorStateKey::from_bytes(std::span<const std::uint8_t> b) {
  // The length is tested first, so b[0] is never read from an empty span.
  if (b.size() != kSize || b[0] > 2)
    return std::unexpected(StorageError::corrupted("malformed allocator state key"));
  return AllocatorStateKey{static_cast<Tag>(b[0]), load_u32(b.subspan<1, 4>())};
}

} // namespace vora::tree_store::page_store
