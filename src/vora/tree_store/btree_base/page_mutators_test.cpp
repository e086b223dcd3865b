/*
 * Checks that in-place edits give the bytes a fresh build would give, that the space rule agrees
 * with the room in the page, and that a child record write stays within its record. The edit test
 * builds a leaf, changes it through `LeafMutator` and hands it to `expect_fresh` with the pairs it
 * should now hold. It runs for the four combinations of fixed and variable widths, while the space
 * and branch tests use pages with sizes worked out by hand.
 */
#include "vora/tree_store/btree_base/page_mutators.hpp"

#include <gtest/gtest.h>

#include "testing/vora/btree_test_support.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::vector<Entry> entries(const Pairs& pairs) {
  std::vector<Entry> out;
  for (const auto& [k, v] : pairs) out.push_back({bytes_of(k), bytes_of(v)});
  return out;
}

PageMut build(TreeDb& db, const Pairs& pairs) {
  LeafBuilder b(*db.mem, db.allocated, pairs.size(), db.desc);
  for (const auto& [k, v] : pairs) b.push(bytes_of(k), bytes_of(v));
  return ok(b.build());
}

// Compares the used length first and then only that many bytes. Whatever lies past the end of the
// pairs is left out, because an edit that shrinks the leaf does not clear it.
void expect_fresh(const TreeDb& db, const PageMut& page, const Pairs& pairs, const char* what) {
  const auto fresh = fresh_leaf(db.desc, entries(pairs));
  const auto leaf = ok(LeafAccessor::open(page.memory(), db.desc, page.get_page_number()));
  EXPECT_EQ(ok(leaf.total_length()), fresh.size()) << what;
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), page.memory().begin())) << what;
}

struct Widths {
  std::optional<std::size_t> key, value;
};

class InPlaceEdits : public ::testing::TestWithParam<Widths> {};

TEST_P(InPlaceEdits, LeaveTheBytesOfAFreshBuild) {
  const auto w = GetParam();
  TreeDb db(4096, TreeDescriptor{w.key, w.value, &StrKey::compare});
  // Fixed values are 3 bytes; variable ones vary, one is empty.
  auto val = [&](std::string v) { return w.value ? (v + "xyz").substr(0, 3) : v; };
  // With fixed values the short strings are padded or cut: "1" becomes "1xy", "" becomes "xyz" and
  // "4444" becomes "444". The grow and shrink cases then turn into overwrites of equal length,
  // which must leave the ends unchanged.
  const Pairs base{{"bb", val("1")}, {"dd", val("")}, {"ff", val("333")}};
  struct Edit {
    const char* what;
    std::function<void(LeafMutator&)> apply;
    Pairs after;
  };
  const std::vector<Edit> edits{
      {"insert first",
       [&](LeafMutator& m) { m.insert(0, PairSlot::New, bytes_of("aa"), bytes_of(val("new"))); },
       {{"aa", val("new")}, base[0], base[1], base[2]}},
      {"insert middle",
       [&](LeafMutator& m) { m.insert(2, PairSlot::New, bytes_of("ee"), bytes_of(val("55"))); },
       {base[0], base[1], {"ee", val("55")}, base[2]}},
      {"insert last",
       [&](LeafMutator& m) { m.insert(3, PairSlot::New, bytes_of("gg"), bytes_of(val(""))); },
       {base[0], base[1], base[2], {"gg", val("")}}},
      {"overwrite grow",
       [&](LeafMutator& m) {
         m.insert(1, PairSlot::Existing, bytes_of("dd"), bytes_of(val("4444")));
       },
       {base[0], {"dd", val("4444")}, base[2]}},
      {"overwrite shrink",
       [&](LeafMutator& m) { m.insert(2, PairSlot::Existing, bytes_of("ff"), bytes_of(val("3"))); },
       {base[0], base[1], {"ff", val("3")}}},
      {"remove first", [&](LeafMutator& m) { m.remove(0); }, {base[1], base[2]}},
      {"remove middle", [&](LeafMutator& m) { m.remove(1); }, {base[0], base[2]}},
      {"remove last", [&](LeafMutator& m) { m.remove(2); }, {base[0], base[1]}},
  };
  // Each edit gets a page of its own, so the indices in the table refer to `base` and not to the
  // result of the edit before.
  for (const auto& e : edits) {
    auto page = build(db, base);
    LeafMutator m(page, db.desc);
    e.apply(m);
    expect_fresh(db, page, e.after, e.what);
  }
}

INSTANTIATE_TEST_SUITE_P(FourWidths, InPlaceEdits,
                         ::testing::Values(Widths{std::nullopt, std::nullopt},
                                           Widths{2, std::nullopt}, Widths{std::nullopt, 3},
                                           Widths{2, 3}));

