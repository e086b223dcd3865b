/*
 * Pins the stored forms of page numbers, tree roots and checksums to fixed values and checks that
 * they decode back to what was encoded. It also checks page addresses against a worked geometry
 * and the tracker's panics on pages recorded twice or freed twice. The stored values are part of
 * the file format, so a failure here means that existing files would be read differently.
 */
#include "vora/tree_store/page_store/base.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/xxh3.hpp"
#include "vora/tree_store/tree_root.hpp"

namespace vora::tree_store::page_store {
namespace {

TEST(PageNumber, PackedForms) {
  // For {1, 5, 2} the order gives 2 << 59 = 0x1000000000000000, the region 1 << 20 = 0x100000 and
  // the index 5.
  const struct {
    PageNumber page;
    std::uint64_t packed;
    const char* text;
  } cases[] = {
      {{0, 0, 0}, 0, "r0.0/0"},
      {{1, 5, 2}, 0x1000000000100005, "r1.5/2"},
      {{2, 17, 3}, 0x1800000000200011, "r2.17/3"},
      {{0xFFFFF, 0xFFFFF, 0}, 0x000000FFFFFFFFFF, "r1048575.1048575/0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.to_u64(), c.packed);
    EXPECT_EQ(PageNumber::from_u64(c.packed), c.page);
    EXPECT_EQ(PageNumber::from_le_bytes(c.page.to_le_bytes()), c.page);
    EXPECT_EQ(c.page.text(), c.text);
  }
  const auto bytes = PageNumber{1, 5, 2}.to_le_bytes();
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{0x05, 0, 0x10, 0, 0, 0, 0, 0x10}));
}

TEST(PageNumber, DecoderKeepsOnlyTheBitsAnOrderCanUse) {
  // The top five bits are 20, which leaves no index bits, so the 5 is dropped. The next value sets
  // just bits 40 to 58, which are ignored.
  EXPECT_EQ(PageNumber::from_u64(0xA000000000000005), (PageNumber{0, 0, 20}));
  EXPECT_EQ(PageNumber::from_u64(0x07FFFF0000000000), (PageNumber{0, 0, 0}));
  // Orders the encoder never writes decode, but are out of range and never read.
  const auto wild = PageNumber::from_u64(0xF8000000000FFFFF);
  EXPECT_EQ(wild.order, 31);
  EXPECT_FALSE(wild.in_range());
  EXPECT_TRUE((PageNumber{3, (1u << 19) - 1, 1}).in_range());
}

TEST(PageNumber, ByteRange) {
  const std::uint64_t page = 4096, header = 4096, region = (1 + 1048576ull) * 4096;
  const PageNumber p{1, 3, 1};
  // 4096 + 4294971392 + 4096 + 3 * 8192: the leading page, one whole region, the region header and
  // three order-1 pages.
  EXPECT_EQ(p.address(page, region, header), 4295004160ull);
  EXPECT_EQ(p.length(page), 8192u);
}

TEST(PageTracker, RecordsOrRefuses) {
  auto tracking = PageTracker::tracking();
  tracking.on_allocate({0, 1, 0});
  EXPECT_EQ(tracking.pages().size(), 1u);
  EXPECT_THROW(tracking.on_allocate({0, 1, 0}), platform::Panic);
  // The refused second insert left the page recorded once, so one free succeeds and the next
  // panics.
  tracking.on_free({0, 1, 0});
  EXPECT_THROW(tracking.on_free({0, 1, 0}), platform::Panic);
  auto off = PageTracker::off();
  off.on_allocate({0, 1, 0});
  EXPECT_TRUE(off.pages().empty());
  auto closed = PageTracker::closed();
  EXPECT_THROW(closed.on_allocate({0, 1, 0}), platform::Panic);
}

TEST(TreeRoot, StoredForm) {
  // The page number takes bytes 0 to 7, the checksum 8 to 23 and the last field 24 to 31. The
  // placeholder's low half is 999, stored as E7 03.
  const TreeRoot root{{0, 3, 0}, PLACEHOLDER_CHECKSUM, 5};
  std::array<std::uint8_t, 32> expected{};
  expected[0] = 0x03;
  expected[8] = 0xE7;
  expected[9] = 0x03;
  expected[24] = 0x05;
  EXPECT_EQ(root.to_bytes(), expected);
  EXPECT_EQ(TreeRoot::from_bytes(expected), root);
  const TreeRoot big{{7, 9, 4}, {0x0123456789ABCDEF, 0xFEDCBA9876543210}, ~0ull};
  EXPECT_EQ(TreeRoot::from_bytes(big.to_bytes()), big);
}

} // namespace
} // namespace vora::tree_store::page_store

namespace vora::tree_store::page_store {
namespace {

TEST(Checksum, Xxh3OfTheEmptyInputStoredLowHalfFirst) {
  const auto sum = xxh3_128({});
  EXPECT_EQ(sum.high, 0x99aa06d3014798d8ull);
  EXPECT_EQ(sum.low, 0x6001c324468d497full);
  std::array<std::uint8_t, 16> out{};
  store_checksum(sum, out);
  EXPECT_EQ(out[0], 0x7f); // low half, little-endian
  EXPECT_EQ(out[8], 0xd8); // then the high half
  EXPECT_EQ(out[15], 0x99);
  EXPECT_EQ(load_checksum(out), sum);
}

} // namespace
} // namespace vora::tree_store::page_store
