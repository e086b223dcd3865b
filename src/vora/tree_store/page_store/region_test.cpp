/*
 * Tests the region free index and the per-region allocators through layouts small enough to work
 * out by hand. The early cases drive the index and `follow_layout` in memory only. The round trip
 * then stores a state through a `CachedFile` over a memory backend, loads it back and compares.
 * Stored forms are also handed to `fuzz_decoder`, where a decoder may refuse the bytes, but
 * whatever it accepts must still be usable.
 */
#include "vora/tree_store/page_store/region.hpp"

#include <gtest/gtest.h>

#include "testing/vora/decoder_fuzz.hpp"
#include "testing/vora/memory_backend.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store::page_store {
namespace {

constexpr std::uint32_t kPage = 4096;
// A full region is 1024 pages, 2^10, so one wholly free region can serve a single block of order
// 10.
constexpr std::uint32_t kCap = 1024;

// Counts usable bytes, without region headers: 1000 * kCap * kPage gives exactly 1000 full
// regions.
DatabaseLayout layout_of(std::uint64_t bytes) {
  return DatabaseLayout::for_usable_bytes(bytes, kCap, kPage);
}

TEST(RegionFreeIndex, StoredFormAndHints) {
  RegionFreeIndex index(1000, kOrders);
  const auto stored = index.to_bytes();
  // An 8-byte header and 21 trackers of 156 bytes each: 8 + 21 * 156 = 3284.
  EXPECT_EQ(stored.size(), 3284u);
  EXPECT_EQ(load_u32(std::span(stored).subspan<4, 4>()), 156u);
  EXPECT_EQ(index.find_region(0), std::nullopt);
  index.note_free(3, 7);
  EXPECT_EQ(index.find_region(3), 7u);
  // A free block of order 3 can be split, so noting it also makes region 7 a candidate for orders
  // 0 to 2, but not for order 4.
  EXPECT_EQ(index.find_region(0), 7u);
  EXPECT_EQ(index.find_region(4), std::nullopt);
  // Exhaustion spreads the other way: without a block of order 2 there is none of a higher order,
  // while orders 0 and 1 keep their hint.
  index.note_exhausted(2, 7);
  EXPECT_EQ(index.find_region(1), 7u);
  EXPECT_EQ(index.find_region(2), std::nullopt);
  EXPECT_EQ(*RegionFreeIndex::from_bytes(index.to_bytes()), index);
  fuzz_decoder(index.to_bytes(), [](auto bytes) {
    if (auto i = RegionFreeIndex::from_bytes(bytes)) (void)i->find_region(20);
  });
}

TEST(RegionAllocators, GrowingPastTheIndexCapacityKeepsEveryRegion) {
  auto a = RegionAllocators::create(layout_of(1000ull * kCap * kPage));
  ASSERT_EQ(a.regions.size(), 1000u);
  EXPECT_EQ(a.free_index.capacity(), 1000u);
  // Order 0 exhausted means exhausted at every order, so region 5 must stay hidden after the
  // trackers are rebuilt.
  a.free_index.note_exhausted(0, 5);
  ASSERT_TRUE(a.follow_layout(layout_of(1001ull * kCap * kPage)));
  EXPECT_EQ(a.regions.size(), 1001u);
  EXPECT_EQ(a.free_index.capacity(), 2048u);
  EXPECT_EQ(a.free_index.find_region(10), 0u);
  a.free_index.note_exhausted(0, 0);
  a.free_index.note_exhausted(0, 1);
  a.free_index.note_exhausted(0, 2);
  a.free_index.note_exhausted(0, 3);
  a.free_index.note_exhausted(0, 4);
  EXPECT_EQ(a.free_index.find_region(0), 6u); // region 5's exhausted bit survived the rebuild
}

TEST(RegionAllocators, FollowLayoutGrowsAndShrinks) {
  auto a = RegionAllocators::create(layout_of(10ull * kPage));
  // 2 * 1024 + 3 pages make two full regions and a trailing one of 3 pages; the former 10-page
  // region 0 grows to full length.
  ASSERT_TRUE(a.follow_layout(layout_of(2ull * kCap * kPage + 3ull * kPage)));
  ASSERT_EQ(a.regions.size(), 3u);
  EXPECT_EQ(a.regions[0].len(), kCap);
  EXPECT_EQ(a.regions[2].len(), 3u);
  ASSERT_TRUE(a.follow_layout(layout_of(std::uint64_t{kCap} * kPage + 3ull * kPage)));
  ASSERT_EQ(a.regions.size(), 2u);
  EXPECT_EQ(a.free_index.find_region(0), 0u);
  a.free_index.note_exhausted(0, 0);
  a.free_index.note_exhausted(0, 1);
  EXPECT_EQ(a.free_index.find_region(0), std::nullopt); // dropped region 2 is gone for good
  // Both states take 928 bytes although region 1 has only 3 pages: the size follows the region's
  // capacity, not its current length.
  EXPECT_EQ(a.state_sizes(), (std::vector<std::uint64_t>{928, 928}));
}

TEST(RegionAllocators, RegionHeadersAndFreeIndexRoundTrip) {
  auto memory = std::make_shared<file_backend::MemoryFile>();
  CachedFile file(std::move(*file_backend::MemoryBackend::create(memory)), kPage, 1 << 20, 1 << 20);
  const auto layout = layout_of(std::uint64_t{kCap} * kPage + 20ull * kPage);
  ASSERT_TRUE(file.resize_file(layout.total_length()));
  auto a = RegionAllocators::create(layout);
  // The index page is allocated before the write, so the stored state of region 0 already counts
  // it as used.
  const auto index_page = PageNumber{0, *a.regions[0].allocate(0), 0};
  (void)a.regions[1].allocate(2);
  ASSERT_TRUE(a.write_to_file(index_page, layout, file));
  ASSERT_TRUE(file.flush(SyncMode::Full));

  const auto header = *file.read_uncached(kPage, kPage);
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(load_u32(std::span(header).subspan<4, 4>()), 928u);

  auto loaded = RegionAllocators::load_from_file(index_page, layout, file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->regions, a.regions);
  EXPECT_EQ(loaded->free_index, a.free_index);

  // A free-index page outside the layout, or a damaged region header, is `Corrupted`.
  EXPECT_TRUE(RegionAllocators::load_from_file({5, 0, 0}, layout, file).error().is<Corrupted>());
  // The header's 8 bytes hold the version at byte 0 and the state length at byte 4; the 928 bytes
  // of state follow.
  const std::vector<std::uint8_t> record(header.begin(), header.begin() + 8 + 928);
  fuzz_decoder(
      record,
      [&](auto bytes) {
        std::vector<std::uint8_t> page(kPage, 0);
        std::copy(bytes.begin(), bytes.end(), page.begin());
        {
          // The inner block ends the writable page's lifetime before `write_back` is called.
          auto w = file.write(kPage, kPage, Overwrite::Yes);
          std::copy(page.begin(), page.end(), w->mem_mut().begin());
        }
        ASSERT_TRUE(file.write_back());
        if (auto l = RegionAllocators::load_from_file(index_page, layout, file))
          (void)l->regions[0].allocate(3);
      },
      100);
}

TEST(RegionAllocators, DefaultRegionHeaderRecordsTheFullAllocatorSize) {
  const auto layout = DatabaseLayout::for_usable_bytes(1 << 20, 1048576, kPage);
  // 8 + 529312 bytes need 130 pages, since 129 pages hold only 528384. The region has just 256
  // pages of data, yet its header has room for the full capacity.
  EXPECT_EQ(layout.full_region.header_pages, 130u);
  const auto a = RegionAllocators::create(layout);
  EXPECT_EQ(a.state_sizes(), (std::vector<std::uint64_t>{529312}));
}

} // namespace
} // namespace vora::tree_store::page_store
