// Multimap tables: the sub-tree value, and verification, recomputation and walks that reach the
// sub-trees.
#include "vora/multimap_table.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "testing/vora/btree_handles_test_support.hpp"

namespace vora {
namespace {

using namespace tree_store;
using namespace tree_store::testing;

// Sub-tree keys: the table's 16-byte values; sub-tree values are empty.
std::strong_ordering compare16(ByteSpan a, ByteSpan b) {
  // Reads 16 bytes from both sides, so shorter keys must not reach it.
  return std::memcmp(a.data(), b.data(), 16) <=> 0;
}
// The predicate accepts only keys of exactly 16 bytes, the length the comparison relies on.
const TreeType kSubtree{{16, 0, &compare16}, [](ByteSpan b) { return b.size() == 16; }};
constexpr std::optional<std::size_t> kValueWidth = 16;

// The high byte goes first so that byte order follows number order: 500 becomes 1, 244 and sorts
// after 99, which becomes 0, 99. The two bytes keep values apart up to 65535.
std::array<std::uint8_t, 16> value16(int i) {
  std::array<std::uint8_t, 16> v{};
  v[0] = static_cast<std::uint8_t>(i >> 8);
  v[1] = static_cast<std::uint8_t>(i);
  return v;
}

ByteSpan bytes(const std::array<std::uint8_t, kSubtreeValueSize>& a) {
  return {a.data(), a.size()};
}

// An outer table over text keys: "a", "b", "c" name sub-trees of 3, 100 and 5 values, "d"
// holds an inline value (kind 1).
struct MultimapDb {
  HandleDb db;
  explicit MultimapDb(std::uint64_t read_cache = 1 << 22) : db(512, text_tree_type(), read_cache) {
    db.begin();
    const std::pair<const char*, int> sets[] = {{"a", 3}, {"b", 100}, {"c", 5}};
    for (const auto& [key, count] : sets) {
      // Each sub-tree starts empty and shares the lease and the freed and allocated lists with the
      // other handles `subtree` makes. The record stored in the outer tree does not have its final
      // checksum yet; `commit` fills that in.
      auto sub = subtree(std::nullopt);
      for (int i = 0; i < count; ++i) must(sub.insert(value16(i), {}));
      must(db.tree->insert(as_bytes(key), bytes(subtree_value_bytes(*sub.root()))));
    }
    const std::uint8_t inline_value[] = {kInlineValueKind, 7, 7};
    must(db.tree->insert(as_bytes("d"), inline_value));
    commit();
  }
  BtreeMut subtree(std::optional<TreeRoot> root) {
    return BtreeMut(root, db.lease, db.mem, db.freed, db.allocated, kSubtree);
  }
  TreeRoot subtree_root(std::string_view key) {
    // While a write transaction is open its own tree is read, uncommitted changes included;
    // otherwise the lookup goes through a reader.
    const auto value = must(db.tree ? db.tree->get(as_bytes(key))
                                    : db.reader(ReadHint::Normal).second.get(as_bytes(key)));
    EXPECT_EQ(value->value().size(), kSubtreeValueSize);
    return TreeRoot::from_bytes(value->value().subspan<1, TreeRoot::kSize>());
  }
  // Recomputes sub-trees and outer tree as the table tree does, then commits.
  std::optional<TreeRoot> commit() {
    const auto root =
        must(recompute_multimap_checksums(db.tree->root(), std::nullopt, kValueWidth, *db.mem));
    // The handle still has the root from before the recomputation. Getting the same root from it
    // shows that the outer checksums were already brought up to date.
    EXPECT_EQ(must(db.tree->recompute_dirty_checksums()), root) << "the outer tree was not done";
    db.commit();
    return root;
  }
  std::expected<bool, StorageError> verify() {
    return verify_multimap_checksums(db.mem->get_data_root(), std::nullopt, kValueWidth, *db.mem);
  }
  std::set<PageNumber> pages_of(const std::optional<TreeRoot>& root, const TreeDescriptor& d) {
    std::set<PageNumber> out;
    // No table kind is passed, and callers add the pages of the sub-trees themselves.
    must(for_each_table_page({root, d.key_width, d.value_width}, *db.mem, [&](PageNumber p) {
      out.insert(p);
      return std::expected<void, StorageError>{};
    }));
    return out;
  }
};

// Lays out the value byte by byte: the kind at 0, the page number from 1, the 16 checksum bytes
// from 9 and the length from 25. With a zero checksum, only the kind, the page number 1 and the
// length 2 leave non-zero bytes.
TEST(MultimapTable, SubtreeValueBytes) {
  const TreeRoot root{PageNumber{0, 1, 0}, Checksum128{0, 0}, 2};
  std::array<std::uint8_t, kSubtreeValueSize> expected{};
  expected[0] = 3;
  expected[1] = 1;
  expected[25] = 2;
  EXPECT_EQ(subtree_value_bytes(root), expected);
}

TEST(MultimapTable, ABuiltTableVerifiesAndItsWalkVisitsEverySubtreePageOnce) {
  MultimapDb t;
  EXPECT_TRUE(must(t.verify()));
  // A vector keeps repeated visits. Equal sizes then rule out a page seen twice, and the
  // comparison as sets rules out a missing or foreign page.
  std::vector<PageNumber> collected;
  const TableParts parts{t.db.mem->get_data_root(), std::nullopt, kValueWidth, TableKind::Multimap};
  must(collect_table_pages(parts, *t.db.mem, collected));
  std::set<PageNumber> expected = t.pages_of(t.db.mem->get_data_root(), t.db.type.desc);
  for (const auto* key : {"a", "b", "c"}) {
    const auto sub = t.pages_of(t.subtree_root(key), kSubtree.desc);
    // Makes sure that the walk has to go beyond the root page of at least one sub-tree.
    if (std::string_view(key) == "b") {
      EXPECT_GT(sub.size(), 1u) << "a sub-tree of several pages";
    }
    expected.insert(sub.begin(), sub.end());
  }
  EXPECT_EQ(collected.size(), expected.size()) << "a page visited twice";
  EXPECT_EQ(std::set<PageNumber>(collected.begin(), collected.end()), expected);
}

TEST(MultimapTable, LeavesWithoutSubtreesAndBranchesNameNone) {
  HandleDb db(512);
  db.begin();
  const std::uint8_t inline_value[] = {kInlineValueKind};
  for (int i = 0; i < 60; ++i)
    must(db.tree->insert(as_bytes(fmt::format("k{:03}", i)), inline_value));
  db.commit();
  const auto root = db.mem->get_data_root();
  // Visits the branches as well as the leaves, so both ways of getting an empty list are covered.
  must(for_each_page(*db.mem, db.type.desc, {root->root_page}, [&](std::span<const PageNumber> p) {
    EXPECT_TRUE(
        must(subtree_roots_of_leaf(must(db.mem->get_page(p.back())), db.type.desc)).empty());
    return std::expected<void, StorageError>{};
  }));
  // Without a branch at the root the walk above would have tested a single leaf only.
  EXPECT_GT(must(db.mem->get_page(root->root_page)).memory()[0], kLeafType) << "has a branch";
  EXPECT_TRUE(must(verify_multimap_checksums(root, std::nullopt, kValueWidth, *db.mem)));
}

// Puts one malformed value in a leaf and looks at it three ways: decoding and the page walk must
// report `Corrupted`, while verification must succeed as a call and answer false. In the last case
// all 32 bytes are 3, so the kind is accepted and only the length, one byte short, is wrong.
TEST(MultimapTable, MalformedValuesAreAMismatchAndCorrupted) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> value;
  } cases[] = {
      {"an empty value", {}},
      {"an unknown kind", {2, 0, 0}},
      {"a sub-tree value under 33 bytes", std::vector<std::uint8_t>(32, 3)},
  };
  for (const auto& c : cases) {
    HandleDb db(512);
    db.begin();
    must(db.tree->insert(as_bytes("a"), c.value));
    db.commit();
    const auto root = db.mem->get_data_root();
    const auto roots = subtree_roots_of_leaf(must(db.mem->get_page(root->root_page)), db.type.desc);
    ASSERT_FALSE(roots) << c.what;
    EXPECT_TRUE(roots.error().is<Corrupted>()) << c.what;
    const auto verified = verify_multimap_checksums(root, std::nullopt, kValueWidth, *db.mem);
    ASSERT_TRUE(verified) << c.what;
    EXPECT_FALSE(*verified) << c.what;
    std::vector<PageNumber> pages;
    const auto walked =
        collect_table_pages({root, std::nullopt, kValueWidth, TableKind::Multimap}, *db.mem, pages);
    ASSERT_FALSE(walked) << c.what;
    EXPECT_TRUE(walked.error().is<Corrupted>()) << c.what;
  }
}

