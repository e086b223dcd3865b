// The region free index (per order, which regions may still have a free block of that order)
// and `RegionAllocators`, the index with one buddy allocator per region, with their stored
// forms in the region headers and the free-index page. Not synchronised: the page manager's
// state lock guards them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vora/error.hpp"
#include "vora/tree_store/page_store/base.hpp"
#include "vora/tree_store/page_store/bitmap.hpp"
#include "vora/tree_store/page_store/buddy_allocator.hpp"
#include "vora/tree_store/page_store/cached_file.hpp"
#include "vora/tree_store/page_store/layout.hpp"

namespace vora::tree_store::page_store {

// Orders 0 to 20: the number of trackers of the free index.
constexpr std::uint32_t kOrders = 21;
// The region header's version byte.
constexpr std::uint8_t kRegionHeaderVersion = 1;

class RegionFreeIndex {
public:
  RegionFreeIndex(std::uint32_t capacity, std::uint32_t orders);

  std::optional<std::uint32_t> find_region(std::uint8_t order) const;
  void note_free(std::uint8_t order, std::uint32_t region);
  void note_exhausted(std::uint8_t order, std::uint32_t region);
  // Bits per tracker.
  std::uint32_t capacity() const { return trackers_.front().len(); }
  // Rebuilds every tracker with room for `region`, keeping the clear bits.
  void grow_for(std::uint32_t region);

  std::vector<std::uint8_t> to_bytes() const;
  // Requires 21 trackers of equal length; damaged records are `Corrupted`.
  static std::expected<RegionFreeIndex, StorageError> from_bytes(std::span<const std::uint8_t> b);
  // Sets the bits of regions at or beyond `num_regions`, which cannot have free blocks.
  void forget_regions_from(std::uint32_t num_regions);

  friend bool operator==(const RegionFreeIndex&, const RegionFreeIndex&) = default;

private:
  explicit RegionFreeIndex(std::vector<LevelBitmap> t) : trackers_(std::move(t)) {}
  std::vector<LevelBitmap> trackers_;
};

struct RegionAllocators {
  RegionFreeIndex free_index;
  std::vector<BuddyAllocator> regions;

  static RegionAllocators create(const DatabaseLayout& layout);
  // Makes the allocators follow a layout that grew or shrank. Shrinking a region below a page
  // in use is `Corrupted` (a loaded state can ask for it).
  std::expected<void, StorageError> follow_layout(const DatabaseLayout& layout);
  std::vector<std::uint64_t> state_sizes() const;

  // Stores the free index into its page and every region's allocator into its region header.
  std::expected<void, StorageError>
  write_to_file(PageNumber free_index_page, const DatabaseLayout& layout, CachedFile& file) const;
  // Reads what `write_to_file` stored; the free-index page must lie inside the layout and every
  // record must pass its checks (`Corrupted` otherwise).
  static std::expected<RegionAllocators, StorageError>
  load_from_file(PageNumber free_index_page, const DatabaseLayout& layout, CachedFile& file);
};

// Whether a page lies inside the data pages of an existing region of the layout.
bool page_in_layout(PageNumber page, const DatabaseLayout& layout);

} // namespace vora::tree_store::page_store
