/*
 * Checks the leaf code against bytes and numbers worked out by hand: page layout, lookups, split
 * points, allocated sizes, and the checksum with its error texts. Pages come either from
 * `LeafBuilder` over a test database or as plain byte vectors, which the damage tests alter one
 * byte at a time. Builders borrow the pushed bytes, so the strings behind them must stay alive
 * until the pages are built.
 */
#include "vora/tree_store/btree_base/leaf.hpp"

#include <gtest/gtest.h>

#include "vora/tree_store/btree_test_support.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;

const PageNumber kPage = kLoosePage;

TreeDescriptor widths(std::optional<std::size_t> k, std::optional<std::size_t> v) {
  return {k, v, &StrKey::compare};
}

TEST(LeafPage, EncodesTheWorkedExamplesByteForByte) {
  TreeDb db;
  {
    const auto fixed = widths(8, 16);
    LeafBuilder b(*db.mem, db.allocated, 1, fixed);
    const std::string key = "12345678", value = "abcdefghijklmnop";
    b.push(bytes_of(key), bytes_of(value));
    // Two fixed widths mean no offset arrays: 4 + 8 + 16 = 28.
    EXPECT_EQ(b.required_bytes(), 28u);
    const auto page = ok(b.build());
    std::vector<std::uint8_t> expected{1, 0, 1, 0};
    expected.insert(expected.end(), key.begin(), key.end());
    expected.insert(expected.end(), value.begin(), value.end());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), page.memory().begin()));
    EXPECT_EQ(ok(ok(LeafAccessor::open(page.memory(), fixed, kPage)).total_length()), 28u);
  }
  {
    LeafBuilder b(*db.mem, db.allocated, 1, text_tree());
    b.push(bytes_of("a"), bytes_of("b"));
    const auto page = ok(b.build());
    // One variable pair has a header of 4 + 4 + 4 = 12 bytes, so the key ends at 13 (0x0D) and the
    // value at 14 (0x0E).
    const std::vector<std::uint8_t> expected{0x01, 0x00, 0x01, 0x00, 0x0D, 0x00, 0x00,
                                             0x00, 0x0E, 0x00, 0x00, 0x00, 0x61, 0x62};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), page.memory().begin()));
    const auto sum = ok(leaf_checksum(page, text_tree()));
    std::array<std::uint8_t, 16> stored{};
    page_store::store_checksum(sum, stored);
    // Fixed bytes pin the hash together with its stored form, so a change to the covered range or
    // the byte order shows here.
    const std::array<std::uint8_t, 16> want{0xd4, 0x8b, 0x30, 0x21, 0x00, 0x34, 0xe4, 0xdc,
                                            0x1e, 0x5e, 0x13, 0x11, 0xb1, 0x34, 0x26, 0x14};
    EXPECT_EQ(stored, want);
  }
}

TEST(LeafPage, AccessorReadsPairsInPlace) {
  // Keys "b", "dd", "f" with values "1", "", "333": 4 + 24 header bytes before the first key.
  std::vector<std::uint8_t> page = fresh_leaf(text_tree(), {{bytes_of("b"), bytes_of("1")},
                                                            {bytes_of("dd"), bytes_of("")},
                                                            {bytes_of("f"), bytes_of("333")}});
  // Filler after the last value shows that lengths come from the offsets, not from the buffer
  // size.
  page.resize(64, 0xEE);
  const auto leaf = ok(LeafAccessor::open(page, text_tree(), kPage));
  EXPECT_EQ(leaf.num_pairs(), 3u);
  EXPECT_EQ(text_of(leaf.entry(1)->key), "dd");
  EXPECT_EQ(text_of(leaf.entry(2)->value), "333");
  // Keys take 1 + 2 + 1 = 4 bytes from byte 28, so values start at 32 and, with 1 + 0 + 3 bytes,
  // end at 36. Index 3 equals the pair count and gives that end; index 4 gives nothing.
  EXPECT_EQ(*leaf.offset_of_value(0), 32u);
  EXPECT_EQ(*leaf.offset_of_value(3), 36u);
  EXPECT_FALSE(leaf.offset_of_value(4));
  EXPECT_FALSE(leaf.entry(3));
  EXPECT_EQ(ok(leaf.total_length()), 36u);
  EXPECT_EQ(ok(leaf.length_of_keys(0, 3)), 4u);
  EXPECT_EQ(ok(leaf.length_of_pairs(1, 3)), 6u);
  EXPECT_EQ(text_of(ok(leaf.last_entry()).key), "f");

  // An absent query gives the index where it would be inserted, which is the pair count for one
  // greater than all keys.
  const struct {
    std::string query;
    std::size_t index;
    bool found;
  } cases[] = {{"a", 0, false}, {"b", 0, true}, {"c", 1, false}, {"dd", 1, true},
               {"e", 2, false}, {"f", 2, true}, {"g", 3, false}};
  for (const auto& c : cases) {
    const auto p = ok(leaf.position(bytes_of(c.query)));
    EXPECT_EQ(p.index, c.index) << c.query;
    EXPECT_EQ(p.found, c.found) << c.query;
  }
}

