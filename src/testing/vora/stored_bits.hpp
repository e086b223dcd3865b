// Test helper: where a bit of a stored buddy allocator lies, so that tests can damage one bit
// of its free or allocated sets the way a bad sector would. Plain functions.
#pragma once

#include <cstdint>
#include <span>

#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store::page_store {

enum class StoredSet { Free, Allocated };

struct StoredBit {
  std::size_t byte; // from the start of the allocator record
  std::uint8_t mask;
};

// Bit `bit` of order `order`'s free set (its bottom level) or allocated set.
inline StoredBit stored_bit(std::span<const std::uint8_t> record, StoredSet set, std::size_t order,
                            std::uint32_t bit) {
  const std::size_t k = std::size_t{record[0]} + 1;
  const std::size_t slot = (set == StoredSet::Free ? 0 : k) + order;
  auto u32_at = [&](std::size_t at) {
    return std::size_t{load_u32(record.subspan(at).first<4>())};
  };
  const std::size_t start = slot == 0 ? 8 + 8 * k : u32_at(8 + 4 * (slot - 1));
  std::size_t flat = start;
  if (set == StoredSet::Free) {
    const std::size_t h = u32_at(start);
    flat = h == 1 ? start + 4 + 4 * h : start + u32_at(start + 4 + 4 * (h - 2));
  }
  return {flat + 4 + bit / 8, static_cast<std::uint8_t>(1u << (bit % 8))};
}

} // namespace vora::tree_store::page_store
