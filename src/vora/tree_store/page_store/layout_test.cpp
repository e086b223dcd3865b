/*
 * Checks the layout arithmetic with 4096-byte pages and regions of up to 1024 data pages behind
 * one header page. Two table-driven tests build a layout from a wished number of usable bytes and
 * from an existing file length. Another follows a single layout through region offsets and
 * successive trims, so each trim there depends on the ones before it.
 */
#include "vora/tree_store/page_store/layout.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"

namespace vora::tree_store::page_store {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kCap = 1024; // header pages: 1

TEST(Layout, HeaderPagesFollowTheAllocatorSize) {
  EXPECT_EQ(RegionLayout::header_pages_for(4096, 1048576), 130u);
  EXPECT_EQ(RegionLayout::header_pages_for(4096, 1024), 1u);
  EXPECT_EQ(RegionLayout::create(3, 1, 4096).debug(),
            "RegionLayout { num_pages: 3, header_pages: 1, page_size: 4096 }");
  EXPECT_THROW(RegionLayout::create(0, 1, 4096), platform::Panic);
}

TEST(Layout, ForUsableBytes) {
  const std::uint64_t region = std::uint64_t{kCap} * kPage;
  // Usable bytes count data pages only and round up, so 4097 bytes need 2 pages. Exactly one
  // region's worth comes out as a trailing region of 1024 pages, while exactly two come out as two
  // full regions.
  const struct {
    std::uint64_t bytes;
    std::uint32_t full;
    std::uint32_t trailing; // 0: none
  } cases[] = {
      {1, 0, 1},          {kPage, 0, 1},
      {kPage + 1, 0, 2},  {region, 0, kCap},
      {2 * region, 2, 0}, {2 * region + 1, 2, 1},
      {region + 1, 1, 1}, {3 * region + kPage * 5, 3, 5},
  };
  for (const auto& c : cases) {
    const auto l = DatabaseLayout::for_usable_bytes(c.bytes, kCap, kPage);
    EXPECT_EQ(l.full_region_count, c.full) << c.bytes;
    EXPECT_EQ(l.trailing_region ? l.trailing_region->num_pages : 0, c.trailing) << c.bytes;
    EXPECT_EQ(l.full_region.num_pages, kCap);
  }
}

TEST(Layout, FromFileLengthIgnoresPartialTails) {
  // Length on disk, so the region's header page counts too: 1025 pages.
  const std::uint64_t region = std::uint64_t{kCap + 1} * kPage;
  const struct {
    std::uint64_t length;
    std::uint32_t full;
    std::uint32_t trailing;
    std::uint64_t total; // 0: no region
  } cases[] = {
      {kPage, 0, 0, 0},                                   // header page only
      {kPage + kPage, 0, 0, 0},                           // ends inside a region header
      {kPage + 2 * kPage - 1, 0, 0, 0},                   // less than one whole data page
      {kPage + 2 * kPage, 0, 1, kPage + 2 * kPage},       // one data page
      {kPage + 5 * kPage + 100, 0, 4, kPage + 5 * kPage}, // bytes short of a page dropped
      {kPage + region, 1, 0, kPage + region},
      {kPage + 2 * region + kPage, 2, 0, kPage + 2 * region}, // tail is only a header page
  };
  for (const auto& c : cases) {
    const auto l = DatabaseLayout::from_file_length(c.length, 1, kCap, kPage);
    EXPECT_EQ(l.full_region_count, c.full) << c.length;
    EXPECT_EQ(l.trailing_region ? l.trailing_region->num_pages : 0, c.trailing) << c.length;
    if (c.total == 0) {
      EXPECT_EQ(l.num_regions(), 0u);
    } else {
      EXPECT_EQ(l.total_length(), c.total) << c.length;
    }
  }
}

TEST(Layout, RegionArithmetic) {
  auto l =
      DatabaseLayout::for_usable_bytes(2 * std::uint64_t{kCap} * kPage + 10 * kPage, kCap, kPage);
  ASSERT_EQ(l.num_regions(), 3u);
  EXPECT_EQ(l.region_start(0), kPage);
  // Region 2 starts at page 1 + 2 * 1025 = 2051.
  EXPECT_EQ(l.region_start(2), kPage + 2 * std::uint64_t{kCap + 1} * kPage);
  // 11 pages are the region's header page plus its 10 data pages.
  EXPECT_EQ(l.total_length(), l.region_start(2) + 11 * kPage);
  EXPECT_THROW((void)l.region_start(3), platform::Panic);

  l.trim_last_region(10); // removes the trailing region exactly
  EXPECT_EQ(l.num_regions(), 2u);
  EXPECT_FALSE(l.trailing_region);
  l.trim_last_region(kCap); // a whole full region
  EXPECT_EQ(l.num_regions(), 1u);
  EXPECT_EQ(l.full_region_count, 1u);
  // 1024 - 24 leaves 1000 pages, which no longer make a full region.
  l.trim_last_region(24); // the last full region becomes a trailing one
  EXPECT_EQ(l.full_region_count, 0u);
  EXPECT_EQ(l.trailing_region->num_pages, kCap - 24);
  // Only 1000 data pages are left, so trimming 1024 must panic.
  EXPECT_THROW(l.trim_last_region(kCap), platform::Panic);
}

} // namespace
} // namespace vora::tree_store::page_store
