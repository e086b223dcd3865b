/*
 * Tests branch pages from exact bytes up to split decisions, using hand-built pages in plain
 * vectors and, for `BranchBuilder`, a test database with 512-byte pages. `raw_branch` supplies
 * well-formed pages, and the corruption tests then alter single bytes of them to see which step
 * reports the damage. The byte positions used throughout follow from the one-key variable layout:
 * checksums at 8 and 24, page numbers at 40 and 48, the key's end offset at 56 and the key at 60.
 */
#include "vora/tree_store/btree_base/branch.hpp"

#include <gtest/gtest.h>

#include "testing/vora/btree_test_support.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;

// Page number for buffers that belong to no store; it appears as r0.3/0 in the expected corruption
// messages.
const PageNumber kPage = kLoosePage;

// Needs exactly one child more than keys. The buffer has the exact required size, with no slack
// behind the last key, so tests can compare whole pages and exceed the end by a single byte.
std::vector<std::uint8_t> raw_branch(const TreeDescriptor& d, const std::vector<ChildRef>& children,
                                     const std::vector<std::string>& keys) {
  std::size_t kb = 0;
  for (const auto& k : keys) kb += k.size();
  std::vector<std::uint8_t> out(branch_required_bytes(d, keys.size(), kb));
  RawBranchBuilder raw(out, keys.size(), d);
  raw.write_first_page(children[0].page, children[0].checksum);
  for (std::size_t i = 0; i < keys.size(); ++i)
    raw.write_nth_key(bytes_of(keys[i]), children[i + 1].page, children[i + 1].checksum, i);
  raw.finish();
  return out;
}

TEST(BranchPage, EncodesTheWorkedExamplesByteForByte) {
  const ChildRef a{{0, 1, 0}, {0x1111, 0x2222}}, b{{2, 17, 3}, {0x3333, 0x4444}};
  {
    const auto page = raw_branch(text_tree(), {a, b}, {"hello"});
    // 32 + 28 for one variable key, plus the 5 bytes of "hello".
    ASSERT_EQ(page.size(), 65u);
    std::vector<std::uint8_t> expected(65, 0);
    expected[0] = 2;
    expected[2] = 1;
    page_store::store_checksum(a.checksum, std::span(expected).subspan<8, 16>());
    page_store::store_checksum(b.checksum, std::span(expected).subspan<24, 16>());
    page_store::store_u64(std::span(expected).subspan<40, 8>(), a.page.to_u64());
    page_store::store_u64(std::span(expected).subspan<48, 8>(), b.page.to_u64());
    // The stored end is a page offset, not a key length: the key starts at 60 and ends at 65.
    expected[56] = 65;
    std::memcpy(expected.data() + 60, "hello", 5);
    EXPECT_EQ(page, expected);
  }
  {
    const TreeDescriptor fixed{8, std::nullopt, &StrKey::compare};
    const ChildRef c{{0, 5, 0}, {7, 8}};
    const auto page = raw_branch(fixed, {a, b, c}, {"aaaaaaaa", "bbbbbbbb"});
    ASSERT_EQ(page.size(), 96u);
    const auto view = ok(BranchAccessor::open(page, fixed, kPage));
    EXPECT_EQ(text_of(*view.key(0)), "aaaaaaaa");
    // Fixed-width keys have no offset table, so two keys begin at 32 + 24 * 2 = 80 and end at 96.
    EXPECT_EQ(page[80], 'a');
    EXPECT_EQ(*view.child_page(2), c.page);
    EXPECT_EQ(*view.child_checksum(1), b.checksum);
    EXPECT_FALSE(view.child_page(3));
    EXPECT_EQ(ok(view.total_length()), 96u);
  }
}

// Covers a query below, equal to, between and above the keys. An equal key going left means each
// separator is an upper bound, inclusive, for the child before it.
TEST(BranchPage, ChildForKeyRoutesAnEqualKeyLeft) {
  std::vector<ChildRef> children;
  for (std::uint32_t i = 0; i < 4; ++i) children.push_back({{0, i, 0}, {i, 0}});
  const auto page = raw_branch(text_tree(), children, {"b", "d", "f"});
  const auto view = ok(BranchAccessor::open(page, text_tree(), kPage));
  const struct {
    std::string query;
    std::size_t child;
  } cases[] = {{"a", 0}, {"b", 0}, {"c", 1}, {"d", 1}, {"e", 2}, {"f", 2}, {"g", 3}};
  for (const auto& c : cases) {
    const auto [index, child] = ok(view.child_for_key(bytes_of(c.query)));
    EXPECT_EQ(index, c.child) << c.query;
    EXPECT_EQ(child.page, children[c.child].page) << c.query;
  }
}