TEST(MultimapTable, ABadSubtreeChecksumVerifiesFalse) {
  MultimapDb t;
  t.db.begin();
  auto root = t.subtree_root("b");
  // One flipped bit in the record is enough; the pages of the sub-tree stay as they were.
  root.checksum.low ^= 1;
  must(t.db.tree->insert(as_bytes("b"), bytes(subtree_value_bytes(root))));
  t.db.commit(); // the outer tree alone: its checksums are right
  EXPECT_TRUE(
      must(RawTree{t.db.mem->get_data_root(), t.db.type.desc, *t.db.mem}.verify_checksum()));
  // The outer tree has just verified on its own, so the false result must come from the check of
  // the sub-trees.
  EXPECT_FALSE(must(t.verify()));
}

TEST(MultimapTable, RecomputationRewritesTheChangedSubtreeThenTheOuterPath) {
  // The read cache is set to 0 for the read count compared below.
  MultimapDb t(0);
  t.db.begin();
  auto sub = t.subtree(t.subtree_root("b"));
  // The value 500 is not among the 0 to 99 already stored, so the length grows from 100 to 101.
  must(sub.insert(value16(500), {}));
  must(t.db.tree->insert(as_bytes("b"), bytes(subtree_value_bytes(*sub.root()))));
  // The changed sub-tree's record carries the placeholder until the recomputation replaces it.
  EXPECT_EQ(t.subtree_root("b").checksum, PLACEHOLDER_CHECKSUM);
  const auto outer_pages = t.pages_of(t.db.tree->root(), t.db.type.desc);
  // Sampled after the page walk above, whose own reads would otherwise be counted against the
  // recomputation.
  const int before = *t.db.reads;
  const auto root =
      must(recompute_multimap_checksums(t.db.tree->root(), std::nullopt, kValueWidth, *t.db.mem));
  EXPECT_EQ(*t.db.reads, before) << "a clean page (another sub-tree's) was read";
  ASSERT_TRUE(root);
  EXPECT_NE(root->checksum, PLACEHOLDER_CHECKSUM);
  const auto b = t.subtree_root("b");
  // Checksums are filled in on the pages already written, so the sub-tree keeps its root page
  // number.
  EXPECT_EQ(b.root_page, sub.root()->root_page);
  EXPECT_EQ(b.length, 101u);
  EXPECT_TRUE(must(RawTree(b, kSubtree.desc, *t.db.mem).verify_checksum()));
  EXPECT_EQ(root->root_page, t.db.tree->root()->root_page);
  EXPECT_EQ(t.pages_of(root, t.db.type.desc), outer_pages)
      << "the 33-byte values are rewritten in place";
  t.commit();
  EXPECT_TRUE(must(t.verify()));
}

} // namespace
} // namespace vora
