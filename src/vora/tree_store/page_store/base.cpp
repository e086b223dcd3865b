/*
 * Packs a page number into 64 bits and back, and records allocated pages for a caller. Bits 0 to
 * 19 hold the index, 20 to 39 the region and 59 to 63 the order; the byte form is that integer
 * with its low byte first. A tracker records while Tracking, ignores both hooks while Off and
 * panics on them while Closed.
 */
#include "vora/tree_store/page_store/base.hpp"

#include "platform/panic.hpp"

namespace vora::tree_store::page_store {

PageNumber PageNumber::from_u64(std::uint64_t packed) {
  const auto order = static_cast<std::uint8_t>(packed >> 59);
  const auto region = static_cast<std::uint32_t>((packed >> 20) & 0xFFFFF);
  // Orders above 20 keep no index bits at all.
  const std::uint32_t mask = order > kMaxOrder ? 0 : (0xFFFFFu >> order);
  // Order 2 keeps 18 index bits; order 20 keeps none, so its index decodes as 0.
  const auto index = static_cast<std::uint32_t>(packed & mask);
  return {region, index, order};
}

PageNumber PageNumber::from_le_bytes(std::array<std::uint8_t, 8> bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(i)];
  return from_u64(v);
}

std::uint64_t PageNumber::to_u64() const {
  return (static_cast<std::uint64_t>(index) & 0xFFFFF) |
         ((static_cast<std::uint64_t>(region) & 0xFFFFF) << 20) |
         ((static_cast<std::uint64_t>(order) & 0x1F) << 59);
}

std::array<std::uint8_t, 8> PageNumber::to_le_bytes() const {
  std::array<std::uint8_t, 8> out{};
  const auto v = to_u64();
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

void PageTracker::on_allocate(PageNumber page) {
  KESTRUM_INVARIANT(state_ != State::Closed, "Page tracker is closed");
  // The insert runs inside the check, so the macro must evaluate its condition in every build.
  if (state_ == State::Tracking)
    KESTRUM_INVARIANT(pages_.insert(page).second, "page tracked twice");
}

void PageTracker::on_free(PageNumber page) {
  KESTRUM_INVARIANT(state_ != State::Closed, "Page tracker is closed");
  if (state_ == State::Tracking) KESTRUM_INVARIANT(pages_.erase(page) == 1, "page not tracked");
}

} // namespace vora::tree_store::page_store
