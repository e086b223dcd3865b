// The buddy allocator of one region: blocks of order 0 to at most 20 over the region's base
// pages, with free buddies merged, and its stored form. Not synchronised: the page manager's
// state lock guards every allocator.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vora/error.hpp"
#include "vora/tree_store/page_store/bitmap.hpp"

namespace vora::tree_store::page_store {

class BuddyAllocator {
public:
  // `page_count` pages of a region that can hold `capacity`; every page is free.
  BuddyAllocator(std::uint32_t page_count, std::uint32_t capacity);

  std::optional<std::uint32_t> allocate(std::uint8_t order);
  // Claims a known block. A block that is not free (already in use, or outside the managed
  // pages) is reported as `Corrupted`: the page numbers come from the file.
  std::expected<void, StorageError> mark_allocated(std::uint32_t block, std::uint8_t order);
  // Returns the block and merges it with free buddies; the result is the order of the free
  // block it finally became part of.
  std::uint8_t free(std::uint32_t block, std::uint8_t order);
  bool is_allocated(std::uint32_t block, std::uint8_t order) const;
  // Whether the block is free as a whole at exactly this order.
  bool free_at(std::uint32_t block, std::uint8_t order) const {
    return order <= max_order_ && block < free_sets_[order].len() && is_free(block, order);
  }
  // Whether the block lies inside the managed pages.
  bool contains(std::uint32_t block, std::uint8_t order) const;

  std::uint32_t len() const { return page_count_; }
  std::uint64_t capacity() const { return free_sets_[0].capacity(); }
  std::uint8_t max_order() const { return max_order_; }
  // The region's page capacity the sets are sized for.
  std::uint32_t page_capacity() const { return free_sets_[0].len(); }
  std::optional<std::uint8_t> highest_free_order() const;
  std::uint32_t free_pages_at_end() const;
  // Growing frees the new pages; shrinking requires the removed pages to be free (`Corrupted`
  // otherwise, since a loaded state can ask for it).
  std::expected<void, StorageError> resize(std::uint32_t new_page_count);

  std::vector<std::uint8_t> to_bytes() const;
  // Checks the whole structure, including that no two blocks, free or allocated, overlap, that
  // all of them lie below the page count and that they cover every page below it, so a damaged
  // record cannot hand out a page twice or lose one.
  static std::expected<BuddyAllocator, StorageError>
  from_bytes(std::span<const std::uint8_t> bytes);
  // The stored length for a capacity, which does not depend on the page count.
  static std::size_t stored_len(std::uint32_t capacity);

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

private:
  BuddyAllocator() = default;
  std::optional<std::uint32_t> allocate_block(std::uint8_t order);
  std::uint8_t free_block(std::uint32_t block, std::uint8_t order);
  bool mark_allocated_block(std::uint32_t block, std::uint8_t order);
  bool is_free(std::uint32_t block, std::uint8_t order) const {
    return !free_sets_[order].get(block);
  }

  std::vector<FlatBitmap> allocated_sets_;
  std::vector<LevelBitmap> free_sets_;
  std::uint32_t page_count_ = 0;
  std::uint8_t max_order_ = 0;
};

} // namespace vora::tree_store::page_store
