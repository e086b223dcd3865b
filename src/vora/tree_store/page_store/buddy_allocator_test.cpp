/*
 * Exercises the bitmaps and the buddy allocator built on them, from single operations up to their
 * stored bytes. In the free bitmaps a clear bit means a free block, so a new bitmap, with its bits
 * set, offers nothing. Several tests compare an allocator with a freshly built one; this works
 * because free buddies are merged, so the same blocks in use leave the same free sets. The
 * decoding tests damage the output of `to_bytes` and expect `from_bytes` to answer `Corrupted`.
 */
#include "vora/tree_store/page_store/buddy_allocator.hpp"

#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/decoder_fuzz.hpp"
#include "vora/tree_store/page_store/stored_bits.hpp"

namespace vora::tree_store::page_store {
namespace {

// The free blocks, as (order, block) pairs.
std::set<std::pair<int, std::uint32_t>> free_blocks(const BuddyAllocator& a) {
  std::set<std::pair<int, std::uint32_t>> out;
  // A capacity of 1024 pages gives 1024 >> 3 = 128 candidates at order 3. A merged block appears
  // once, at its own order, and not again as its halves.
  for (int k = 0; k <= a.max_order(); ++k)
    for (std::uint32_t b = 0; b < a.page_capacity() >> k; ++b)
      if (a.free_at(b, static_cast<std::uint8_t>(k))) out.insert({k, b});
  return out;
}

TEST(LevelBitmap, LevelsAndSearch) {
  EXPECT_EQ(LevelBitmap(64).get_height(), 1u);
  // One bit summarises up to 64 bits of the level below, level 0 being the top: 65 bits need a top
  // level of 2, and 1048576 bits give 16384, 256 and 4 going up. A partly filled group still takes
  // a bit, so 1000 bits need 16.
  const LevelBitmap two(65);
  ASSERT_EQ(two.get_height(), 2u);
  EXPECT_EQ(two.level(0).len(), 2u);
  const LevelBitmap big(1048576);
  ASSERT_EQ(big.get_height(), 4u);
  EXPECT_EQ(big.level(0).len(), 4u);
  EXPECT_EQ(big.level(1).len(), 256u);
  EXPECT_EQ(big.level(2).len(), 16384u);
  EXPECT_EQ(LevelBitmap(1000).level(0).len(), 16u);

  LevelBitmap b(5000);
  EXPECT_EQ(b.first_clear_bit(), std::nullopt);
  EXPECT_FALSE(b.has_clear_bit());
  b.clear(4321);
  b.clear(77);
  EXPECT_EQ(b.first_clear_bit(), 77u);
  b.set(77);
  EXPECT_EQ(b.first_clear_bit(), 4321u);
  b.set(4321);
  EXPECT_EQ(b.first_clear_bit(), std::nullopt);
  EXPECT_THROW(b.set(5000), platform::Panic);
}

TEST(Bitmaps, StoredFormsRoundTripAndRejectDamage) {
  LevelBitmap level(3000);
  for (std::uint32_t i = 0; i < 3000; i += 7) level.clear(i);
  const auto stored = level.to_bytes();
  EXPECT_EQ(*LevelBitmap::from_bytes(stored), level);
  auto flat = FlatBitmap::new_clear(100);
  flat.set(99);
  EXPECT_EQ(*FlatBitmap::from_bytes(flat.to_bytes()), flat);
  fuzz_decoder(stored, [](auto bytes) {
    if (auto b = LevelBitmap::from_bytes(bytes)) (void)b->first_clear_bit();
  });
  // A summary bit that lies about the level below is refused rather than trusted.
  auto lying = stored;
  // 3000 bits make two levels, which is the 2 in this index: 4 bytes, then 4 for each level, then
  // 4 of bit count put the first word at byte 16.
  lying[4 + 4 * 2 + 4] ^= 1; // top level's first word
  EXPECT_TRUE(LevelBitmap::from_bytes(lying).error().is<Corrupted>());
  // A word count that does not match the bit count is refused.
  auto flat_bytes = flat.to_bytes();
  flat_bytes[0] = 200;
  EXPECT_TRUE(FlatBitmap::from_bytes(flat_bytes).error().is<Corrupted>());
}

TEST(BuddyAllocator, NewAllocatorCoversItsPagesWithTheLargestBlocks) {
  const BuddyAllocator a(1000, 1024);
  EXPECT_EQ(a.max_order(), 10);
  // 1000 = 512 + 256 + 128 + 64 + 32 + 8, laid out from page 0. A block starts at its number
  // shifted left by its order: {8, 2} at 2 << 8 = 512, {3, 124} at 124 << 3 = 992.
  const std::set<std::pair<int, std::uint32_t>> expected{{9, 0},  {8, 2},  {7, 6},
                                                         {6, 14}, {5, 30}, {3, 124}};
  EXPECT_EQ(free_blocks(a), expected);
  EXPECT_EQ(a.free_pages_at_end(), 1000u);
  EXPECT_EQ(a.highest_free_order(), 9);
}

TEST(BuddyAllocator, AllocateSplitsAndFreeMerges) {
  BuddyAllocator a(4, 4);
  EXPECT_EQ(a.allocate(0), 0u);
  EXPECT_EQ(a.allocate(0), 1u);
  // Pages 0 and 1 used up the lower half, so this splits the upper one and leaves page 3 free.
  // Freeing page 1 later stops at order 1 because page 2 is still in use then.
  EXPECT_EQ(a.allocate(0), 2u);
  EXPECT_EQ(a.free(0, 0), 0);
  EXPECT_EQ(a.free(1, 0), 1); // merged into block 0 of order 1
  EXPECT_EQ(a.free(2, 0), 2); // everything is one block again
  EXPECT_EQ(a, BuddyAllocator(4, 4));
  EXPECT_EQ(a.allocate(3), std::nullopt);
  EXPECT_EQ(a.allocate(2), 0u);
  const auto full = a;
  EXPECT_EQ(a.allocate(0), std::nullopt);
  EXPECT_EQ(a, full);
}

TEST(BuddyAllocator, MarkAllocatedSplitsTheContainingBlock) {
  BuddyAllocator a(8, 8);
  ASSERT_TRUE(a.mark_allocated(5, 0));
  // Claiming page 5 splits 0-7 into 0-3 and 4-7, then 4-7 into 4-5 and 6-7, then 4-5 into single
  // pages. The halves without page 5 stay free.
  const std::set<std::pair<int, std::uint32_t>> expected{{2, 0}, {1, 3}, {0, 4}};
  EXPECT_EQ(free_blocks(a), expected);
  EXPECT_TRUE(a.is_allocated(5, 0));
  // Claiming a page twice, or one beyond the region, comes from a damaged file.
  EXPECT_TRUE(a.mark_allocated(5, 0).error().is<Corrupted>());
  EXPECT_TRUE(a.mark_allocated(4, 1).error().is<Corrupted>());
  EXPECT_TRUE(a.mark_allocated(8, 0).error().is<Corrupted>());
  EXPECT_TRUE(a.mark_allocated(0, 9).error().is<Corrupted>());
}

TEST(BuddyAllocator, RandomOperationsAgreeWithAPageModel) {
  std::mt19937 rng(42);
  for (const std::uint32_t pages : {1000u, 64u, 37u}) {
    BuddyAllocator a(pages, 1024);
    std::vector<bool> used(pages, false);
    std::map<std::pair<std::uint32_t, std::uint8_t>, bool> live;
    for (int step = 0; step < 4000; ++step) {
      if (live.empty() || rng() % 3 != 0) {
        const auto order = static_cast<std::uint8_t>(rng() % 11);
        const auto block = a.allocate(order);
        // The model: is there any aligned free run of that order?
        bool room = false;
        // Stepping by whole blocks keeps each start aligned. The allocator can agree with this
        // model only if it merges: with pages 0 and 1 free but unmerged, a request for order 1
        // would fail although the model finds room.
        for (std::uint64_t s = 0; s + (1u << order) <= pages && !room; s += 1u << order) {
          room = true;
          for (std::uint64_t p = s; p < s + (1u << order); ++p) room = room && !used[p];
        }
        ASSERT_EQ(block.has_value(), room) << "order " << int(order);
        if (!block) continue;
        for (std::uint64_t p = std::uint64_t{*block} << order; p < (*block + 1ull) << order; ++p) {
          ASSERT_FALSE(used[p]);
          used[p] = true;
        }
        live[{*block, order}] = true;
        ASSERT_TRUE(a.is_allocated(*block, order));
      } else {
        auto it = live.begin();
        std::advance(it, static_cast<long>(rng() % live.size()));
        const auto [block, order] = it->first;
        a.free(block, order);
        for (std::uint64_t p = std::uint64_t{block} << order; p < (block + 1ull) << order; ++p)
          used[p] = false;
        live.erase(it);
      }
      if (step % 500 == 0) {
        ASSERT_EQ(*BuddyAllocator::from_bytes(a.to_bytes()), a);
      }
    }
    for (const auto& [key, _] : live) a.free(key.first, key.second);
    EXPECT_EQ(a, BuddyAllocator(pages, 1024)) << "freeing everything merges back";
  }
}

TEST(BuddyAllocator, ResizeGrowsAndShrinksBack) {
  BuddyAllocator a(300, 1024);
  const auto before = a;
  ASSERT_TRUE(a.resize(1000));
  EXPECT_EQ(a, BuddyAllocator(1000, 1024));
  ASSERT_TRUE(a.resize(300));
  EXPECT_EQ(a, before);
  ASSERT_TRUE(a.mark_allocated(250, 0));
  // Pages 200 to 299 would go, and page 250 among them is in use. The refusal leaves the length at
  // 300, and the free tail is 251 to 299, 49 pages.
  EXPECT_TRUE(a.resize(200).error().is<Corrupted>());
  EXPECT_EQ(a.len(), 300u);
  EXPECT_EQ(a.free_pages_at_end(), 49u);
}

TEST(BuddyAllocator, StoredForm) {
  EXPECT_EQ(BuddyAllocator::stored_len(1024), 928u);
  EXPECT_EQ(BuddyAllocator::stored_len(1048576), 529312u);
  for (const std::uint32_t cap : {1u, 63u, 64u, 65u, 1000u, 4097u, 300000u})
    EXPECT_EQ(BuddyAllocator::stored_len(cap), BuddyAllocator(cap, cap).to_bytes().size()) << cap;
  // The sum is 4 bytes plus 4 per level, 4 bytes of bit count in each of four levels, and 1 + 4 +
  // 256 + 16384 words of 8 bytes: 20 + 16 + 133160.
  EXPECT_EQ(LevelBitmap(1048576).to_bytes().size(), 133196u);
  BuddyAllocator a(700, 1024);
  ASSERT_TRUE(a.mark_allocated(3, 2));
  (void)a.allocate(5);
  const auto stored = a.to_bytes();
  EXPECT_EQ(stored.size(), 928u);
  EXPECT_EQ(stored[0], 10);
  EXPECT_EQ(*BuddyAllocator::from_bytes(stored), a);
  fuzz_decoder(stored, [](auto bytes) {
    if (auto b = BuddyAllocator::from_bytes(bytes)) {
      // Whatever passed the checks must be safe to use.
      (void)b->allocate(0);
      (void)b->free_pages_at_end();
      (void)b->highest_free_order();
    }
  });
}

TEST(BuddyAllocator, OverlappingOrStrayBlocksAreRefused) {
  BuddyAllocator in_use(8, 8);
  ASSERT_TRUE(in_use.mark_allocated(5, 0));
  const struct {
    const char* what;
    BuddyAllocator allocator;
    StoredSet set;
    std::size_t order;
    std::uint32_t bit;
  } cases[] = {
      // One free block of order 3; page 0 free at order 0 as well.
      {"two free blocks over one page", BuddyAllocator(8, 8), StoredSet::Free, 0, 0},
      {"an allocated page also free", in_use, StoredSet::Free, 0, 5},
      {"an allocated block inside a free one", BuddyAllocator(8, 8), StoredSet::Allocated, 1, 1},
      {"an allocated block over another", in_use, StoredSet::Allocated, 1, 2},
      {"an allocated block beyond the pages", BuddyAllocator(6, 8), StoredSet::Allocated, 0, 7},
      // Pages in no block at all: lost to allocation, and their free would be refused.
      {"a page in use no longer allocated", in_use, StoredSet::Allocated, 0, 5},
      {"a free block no longer free", BuddyAllocator(8, 8), StoredSet::Free, 3, 0},
  };
  for (const auto& c : cases) {
    auto stored = c.allocator.to_bytes();
    ASSERT_EQ(*BuddyAllocator::from_bytes(stored), c.allocator) << c.what;
    const auto at = stored_bit(stored, c.set, c.order, c.bit);
    // The flip adds a block or takes one away, depending on the bit's state. The undamaged bytes
    // decoded above, so a refusal now comes from this one bit.
    stored[at.byte] ^= at.mask;
    const auto decoded = BuddyAllocator::from_bytes(stored);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_TRUE(decoded.error().is<Corrupted>()) << c.what;
  }
}

} // namespace
} // namespace vora::tree_store::page_store