TEST(LeafPage, ShouldSplitAtThePageSizeAndAtTheCountLimit) {
  TreeDb db(512);
  auto builder = [&](std::vector<std::size_t> value_sizes, const TreeDescriptor& d) {
    LeafBuilder b(*db.mem, db.allocated, value_sizes.size(), d);
    // Static, since the returned builder still points into both strings.
    static const std::string big(4096, 'v');
    static const std::string keys = "abcdefgh";
    for (std::size_t i = 0; i < value_sizes.size(); ++i)
      b.push(bytes_of(keys).subspan(i, 1), bytes_of(big).first(value_sizes[i]));
    return b;
  };
  // Two pairs: 4 + 16 + 2 key bytes + values.
  EXPECT_FALSE(builder({245, 245}, text_tree()).should_split()); // 512 exactly
  EXPECT_TRUE(builder({245, 246}, text_tree()).should_split());  // 513
  EXPECT_FALSE(builder({4000}, text_tree()).should_split());     // one pair never splits

  // Zero widths keep the required size at 4 bytes for any count, so only the count limit can ask
  // for a split.
  const TreeDescriptor unit{0, 0, &Unit::compare};
  LeafBuilder many(*db.mem, db.allocated, kMaxPageEntries + 1, unit);
  for (std::size_t i = 0; i < kMaxPageEntries; ++i) many.push({}, {});
  EXPECT_FALSE(many.should_split());
  many.push({}, {});
  EXPECT_TRUE(many.should_split()) << "a page counts at most 65,535 pairs";
}

TEST(LeafPage, SplitPointsFollowTheByteBalance) {
  TreeDb db;
  // Sizes 10, 10, 10, 70 total 100: three pairs reach 30 of the 50 sought, and the fourth must
  // stay on the right. Four sizes of 1 reach their half, 2, after two pairs.
  const struct {
    std::vector<std::size_t> sizes; // key 1 byte + value (size - 1) bytes
    std::size_t left;
  } cases[] = {{{10, 10}, 1}, {{10, 10, 10, 70}, 3}, {{70, 10, 10, 10}, 1}, {{1, 1, 1, 1}, 2}};
  const std::string filler(100, 'x'), keys = "abcd";
  for (const auto& c : cases) {
    LeafBuilder b(*db.mem, db.allocated, c.sizes.size(), text_tree());
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      b.push(bytes_of(keys).subspan(i, 1), bytes_of(filler).first(c.sizes[i] - 1));
    auto split = ok(b.build_split());
    EXPECT_EQ(split.left_count, c.left);
    EXPECT_EQ(text_of(split.separator), keys.substr(c.left - 1, 1)) << "left page's last key";
    const auto left = ok(LeafAccessor::open(split.left.memory(), text_tree(), kPage));
    const auto right = ok(LeafAccessor::open(split.right.memory(), text_tree(), kPage));
    EXPECT_EQ(left.num_pairs(), c.left);
    EXPECT_EQ(right.num_pairs(), c.sizes.size() - c.left);
    EXPECT_EQ(text_of(ok(right.key(0))), keys.substr(c.left, 1));
  }
}

TEST(LeafPage, SplitKeepsEachHalfWithinTheCountLimit) {
  // One large value outweighs 65,536 two-byte keys: the byte balance alone would leave one half
  // with more pairs than its header can count.
  const TreeDescriptor d{2, std::nullopt, &StrKey::compare};
  TreeDb db(4096, d);
  const std::size_t tiny = kMaxPageEntries + 1;
  std::vector<std::string> keys;
  // Index 65,536 no longer fits two bytes and repeats the key of index 0; the split goes by sizes
  // and counts and never compares keys.
  for (std::size_t i = 0; i <= tiny; ++i)
    keys.push_back({static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)});
  const std::string large(300000, 'v');
  for (const bool large_first : {true, false}) {
    SCOPED_TRACE(large_first);
    LeafBuilder b(*db.mem, db.allocated, tiny + 1, d);
    for (std::size_t i = 0; i <= tiny; ++i) {
      const bool is_large = large_first ? i == 0 : i == tiny;
      b.push(bytes_of(keys[i]), is_large ? bytes_of(large) : ByteSpan{});
    }
    ASSERT_TRUE(b.should_split());
    auto split = ok(b.build_split());
    // Half of the 431,074 bytes is 215,537. With the large value first, one pair passes that but
    // leaves 65,536 on the right, so a second moves left. With it last, the 65,536 small keys
    // reach only 131,072, and one steps back to leave two on the right.
    const std::size_t left = large_first ? 2 : kMaxPageEntries;
    EXPECT_EQ(split.left_count, left);
    EXPECT_EQ(text_of(split.separator), keys[left - 1]);
    EXPECT_EQ(ok(LeafAccessor::open(split.right.memory(), d, kPage)).num_pairs(), tiny + 1 - left);
  }
}