TEST(BranchPage, ShouldSplitAndSplitPoints) {
  TreeDb db(512);
  const std::string big(300, 'k');
  // The keys are prefixes of `big`, which must outlive the builders because they keep only views.
  auto builder = [&](std::vector<std::size_t> key_sizes) {
    BranchBuilder b(*db.mem, db.allocated, key_sizes.size() + 1, text_tree());
    for (std::size_t i = 0; i <= key_sizes.size(); ++i) {
      b.push_child({0, static_cast<std::uint32_t>(i), 0}, {i, 0});
      if (i < key_sizes.size()) b.push_key(bytes_of(big).first(key_sizes[i]));
    }
    return b;
  };
  // These need 32 + 56 + 600 = 688 bytes, well over the 512-byte page, yet two keys cannot give up
  // a separator and still leave one on each side.
  EXPECT_FALSE(builder({300, 300}).should_split()) << "two keys never split";
  // Three keys: 32 + 84 + key bytes; 396 bytes of keys make 512.
  EXPECT_FALSE(builder({132, 132, 132}).should_split());
  // One byte more makes 513, the first size past the page.
  EXPECT_TRUE(builder({132, 132, 133}).should_split());

  // The left page gets half the keys, rounded down: of 4 keys, 2 stay left, the third is the
  // separator and 1 goes right.
  const struct { std::size_t keys, left_keys; } cases[] = {{3, 1}, {4, 2}, {5, 2}};
  for (const auto& c : cases) {
    BranchBuilder b(*db.mem, db.allocated, c.keys + 1, text_tree());
    const std::string names = "abcde";
    for (std::size_t i = 0; i <= c.keys; ++i) {
      b.push_child({0, static_cast<std::uint32_t>(i), 0}, {i, 0});
      if (i < c.keys) b.push_key(bytes_of(names).subspan(i, 1));
    }
    auto split = ok(b.build_split());
    EXPECT_EQ(text_of(split.separator), names.substr(c.left_keys, 1));
    const auto left = ok(BranchAccessor::open(split.left.memory(), text_tree(), kPage));
    const auto right = ok(BranchAccessor::open(split.right.memory(), text_tree(), kPage));
    EXPECT_EQ(left.num_keys(), c.left_keys);
    EXPECT_EQ(right.num_keys(), c.keys - c.left_keys - 1);
    // The separator sits between the last left child and the first right child, so no child is
    // lost or repeated: with 5 keys the right page starts at child 3.
    EXPECT_EQ(right.child_page(0)->index, c.left_keys + 1);
  }
}

TEST(BranchPage, ChecksumNamesEachCorruptionAndCoversChildRecords) {
  const ChildRef a{{0, 1, 0}, {1, 0}}, b{{0, 2, 0}, {2, 0}};
  const auto page = raw_branch(text_tree(), {a, b}, {"k"});
  const auto base = ok(branch_checksum_of(page, kPage, text_tree()));
  auto changed = page;
  changed[8] ^= 1; // a child checksum
  EXPECT_NE(ok(branch_checksum_of(changed, kPage, text_tree())), base);
  changed = page;
  changed[5] = 9; // reserved bytes 4-7 are covered
  EXPECT_NE(ok(branch_checksum_of(changed, kPage, text_tree())), base);
  auto longer = page;
  // A byte past the last key is outside the checksum, so the value must not change.
  longer.push_back(0xAB);
  EXPECT_EQ(ok(branch_checksum_of(longer, kPage, text_tree())), base);

  auto beyond = page;
  // Moves the key's end offset from 61 to 200, past the 61-byte page.
  beyond[56] = 200;
  const struct {
    std::vector<std::uint8_t> bytes;
    // The cases follow the order of the checks: no keys, then an offset table outside the page (8
    // bytes, offset expected at 56), then an end offset beyond the data.
    std::string text;
  } cases[] = {
      {{2, 0, 0, 0}, "Branch page r0.3/0 corrupted. Number of keys is zero"},
      {{2, 0, 1, 0, 0, 0, 0, 0}, "Branch page r0.3/0 corrupted. Can't find offset for key 0"},
      {beyond, "Branch page r0.3/0 corrupted. Last offset 200 beyond end of data 61"},
  };
  for (const auto& c : cases) {
    const auto sum = branch_checksum_of(c.bytes, kPage, text_tree());
    ASSERT_FALSE(sum) << c.text;
    EXPECT_EQ(corruption_detail(sum.error()), c.text);
  }
}

// Separates the two stages of checking. Wrong type bytes and impossible key counts fail in `open`;
// nine keys, for example, would need 32 + 28 * 9 = 284 bytes before the first key.
TEST(BranchPage, DamagedBranchesAreCorruptedNotRead) {
  const ChildRef a{{0, 1, 0}, {1, 0}}, b{{0, 2, 0}, {2, 0}};
  const auto good = raw_branch(text_tree(), {a, b}, {"k"});
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto bytes = good;
    bytes[at] = v;
    return bytes;
  };
  for (const auto& bytes : {with(0, 0), with(0, 1), with(0, 3), with(2, 0), with(2, 9)})
    EXPECT_FALSE(BranchAccessor::open(bytes, text_tree(), kPage));
  // `open` accepts these pages because it does not look at offset values. An end of 90 lies past
  // the 61-byte page and 40 lies before the key's start at 60, so each read that needs the key
  // must fail.
  for (const auto& bytes : {with(56, 90), with(56, 40)}) {
    const auto view = ok(BranchAccessor::open(bytes, text_tree(), kPage));
    EXPECT_FALSE(view.key(0));
    EXPECT_FALSE(view.child_for_key(bytes_of("k")));
    EXPECT_FALSE(view.total_length());
  }
}

} // namespace
} // namespace vora::tree_store
