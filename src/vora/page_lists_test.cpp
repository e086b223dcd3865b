/*
 * Exercises the stored forms without a database: cutting lists into chunks, reading them back,
 * rejecting malformed bytes and ordering keys. The chunk helper repeats the fill loop until its
 * list is empty, and its values feed both the round-trip and the damage cases. Expected lengths
 * and byte positions are written as literals, so a change to the stored format fails here even if
 * writing and reading still agree.
 */
#include "vora/page_lists.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"

namespace vora {
namespace {

// The second field restarts every 1000 pages while the first goes up, so the numbers stay distinct
// and both fields take part in the round trip.
std::vector<PageNumber> pages(std::size_t n) {
  std::vector<PageNumber> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(
        PageNumber{static_cast<std::uint32_t>(i / 1000), static_cast<std::uint32_t>(i % 1000), 0});
  return out;
}

// Chunks as the commit writes them: each a zero-filled value of the shape's length, filled
// with the last pages of what remains.
std::vector<std::vector<std::uint8_t>> chunks(std::vector<PageNumber> list, ChunkShape shape) {
  std::vector<std::vector<std::uint8_t>> out;
  // Ends because each fill removes at least one page, given a shape that holds any. An empty list
  // yields no chunk at all, not a chunk with count 0.
  while (!list.empty()) {
    out.emplace_back(shape.value_length, 0);
    fill_page_list(out.back(), list, shape.pages);
  }
  return out;
}

// Covers an exact fit, one page over, a partial last chunk and an empty list for the three shapes.
// For example, 450 pages in chunks of 200 give [250, 450), [50, 250) and [0, 50): the short chunk
// holds the front of the list and comes last.
TEST(PageLists, ListsAreCutIntoChunksFromTheEnd) {
  const struct {
    std::size_t pages;
    ChunkShape shape;
    std::uint32_t value_length;
    std::vector<std::pair<std::size_t, std::size_t>> chunks; // [first, last) of the input
  } cases[] = {
      {1000, kDataPageChunk, 3202, {{600, 1000}, {200, 600}, {0, 200}}},
      {400, kDataPageChunk, 3202, {{0, 400}}},
      {401, kDataPageChunk, 3202, {{1, 401}, {0, 1}}},
      {450, kSystemPageChunk, 1602, {{250, 450}, {50, 250}, {0, 50}}},
      {250, kFreedTreeChunk, 802, {{150, 250}, {50, 150}, {0, 50}}},
      {0, kFreedTreeChunk, 802, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shape.value_length, c.value_length);
    const auto input = pages(c.pages);
    const auto values = chunks(input, c.shape);
    ASSERT_EQ(values.size(), c.chunks.size()) << c.pages;
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(values[i].size(), c.value_length);
      const auto [first, last] = c.chunks[i];
      const std::vector<PageNumber> expected(input.begin() + first, input.begin() + last);
      EXPECT_EQ(*read_page_list(values[i]), expected) << c.pages << " chunk " << i;
    }
  }
  // A full chunk fills its value to the last byte.
  const auto full = chunks(pages(400), kDataPageChunk)[0];
  const auto last = pages(400).back().to_le_bytes();
  // 400 is 0x190, stored as 0x90 then 0x01, so both count bytes are in use.
  EXPECT_EQ(full[0] | full[1] << 8, 400);
  // 2 + 8 * 400 is the whole 3202 bytes, so the last page number must end exactly where the value
  // does.
  EXPECT_TRUE(std::equal(last.begin(), last.end(), full.end() - 8));
}

// Three pages need 2 + 8 * 3 = 26 bytes, so a prefix of 26 decodes and one of 25 does not. A count
// of 2 needs 18 bytes and is refused in a value of 10.
TEST(PageLists, StoredListsAreChecked) {
  auto good = chunks(pages(3), kFreedTreeChunk)[0];
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"empty", {}, false},
      {"one byte", {0}, false},
      {"count only", {0, 0}, true},
      {"count past the value", {2, 0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"exact", std::vector<std::uint8_t>(good.begin(), good.begin() + 26), true},
      {"one byte short", std::vector<std::uint8_t>(good.begin(), good.begin() + 25), false},
  };
  for (const auto& c : cases) {
    const auto r = read_page_list(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_TRUE(r.error().is<Corrupted>()) << c.what;
    }
  }
  std::vector<PageNumber> list = pages(3);
  // Ten bytes hold the count and one page. Asking for two needs 18, which is a caller's mistake
  // and so a panic, not a `Corrupted` result.
  std::vector<std::uint8_t> small(10, 0);
  EXPECT_THROW(fill_page_list(small, list, 2), platform::Panic);
}

TEST(PageLists, KeysOrderByTransactionThenChunk) {
  auto key = [](std::uint64_t t, std::uint64_t k) {
    return TransactionIdWithPagination{t, k}.to_bytes();
  };
  const struct {
    std::array<std::uint8_t, 16> a, b;
    std::strong_ordering order;
  } cases[] = {
      {key(1, 5), key(2, 0), std::strong_ordering::less},
      // Little-endian: byte order would put 256 first.
      {key(256, 0), key(1, 0), std::strong_ordering::greater},
      {key(3, 256), key(3, 1), std::strong_ordering::greater},
      {key(7, 7), key(7, 7), std::strong_ordering::equal},
  };
  for (const auto& c : cases) EXPECT_EQ(PaginatedKey::compare(c.a, c.b), c.order);
  // Eight different bytes in the id make its order in the key visible: the lowest byte comes
  // first, and the chunk index starts at byte 8.
  const auto k = key(0x0102030405060708, 9);
  EXPECT_EQ(k[0], 0x08);
  EXPECT_EQ(k[8], 9);
  EXPECT_EQ(*TransactionIdWithPagination::from_bytes(k),
            (TransactionIdWithPagination{0x0102030405060708, 9}));
  // Lengths on either side of 16, and 8, which would be an id without a chunk index; none may be
  // padded or cut to fit.
  for (std::size_t n : {0, 7, 8, 15, 17}) {
    const std::vector<std::uint8_t> bytes(n, 1);
    EXPECT_TRUE(TransactionIdWithPagination::from_bytes(bytes).error().is<Corrupted>()) << n;
  }
}

// Region entries come first, by region number, then the free index, then the transaction id.
TEST(PageLists, AllocatorStateKeysOrderByTagThenRegion) {
  using tree_store::page_store::AllocatorStateKey;
  const auto r2 = AllocatorStateKey::for_region(2).to_bytes();
  const auto r256 = AllocatorStateKey::for_region(256).to_bytes();
  const auto index = AllocatorStateKey::free_index().to_bytes();
  const auto id = AllocatorStateKey::transaction_id().to_bytes();
  EXPECT_EQ(AllocatorStateKeyType::compare(r2, r256), std::strong_ordering::less);
  EXPECT_EQ(AllocatorStateKeyType::compare(r256, index), std::strong_ordering::less);
  EXPECT_EQ(AllocatorStateKeyType::compare(index, id), std::strong_ordering::less);
  auto id_with_payload = id;
  // Changes a byte after the tag. The keys must still compare equal, which shows that the payload
  // does not count for this tag and that both keys decoded: the byte-order fallback would tell
  // them apart.
  id_with_payload[1] = 9;
  EXPECT_EQ(AllocatorStateKeyType::compare(id, id_with_payload), std::strong_ordering::equal);
}

} // namespace
} // namespace vora