TEST(InPlaceSpaceRule, OrderOnePagesTakeNewPairsOnlyAtTheEnd) {
  TreeDb db;
  // A value of 5000 bytes does not fit 4096, so the builder has to take a page of order 1, with
  // 8192 bytes.
  const std::string big(5000, 'v');
  auto page = build(db, {{"m", big}});
  ASSERT_EQ(page.get_page_number().order, 1);
  const auto leaf = ok(LeafAccessor::open(page.memory(), db.desc, page.get_page_number()));
  // Refused for its position alone: the pair is tiny and the page has over 3000 bytes free.
  EXPECT_FALSE(
      ok(sufficient_insert_inplace_space(leaf, 0, PairSlot::New, bytes_of("a"), bytes_of("1"))));
  EXPECT_TRUE(
      ok(sufficient_insert_inplace_space(leaf, 1, PairSlot::New, bytes_of("z"), bytes_of("1"))));
  // The leaf uses 4 + 8 + 1 + 5000 = 5013 bytes, which leaves 3179. The new pair needs 1 + 3172
  // bytes and 8 for its two ends, 3181 in all, so it misses by 2.
  const std::string too_big(8192 - 5000 - 20, 'w');
  EXPECT_FALSE(ok(
      sufficient_insert_inplace_space(leaf, 1, PairSlot::New, bytes_of("z"), bytes_of(too_big))));
}

TEST(InPlaceSpaceRule, ComparesSignedAndStopsAtTheCountLimit) {
  TreeDb db;
  // 4 + 8 + 1 + 4083 = 4096: not a byte free.
  auto full = build(db, {{"k", std::string(4083, 'v')}});
  const auto leaf = ok(LeafAccessor::open(full.memory(), db.desc, full.get_page_number()));
  // The new pair has 6 bytes and the old one 4084, so the difference is -4078; this passes only if
  // the comparison is signed.
  EXPECT_TRUE(ok(sufficient_insert_inplace_space(leaf, 0, PairSlot::Existing, bytes_of("k"),
                                                 bytes_of("short"))));
  EXPECT_TRUE(ok(sufficient_insert_inplace_space(leaf, 0, PairSlot::Existing, bytes_of("k"),
                                                 bytes_of(std::string(4083, 'x')))));
  // One byte longer than the old value, with nothing free.
  EXPECT_FALSE(ok(sufficient_insert_inplace_space(leaf, 0, PairSlot::Existing, bytes_of("k"),
                                                  bytes_of(std::string(4084, 'x')))));
  // An empty value still costs its key byte and 8 bytes of ends.
  EXPECT_FALSE(ok(sufficient_insert_inplace_space(leaf, 1, PairSlot::New, bytes_of("l"), {})));

  // Pairs of zero width take neither data nor table bytes, so the leaf never fills up and only the
  // count limit can refuse one more.
  TreeDb units(4096, TreeDescriptor{0, 0, &Unit::compare});
  for (const std::size_t n : {kMaxPageEntries - 1, kMaxPageEntries}) {
    LeafBuilder b(*units.mem, units.allocated, n, units.desc);
    for (std::size_t i = 0; i < n; ++i) b.push({}, {});
    const auto page = ok(b.build());
    const auto view = ok(LeafAccessor::open(page.memory(), units.desc, page.get_page_number()));
    EXPECT_EQ(ok(sufficient_insert_inplace_space(view, n, PairSlot::New, {}, {})),
              n < kMaxPageEntries)
        << n;
  }
}

TEST(BranchMutatorTest, WriteChildPageTouchesExactly24Bytes) {
  TreeDb db;
  const auto number = make_branch(db, {{0, 1, 0}, {0, 2, 0}, {0, 3, 0}}, {"b", "d"});
  auto page = ok(db.mem->get_page_mut(number));
  // A copy, because `page.memory()` would show the bytes after the write.
  const std::vector<std::uint8_t> before(page.memory().begin(), page.memory().end());
  const PageNumber next{0x12345, 0x6789, 0};
  const Checksum128 sum{0x0102030405060708, 0x1112131415161718};
  BranchMutator(page).write_child_page(1, next, sum);
  const auto after = page.memory();
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Child 1 of 3: its checksum is at 8 + 16 = 24, and its number follows the 48 checksum bytes,
    // at 64.
    const bool in_record = (i >= 24 && i < 40) || (i >= 8 + 48 + 8 && i < 8 + 48 + 16);
    if (!in_record) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
    changed += after[i] != before[i];
  }
  // An upper bound, since a written byte may happen to equal the old one.
  EXPECT_LE(changed, 24u);
  EXPECT_EQ(page_store::load_checksum(after.subspan<24, 16>()), sum);
  EXPECT_EQ(PageNumber::from_u64(page_store::load_u64(after.subspan<64, 8>())), next);
}

} // namespace
} // namespace vora::tree_store