TEST(LeafPage, AllocatesTheOrderItsRequiredBytesNeed) {
  TreeDb db;
  // A pair with a one-byte key needs 4 + 8 + 1 = 13 bytes besides its value. A value of 4096 - 13
  // thus fills an order 0 page exactly, and one byte more needs order 1; 20000 needs 20013 bytes,
  // more than the 16384 of order 2.
  const struct {
    std::size_t value;
    std::uint8_t order;
  } cases[] = {{4096 - 13, 0}, {4096 - 12, 1}, {8192 - 13, 1}, {8192, 2}, {20000, 3}};
  for (const auto& c : cases) {
    const std::string value(c.value, 'v');
    LeafBuilder b(*db.mem, db.allocated, 1, text_tree());
    b.push(bytes_of("k"), bytes_of(value));
    EXPECT_EQ(ok(b.build()).get_page_number().order, c.order) << c.value;
  }
}

TEST(LeafPage, ChecksumCoversTheUsedBytesOnly) {
  auto page = fresh_leaf(text_tree(), {{bytes_of("a"), bytes_of("b")}});
  page.resize(40, 0);
  const auto base = ok(leaf_checksum_of(page, kPage, text_tree()));
  auto changed = page;
  changed[1] = 7; // reserved byte: covered
  EXPECT_NE(ok(leaf_checksum_of(changed, kPage, text_tree())), base);
  changed = page;
  changed[14] = 9; // past the total length: not covered
  EXPECT_EQ(ok(leaf_checksum_of(changed, kPage, text_tree())), base);
}

TEST(LeafPage, ChecksumNamesEachCorruption) {
  const auto d = text_tree();
  std::vector<std::uint8_t> zero_pairs{1, 0, 0, 0};
  // Three variable pairs put the last value slot at byte 24, past this six-byte buffer.
  std::vector<std::uint8_t> short_offsets{1, 0, 3, 0, 0, 0};
  auto beyond = fresh_leaf(d, {{bytes_of("a"), bytes_of("b")}});
  beyond[8] = 0xFF; // value end offset 255 in a 14-byte buffer
  const auto fixed_values = TreeDescriptor{std::nullopt, 4, &StrKey::compare};
  // The key end 7 plus one four-byte value gives 11, one more than the ten bytes present.
  std::vector<std::uint8_t> fixed_beyond{1, 0, 1, 0, 7, 0, 0, 0, 'k', 'k'};
  const struct {
    std::vector<std::uint8_t> bytes;
    TreeDescriptor desc;
    std::string text;
  } cases[] = {
      {zero_pairs, d, "Leaf page r0.3/0 corrupted. Number of pairs is zero"},
      {{}, d, "Leaf page r0.3/0 corrupted. Number of pairs is zero"},
      {short_offsets, d, "Leaf page r0.3/0 corrupted. Couldn't find offset for pair 2"},
      {beyond, d, "Leaf page r0.3/0 corrupted. Last offset 255 beyond end of data 14"},
      {fixed_beyond, fixed_values,
       "Leaf page r0.3/0 corrupted. Last offset 11 beyond end of data 10"},
  };
  for (const auto& c : cases) {
    const auto sum = leaf_checksum_of(c.bytes, kPage, c.desc);
    ASSERT_FALSE(sum) << c.text;
    EXPECT_EQ(corruption_detail(sum.error()), c.text);
  }
}

TEST(LeafPage, DamagedLeavesAreCorruptedNotRead) {
  const auto d = text_tree();
  // Two pairs put the key ends at bytes 4 and 8, the value ends at 12 and 16, and the keys
  // themselves at 20 to 23.
  const auto good =
      fresh_leaf(d, {{bytes_of("aa"), bytes_of("1")}, {bytes_of("bb"), bytes_of("2")}});
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  // Opening refuses a wrong type, no pairs, and offset arrays past the buffer.
  for (const auto& bytes : {with(0, 0), with(0, 3), with(0, 255), with(2, 0), with(2, 200),
                            std::vector<std::uint8_t>{1, 0, 1}})
    EXPECT_FALSE(LeafAccessor::open(bytes, d, kPage));
  // A key end past the buffer or decreasing: the pair is unreadable, the search is Corrupted.
  for (const auto& bytes : {with(4, 200), with(8, 19)}) {
    // Opening succeeds because the offset arrays fit; it does not look at the ends. The search
    // over two keys probes index 1 first, which is unreadable in both cases.
    const auto leaf = ok(LeafAccessor::open(bytes, d, kPage));
    EXPECT_FALSE(leaf.entry(1));
    EXPECT_FALSE(leaf.position(bytes_of("bb")));
    EXPECT_FALSE(leaf.check_all());
    EXPECT_FALSE(leaf.total_length());
  }
}

} // namespace
} // namespace vora::tree_store
