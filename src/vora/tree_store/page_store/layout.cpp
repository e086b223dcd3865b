/*
 * Computes where regions lie in a database file: one leading page for the file header, then full
 * regions of equal size, then at most one shorter trailing region. A layout is built either from a
 * wanted number of usable bytes, rounding up, or from an existing file's length, rounding down.
 * Region starts and the total length follow from it by arithmetic, and trimming shortens it from
 * the end. Impossible arguments break an invariant and are not returned as errors.
 */
#include "vora/tree_store/page_store/layout.hpp"

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/buddy_allocator.hpp"

namespace vora::tree_store::page_store {

RegionLayout RegionLayout::create(std::uint32_t num_pages, std::uint32_t header_pages,
                                  std::uint32_t page_size) {
  KESTRUM_INVARIANT(num_pages > 0, "region without data pages");
  return {num_pages, header_pages, page_size};
}

// Rounds 8 bytes plus the stored allocator state up to whole pages. With 4096-byte pages a state
// of 4088 bytes fits one page (8191 / 4096 = 1), and 4089 needs two (8192 / 4096 = 2).
std::uint32_t RegionLayout::header_pages_for(std::uint32_t page_size, std::uint32_t page_capacity) {
  const std::uint64_t state = BuddyAllocator::stored_len(page_capacity);
  return static_cast<std::uint32_t>((8 + state + page_size - 1) / page_size);
}

RegionLayout RegionLayout::for_usable_bytes(std::uint64_t desired, std::uint32_t page_capacity,
                                            std::uint32_t page_size) {
  KESTRUM_INVARIANT(desired <= std::uint64_t{page_capacity} * page_size,
                    "region asked for more than its capacity");
  // Rounds up, so 10000 bytes in 4096-byte pages become 3 pages. Zero bytes give 0 pages, which
  // `create` refuses.
  const auto pages = static_cast<std::uint32_t>((desired + page_size - 1) / page_size);
  // The header is sized for the full capacity, not for `pages`, so a short region has the same
  // header as a full one and can grow without moving its data.
  return create(pages, header_pages_for(page_size, page_capacity), page_size);
}

std::string RegionLayout::debug() const {
  return fmt::format("RegionLayout {{ num_pages: {}, header_pages: {}, page_size: {} }}", num_pages,
                     header_pages, page_size);
}

DatabaseLayout DatabaseLayout::for_usable_bytes(std::uint64_t desired, std::uint32_t page_capacity,
                                                std::uint32_t page_size) {
  DatabaseLayout l;
  l.full_region = {page_capacity, RegionLayout::header_pages_for(page_size, page_capacity),
                   page_size};
  const std::uint64_t region_bytes = std::uint64_t{page_capacity} * page_size;
  // A request of exactly one region's capacity also lands here and yields a trailing region with
  // the full page count and no full region.
  if (desired <= region_bytes) {
    l.trailing_region = RegionLayout::for_usable_bytes(desired, page_capacity, page_size);
    return l;
  }
  // With 1024 pages of 4096 bytes a region offers 4194304 bytes, so 10000000 bytes make 2 full
  // regions and leave 1611392, which becomes a trailing region of 394 pages.
  const std::uint64_t count = desired / region_bytes;
  KESTRUM_INVARIANT(count <= UINT32_MAX, "too many regions");
  l.full_region_count = static_cast<std::uint32_t>(count);
  if (const std::uint64_t rest = desired % region_bytes; rest != 0)
    l.trailing_region = RegionLayout::for_usable_bytes(rest, page_capacity, page_size);
  return l;
}

DatabaseLayout DatabaseLayout::from_file_length(std::uint64_t file_length,
                                                std::uint32_t header_pages,
                                                std::uint32_t page_capacity,
                                                std::uint32_t page_size) {
  KESTRUM_INVARIANT(page_capacity != 0, "region capacity of 0 pages");
  KESTRUM_INVARIANT(file_length >= page_size, "file shorter than its header page");
  const std::uint64_t region_len =
      std::uint64_t{page_size} * (std::uint64_t{page_capacity} + header_pages);
  // The leading header page is taken off first. For 8433664 bytes with 1024 data pages, 1 header
  // page and 4096-byte pages, 8429568 remain: 2 regions of 4198400 and a rest of 32768, which is 1
  // header page and 7 data pages.
  const std::uint64_t count = (file_length - page_size) / region_len;
  KESTRUM_INVARIANT(count <= UINT32_MAX, "too many regions");
  const std::uint64_t rest = (file_length - page_size) % region_len;
  DatabaseLayout l;
  l.full_region = {page_capacity, header_pages, page_size};
  l.full_region_count = static_cast<std::uint32_t>(count);
  // A rest too small for the region header and one data page is left out of the layout, as is a
  // partial page at the end, so `total_length` can be less than the file's length.
  if (rest >= (std::uint64_t{header_pages} + 1) * page_size) {
    const std::uint64_t pages = (rest - std::uint64_t{header_pages} * page_size) / page_size;
    KESTRUM_INVARIANT(pages > 0 && pages < page_capacity, "trailing region out of range");
    l.trailing_region = RegionLayout{static_cast<std::uint32_t>(pages), header_pages, page_size};
  }
  return l;
}

RegionLayout DatabaseLayout::region_geometry(std::uint32_t i) const {
  if (i < full_region_count) return full_region;
  // The index just past the full regions is valid only when a trailing region exists.
  KESTRUM_INVARIANT(i == full_region_count && trailing_region, "region out of range");
  return *trailing_region;
}

std::uint64_t DatabaseLayout::region_start(std::uint32_t i) const {
  KESTRUM_INVARIANT(i < num_regions(), "region out of range");
  // Multiplying by the full length works for the trailing region too, because the regions in front
  // of it are all full.
  return full_region.page_size + std::uint64_t{i} * full_region.len();
}

std::uint64_t DatabaseLayout::total_length() const {
  KESTRUM_INVARIANT(num_regions() > 0, "layout without regions");
  const std::uint32_t last = num_regions() - 1;
  return region_start(last) + region_geometry(last).len();
}

void DatabaseLayout::trim_last_region(std::uint32_t pages) {
  if (trailing_region) {
    KESTRUM_INVARIANT(pages <= trailing_region->num_pages, "trim beyond the trailing region");
    trailing_region->num_pages -= pages;
    // An emptied trailing region must disappear, since `num_regions` and `region_geometry` go by
    // its presence.
    if (trailing_region->num_pages == 0) trailing_region.reset();
    return;
  }
  KESTRUM_INVARIANT(full_region_count > 0, "trim of a layout without regions");
  const std::uint32_t left = pages > full_region.num_pages ? 0 : full_region.num_pages - pages;
  // The last full region stops counting as full, and what is left of it becomes the trailing one:
  // trimming 24 pages from two regions of 1024 leaves one full region and a trailing one of 1000.
  // With nothing left it is dropped.
  --full_region_count;
  if (left != 0)
    trailing_region = RegionLayout{left, full_region.header_pages, full_region.page_size};
}

} // namespace vora::tree_store::page_store
