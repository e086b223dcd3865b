/*
 * Keeps one buddy allocator per region together with an index telling which regions may have a
 * free block of each order, and saves both to the file and loads them back. Allocation asks the
 * index for a region, and the outcome is fed back through note_free and note_exhausted.
 * follow_layout brings both into line after the file has grown or shrunk, so it must run before
 * write_to_file, which requires one allocator per region of the layout. Broken rules inside the
 * program stop at an invariant, while bad bytes from the file come back as corruption errors.
 */
#include "vora/tree_store/page_store/region.hpp"

#include <algorithm>
#include <cstring>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store::page_store {

namespace {

std::unexpected<StorageError> corrupt(const char* what) {
  return std::unexpected(StorageError::corrupted(what));
}

// Regions lie one full region length apart, so the full geometry also gives the right address for
// pages in a shorter trailing region.
std::uint64_t page_offset(PageNumber page, const DatabaseLayout& layout) {
  const auto& full = layout.full_region;
  return page.address(full.page_size, full.len(), full.data_section_offset());
}

} // namespace

// The region is checked first because region_geometry needs an existing one. The index counts
// blocks of the page's own order, so (index + 1) << order is the page just past the block: index
// 128 at order 1 ends at 258 and is refused in a region of 257 pages. Widening to 64 bits keeps
// the shift from overflowing.
bool page_in_layout(PageNumber page, const DatabaseLayout& layout) {
  if (!page.in_range() || page.region >= layout.num_regions()) return false;
  const auto pages = layout.region_geometry(page.region).num_pages;
  return (std::uint64_t{page.index} + 1) << page.order <= pages;
}

// One bitmap per order, with one bit per region. A clear bit means the region may have a free
// block of that order; a set bit means it has none. New bitmaps start with all bits set, so
// regions must be announced through note_free.
RegionFreeIndex::RegionFreeIndex(std::uint32_t capacity, std::uint32_t orders) {
  trackers_.assign(orders, LevelBitmap(capacity));
}

// Returns the lowest candidate, or nothing if no bit is clear. The answer is a hint: follow_layout
// can shrink a region without touching its bits, so the region may turn out to have no such block.
std::optional<std::uint32_t> RegionFreeIndex::find_region(std::uint8_t order) const {
  KESTRUM_INVARIANT(order < trackers_.size(), "order beyond the free index");
  return trackers_[order].first_clear_bit();
}

// A free block can be split, so it also serves every smaller order: order 2 clears the bits for 0,
// 1 and 2.
void RegionFreeIndex::note_free(std::uint8_t order, std::uint32_t region) {
  KESTRUM_INVARIANT(order < trackers_.size(), "order beyond the free index");
  for (std::size_t k = 0; k <= order; ++k) trackers_[k].clear(region);
}

// The reverse of note_free: without a block of this order there is no larger one either, but
// smaller ones may remain, so their bits stay as they are.
void RegionFreeIndex::note_exhausted(std::uint8_t order, std::uint32_t region) {
  KESTRUM_INVARIANT(order < trackers_.size(), "order beyond the free index");
  for (std::size_t k = order; k < trackers_.size(); ++k) trackers_[k].set(region);
}

void RegionFreeIndex::grow_for(std::uint32_t region) {
  while (region >= capacity()) {
    // Computed once, before the first tracker is replaced, so that all trackers end up the same
    // length, which to_bytes insists on.
    const auto bits = static_cast<std::uint32_t>(
        128 * trackers_.front().level(trackers_.front().get_height() - 1).word_count());
    for (auto& tracker : trackers_) {
      LevelBitmap bigger(bits);
      // Only clear bits need copying, since the new bitmap starts out set.
      for (std::uint32_t i = 0; i < tracker.len(); ++i)
        if (!tracker.get(i)) bigger.clear(i);
      tracker = std::move(bigger);
    }
  }
}

// Sets the bits past the last region for all orders, so that find_region can't return a region the
// file no longer has.
void RegionFreeIndex::forget_regions_from(std::uint32_t num_regions) {
  for (auto& tracker : trackers_)
    for (std::uint32_t i = num_regions; i < tracker.len(); ++i)
      if (!tracker.get(i)) tracker.set(i);
}

