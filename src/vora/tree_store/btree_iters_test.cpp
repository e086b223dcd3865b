/*
 * Runs the range iterator and the page-number iterator over small hand-built trees: a single leaf,
 * or several leaves under one branch. A table checks which keys each kind of bound lets through,
 * and separate tests cover a missing root, entries that outlive their iterator and a damaged pair.
 */
#include "vora/tree_store/btree_iters.hpp"

#include <gtest/gtest.h>

#include "testing/vora/btree_test_support.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;
using Keys = std::vector<std::string>;

// Leaves {1, 3} and {5, 7} under one separator "3".
struct TwoLeaves {
  TreeDb db;
  PageNumber left, right, root;
  TwoLeaves() {
    left = make_leaf(db, {{"1", "a"}, {"3", "b"}});
    right = make_leaf(db, {{"5", "c"}, {"7", "d"}});
    // The separator is the left leaf's greatest key, so a search for 3 goes left and one for 4 or
    // 5 goes right.
    root = make_branch(db, {left, right}, {"3"});
    db.root = TreeRoot{root, PLACEHOLDER_CHECKSUM, 4};
  }
};

Keys keys_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Keys out;
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

// The range only borrows the key bytes, so both strings must outlive it.
KeyRange inclusive(const std::string& a, const std::string& b) {
  return KeyRange::closed(bytes_of(a), bytes_of(b));
}

TEST(RangeIter, BoundsOnOneAndTwoLeaves) {
  TreeDb one;
  one.root = TreeRoot{make_leaf(one, {{"1", "x"}, {"5", "y"}}), PLACEHOLDER_CHECKSUM, 2};
  TwoLeaves two;
  // Named strings, because literals passed to `inclusive` would become temporaries that die before
  // the scan.
  static const std::string k1 = "1", k2 = "2", k3 = "3", k4 = "4", k5 = "5", k6 = "6", k9 = "9";
  // For 2..=4 on keys 1 and 5 both cursors land on 5, the right one out of range, so nothing is
  // given. For 3..<5 the left cursor gives 3, crosses to the second leaf and stops on 5, where the
  // right one waits out of range.
  const struct {
    const char* what;
    TreeDb& db;
    KeyRange range;
    Keys keys;
  } cases[] = {
      {"2..=4 between the keys", one, inclusive(k2, k4), {}},
      {"2..=5", one, inclusive(k2, k5), {"5"}},
      {"..<5", one, KeyRange::half_open(std::nullopt, bytes_of(k5)), {"1"}},
      {"start above every key", one, KeyRange::from(bytes_of(k9)), {}},
      {"start > end inclusive", one, inclusive(k5, k1), {}},
      {"start == end inclusive", one, inclusive(k5, k5), {"5"}},
      {"all of several leaves", two.db, KeyRange::all(), {"1", "3", "5", "7"}},
      {"start at the second leaf's first key", two.db, KeyRange::from(bytes_of(k5)), {"5", "7"}},
      {"start between the leaves", two.db, KeyRange::from(bytes_of(k4)), {"5", "7"}},
      {"6..<2 is empty", two.db, KeyRange::half_open(bytes_of(k6), bytes_of(k2)), {}},
      {"3..<3 is empty", two.db, KeyRange::half_open(bytes_of(k3), bytes_of(k3)), {}},
      {"3..=3", two.db, inclusive(k3, k3), {"3"}},
      {"3..<5 across the leaves", two.db, KeyRange::half_open(bytes_of(k3), bytes_of(k5)), {"3"}},
      {"2..=6 across the leaves", two.db, inclusive(k2, k6), {"3", "5"}},
      {"..<1", two.db, KeyRange::half_open(std::nullopt, bytes_of(k1)), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(c.db.scan(c.range)), c.keys) << c.what;
}

TEST(RangeIter, EmptyTreeYieldsNothing) {
  TreeDb db;
  auto it = ok(BtreeRangeIter::make(KeyRange::all(), std::nullopt, db.mem, db.desc));
  EXPECT_FALSE(ok(it.next()));
  // Asked again, as an ended iterator must keep answering with nothing.
  EXPECT_FALSE(ok(it.next()));
}

TEST(RangeIter, ItemsKeepTheirPageAfterTheIteratorEnds) {
  TwoLeaves t;
  std::optional<RangeEntry> kept;
  {
    auto it = ok(BtreeRangeIter::make(KeyRange::all(), t.root, t.db.mem, t.db.desc));
    kept = ok(it.next());
    // Running to the end drops the cursors and the closing brace drops the iterator, so neither
    // keeps the leaf for the entry checked below.
    while (ok(it.next())) {
    }
    EXPECT_FALSE(ok(it.next())) << "an iterator that ended stays ended";
  }
  EXPECT_EQ(text_of(kept->key()), "1");
  EXPECT_EQ(text_of(kept->value()), "a");
  EXPECT_EQ(kept->page.get_page_number(), t.left);
}

TEST(RangeIter, SkipsAPairItsLeafCannotRead) {
  TreeDb db;
  const auto leaf = make_leaf(db, {{"aa", "1"}, {"bb", "2"}, {"cc", "3"}});
  {
    // The block ends the mutable page's life before the scan reads the leaf.
    auto page = ok(db.mem->get_page_mut(leaf));
    // Key end 1 := the start of the keys, below key 1's start: pair 1 is unreadable, pair 2
    // starts where the damaged offset says.
    page.memory_mut()[8] = 28;
  }
  db.root = TreeRoot{leaf, PLACEHOLDER_CHECKSUM, 3};
  const auto all = db.scan();
  // Fatal on failure, since the checks below index two entries.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"aa", "1"}));
  // Only the value is compared: the key now starts at the damaged offset, so it no longer reads as
  // "cc".
  EXPECT_EQ(all[1].second, "3");
}

TEST(AllPageNumbers, VisitsEachPageOnceBranchesFirst) {
  TreeDb db;
  const auto only = make_leaf(db, {{"a", "1"}, {"b", "2"}});
  auto it = ok(AllPageNumbersBtreeIter::make(only, db.desc, db.mem));
  // The leaf has two pairs, yet its number comes once, because the cursor's move to the second
  // pair is not a new visit.
  EXPECT_EQ(ok(it.next()), only);
  EXPECT_FALSE(ok(it.next()));

  // Leaves of 2, 1 and 3 pairs show that the pair count does not change how often a page is given.
  const auto l0 = make_leaf(db, {{"a", "1"}, {"b", "2"}});
  const auto l1 = make_leaf(db, {{"c", "3"}});
  const auto l2 = make_leaf(db, {{"e", "5"}, {"f", "6"}, {"g", "7"}});
  const auto root = make_branch(db, {l0, l1, l2}, {"b", "d"});
  auto all = ok(AllPageNumbersBtreeIter::make(root, db.desc, db.mem));
  std::vector<PageNumber> seen;
  while (const auto p = ok(all.next())) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<PageNumber>{root, l0, l1, l2}));
}

} // namespace
} // namespace vora::tree_store