std::vector<std::uint8_t> RegionFreeIndex::to_bytes() const {
  KESTRUM_INVARIANT(!trackers_.empty(), "free index without trackers");
  const auto first = trackers_.front().to_bytes();
  std::vector<std::uint8_t> out;
  // The record is the number of trackers, the length of one tracker in bytes, then the trackers
  // back to back. Tracker i therefore starts at 8 + i * length.
  put_u32(out, static_cast<std::uint32_t>(trackers_.size()));
  put_u32(out, static_cast<std::uint32_t>(first.size()));
  for (const auto& t : trackers_) {
    const auto bytes = t.to_bytes();
    KESTRUM_INVARIANT(bytes.size() == first.size(), "free index trackers differ in length");
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::expected<RegionFreeIndex, StorageError>
RegionFreeIndex::from_bytes(std::span<const std::uint8_t> bytes) {
  const ByteReader r{bytes};
  const auto t = r.u32(0);
  const auto l = r.u32(4);
  if (!t || !l) return corrupt("free index record too short");
  if (*t != kOrders) return corrupt("free index has the wrong number of orders");
  // The subtraction can't wrap, because reading the second number proved there are at least 8
  // bytes, and the product is taken in 64 bits. Extra bytes are accepted, as the record is read
  // from a whole page that it may not fill.
  if (bytes.size() - 8 < std::uint64_t{*t} * *l) return corrupt("free index record too short");
  std::vector<LevelBitmap> trackers;
  for (std::uint32_t i = 0; i < *t; ++i) {
    const std::size_t at = 8 + std::size_t{i} * *l;
    auto tracker = LevelBitmap::from_bytes(bytes.subspan(at, *l));
    if (!tracker) return std::unexpected(tracker.error());
    if (!trackers.empty() && tracker->len() != trackers.front().len())
      return corrupt("free index trackers differ in length");
    trackers.push_back(std::move(*tracker));
  }
  return RegionFreeIndex(std::move(trackers));
}

RegionAllocators RegionAllocators::create(const DatabaseLayout& layout) {
  // Room for at least 1000 regions, so that small databases can grow without rebuilding the
  // bitmaps.
  RegionAllocators a{RegionFreeIndex(std::max<std::uint32_t>(layout.num_regions(), 1000), kOrders),
                     {}};
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    // Every allocator gets the capacity of a full region, even a shorter trailing one, so it can
    // later grow in place.
    a.regions.emplace_back(layout.region_geometry(i).num_pages, layout.full_region.num_pages);
    a.free_index.note_free(a.regions.back().max_order(), i);
  }
  return a;
}

// Handles either growth or shrinking in one call, and an unchanged layout returns early. When
// growing from 64 + 1 pages to 64 + 64, the first region is skipped and the second is resized;
// regions beyond the old count are appended.
std::expected<void, StorageError> RegionAllocators::follow_layout(const DatabaseLayout& layout) {
  const std::uint32_t r = layout.num_regions();
  const auto c = static_cast<std::uint32_t>(regions.size());
  KESTRUM_INVARIANT(r > 0 && c > 0, "allocators without regions");
  const std::uint32_t new_last = layout.region_geometry(r - 1).num_pages;
  bool shrink = r < c;
  if (r == c) {
    if (new_last == regions.back().len()) return {};
    shrink = new_last < regions.back().len();
  }
  if (shrink) {
    // Exhausting order 0 sets the bits of all orders, so the removed region can't be offered
    // again.
    for (std::uint32_t i = r; i < c; ++i) free_index.note_exhausted(0, i);
    regions.erase(regions.begin() + r, regions.end());
    if (regions.back().len() > new_last) return regions.back().resize(new_last);
    return {};
  }
  for (std::uint32_t i = 0; i < r; ++i) {
    const std::uint32_t n = layout.region_geometry(i).num_pages;
    if (i < c) {
      if (n < regions[i].len()) return corrupt("allocator state larger than its region");
      if (n == regions[i].len()) continue;
      if (auto grown = regions[i].resize(n); !grown) return grown;
    } else {
      regions.emplace_back(n, layout.full_region.num_pages);
      // Must come before the note_free below, which needs a bit for this region.
      free_index.grow_for(i);
    }
    const auto order = regions[i].highest_free_order();
    KESTRUM_INVARIANT(order.has_value(), "grown region without a free block");
    free_index.note_free(*order, i);
  }
  return {};
}

// Measures by serializing each allocator, so the sizes are exactly those write_to_file stores,
// without the 8 bytes it puts in front.
std::vector<std::uint64_t> RegionAllocators::state_sizes() const {
  std::vector<std::uint64_t> out;
  for (const auto& region : regions) out.push_back(region.to_bytes().size());
  return out;
}

std::expected<void, StorageError> RegionAllocators::write_to_file(PageNumber free_index_page,
                                                                  const DatabaseLayout& layout,
                                                                  CachedFile& file) const {
  const std::uint32_t page_size = layout.full_region.page_size;
  {
    // The block ends the hold on this page before the region headers are written.
    auto page = file.write(page_offset(free_index_page, layout), free_index_page.length(page_size),
                           Overwrite::No);
    if (!page) return std::unexpected(page.error());
    const auto bytes = free_index.to_bytes();
    auto mem = page->mem_mut();
    KESTRUM_INVARIANT(bytes.size() <= mem.size(), "free index does not fit its page");
    std::memcpy(mem.data(), bytes.data(), bytes.size());
  }
  KESTRUM_INVARIANT(regions.size() == layout.num_regions(), "allocator count differs from layout");
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    const auto geometry = layout.region_geometry(i);
    auto page = file.write(layout.region_start(i), geometry.data_section_offset(), Overwrite::No);
    if (!page) return std::unexpected(page.error());
    const auto state = regions[i].to_bytes();
    auto mem = page->mem_mut();
    KESTRUM_INVARIANT(8 + state.size() <= mem.size(), "allocator does not fit its region header");
    // Byte 0 is the version, bytes 4 to 7 the length of the state, and the state starts at byte 8.
    // The stored length matters because the rest of the header area is not cleared.
    mem[0] = kRegionHeaderVersion;
    store_u32(mem.subspan(4).first<4>(), static_cast<std::uint32_t>(state.size()));
    std::memcpy(mem.data() + 8, state.data(), state.size());
  }
  return {};
}

std::expected<RegionAllocators, StorageError>
RegionAllocators::load_from_file(PageNumber free_index_page, const DatabaseLayout& layout,
                                 CachedFile& file) {
  // The page number comes from the file, so it is checked before an offset is computed from it.
  if (!page_in_layout(free_index_page, layout)) return corrupt("free-index page outside the file");
  const std::uint32_t page_size = layout.full_region.page_size;
  auto index_bytes =
      file.read_uncached(page_offset(free_index_page, layout), free_index_page.length(page_size));
  if (!index_bytes) return std::unexpected(index_bytes.error());
  std::vector<BuddyAllocator> regions;
  for (std::uint32_t i = 0; i < layout.num_regions(); ++i) {
    const auto geometry = layout.region_geometry(i);
    auto header = file.read_uncached(layout.region_start(i), geometry.data_section_offset());
    if (!header) return std::unexpected(header.error());
    const ByteReader r{*header};
    const auto n = r.u32(4);
    // Having read n proves that the header has at least 8 bytes, so looking at byte 0 is within
    // bounds.
    if (!n || (*header)[0] != kRegionHeaderVersion) return corrupt("damaged region header");
    const auto state = r.range(8, 8 + std::size_t{*n});
    if (!state) return corrupt("region header length out of range");
    auto allocator = BuddyAllocator::from_bytes(*state);
    if (!allocator) return std::unexpected(allocator.error());
    // A state that decodes well can still belong to another geometry; accepting it would hand out
    // pages past the end of the region or lose some.
    if (allocator->len() != geometry.num_pages ||
        allocator->page_capacity() != layout.full_region.num_pages)
      return corrupt("region allocator does not match its region");
    regions.push_back(std::move(*allocator));
  }
  auto index = RegionFreeIndex::from_bytes(*index_bytes);
  if (!index) return std::unexpected(index.error());
  if (index->capacity() < layout.num_regions()) return corrupt("free index too small");
  // The saved bitmaps usually have more bits than there are regions, and a clear one among the
  // extra bits would name a region without an allocator.
  index->forget_regions_from(layout.num_regions());
  return RegionAllocators{std::move(*index), std::move(regions)};
}

} // namespace vora::tree_store::page_store
