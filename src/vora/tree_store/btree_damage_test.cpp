// Damaged pages give `Corrupted` through insert, delete, ranges, the page walk and the checksum
// functions: never a panic, never a read outside a page (the ci preset runs this under ASan and
// UBSan).
#include <random>

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "testing/vora/btree_test_support.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;

struct Outcome {
  bool corrupted = false; // at least one operation said Corrupted
  bool other_error = false;
};

// Runs every operation once on the tree; a panic fails the test.
Outcome exercise(TreeDb& db, const std::string& key, const std::string& present) {
  Outcome out;
  auto note = [&](const StorageError& e) {
    if (e.is<Corrupted>()) {
      out.corrupted = true;
    } else {
      out.other_error = true;
    }
  };
  try {
    const auto root = db.root;
    if (auto r = db.mutator().insert(bytes_of(key), bytes_of("v")); !r) note(r.error());
    db.root = root;
    if (auto r = db.mutator().remove(bytes_of(present)); !r) note(r.error());
    db.root = root;
    for (const auto& range : {KeyRange::all(), KeyRange::from(bytes_of(key))}) {
      auto it = BtreeRangeIter::make(range, db.root->root_page, db.mem, db.desc);
      if (!it) {
        note(it.error());
        continue;
      }
      for (int steps = 0; steps < 100000; ++steps) {
        const auto e = it->next();
        if (!e) note(e.error());
        if (!e || !*e) break;
      }
    }
    auto pages = AllPageNumbersBtreeIter::make(db.root->root_page, db.desc, db.mem);
    if (!pages) note(pages.error());
    for (int steps = 0; pages && steps < 100000; ++steps) {
      const auto p = pages->next();
      if (!p) note(p.error());
      if (!p || !*p) break;
      if (const auto ref = db.mem->get_page(**p)) {
        const auto sum = ref->memory()[0] == kBranchType ? branch_checksum(*ref, db.desc)
                                                         : leaf_checksum(*ref, db.desc);
        if (!sum) note(sum.error());
      }
    }
  } catch (const platform::Panic& p) {
    ADD_FAILURE() << "panic: " << p.message();
  }
  return out;
}

// Three leaves of two pairs under one root branch.
struct SmallTree {
  TreeDb db;
  PageNumber leaves[3];
  PageNumber root;
  SmallTree() {
    leaves[0] = make_leaf(db, {{"b", "1"}, {"c", "2"}});
    leaves[1] = make_leaf(db, {{"e", "3"}, {"f", "4"}});
    leaves[2] = make_leaf(db, {{"h", "5"}, {"i", "6"}});
    root = make_branch(db, {leaves[0], leaves[1], leaves[2]}, {"c", "f"});
    db.root = TreeRoot{root, PLACEHOLDER_CHECKSUM, 6};
  }
  void poke(PageNumber page, std::size_t at, std::vector<std::uint8_t> bytes) {
    auto mut = ok(db.mem->get_page_mut(page));
    std::copy(bytes.begin(), bytes.end(), mut.memory_mut().begin() + static_cast<long>(at));
  }
};

std::vector<std::uint8_t> u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
std::vector<std::uint8_t> u64(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

TEST(DamagedPages, AnIntactTreeGivesNoCorruption) {
  SmallTree t;
  t.poke(t.root, 100, {0xAA}); // past the branch's used bytes
  t.db.commit();
  const auto out = exercise(t.db, "a", "b");
  EXPECT_FALSE(out.corrupted);
  EXPECT_FALSE(out.other_error);
}

TEST(DamagedPages, EachDamageIsCorruptedThroughEveryOperation) {
  enum Target { Leaf, Root };
  const struct {
    const char* what;
    Target target;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"leaf type 0", Leaf, 0, {0}},
      {"leaf type 3", Leaf, 0, {3}},
      {"leaf type 255", Leaf, 0, {255}},
      {"leaf without pairs", Leaf, 2, {0, 0}},
      {"leaf count too large", Leaf, 2, {0xFF, 0xFF}},
      {"leaf key end past the page", Leaf, 4, u32(0xFFFFFFF0)},
      {"leaf key end decreasing", Leaf, 4, u32(3)},
      {"leaf last value end past the page", Leaf, 16, u32(5000)},
      {"branch type 0", Root, 0, {0}},
      {"branch type 3", Root, 0, {3}},
      {"branch type 255", Root, 0, {255}},
      {"branch without keys", Root, 2, {0, 0}},
      {"branch count too large", Root, 2, {0xFF, 0xFF}},
      {"branch key end past the page", Root, 32 + 48 + 4, u32(70000)},
      {"branch key end decreasing", Root, 32 + 48, u32(10)},
      {"child outside the file", Root, 8 + 48, u64(PageNumber{700, 0, 0}.to_u64())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SmallTree t;
    t.poke(c.target == Leaf ? t.leaves[0] : t.root, c.at, c.bytes);
    t.db.commit();
    const auto out = exercise(t.db, "a", "b");
    EXPECT_TRUE(out.corrupted);
    EXPECT_FALSE(out.other_error);
    // Each operation on its own reports Corrupted.
    const auto insert = t.db.mutator().insert(bytes_of("a"), bytes_of("v"));
    ASSERT_FALSE(insert);
    EXPECT_TRUE(insert.error().is<Corrupted>()) << insert.error().message();
    const auto remove = t.db.mutator().remove(bytes_of("b"));
    ASSERT_FALSE(remove);
    EXPECT_TRUE(remove.error().is<Corrupted>());
    auto it = BtreeRangeIter::make(KeyRange::from(bytes_of("a")), t.root, t.db.mem, t.db.desc);
    EXPECT_TRUE(!it || !it->next());
  }
}

TEST(DamagedPages, ChildRecordsThatLoopOrNameAHeldPage) {
  {
    SmallTree t;
    t.poke(t.root, 8 + 48, u64(t.root.to_u64())); // child 0 is the root itself
    t.db.commit();
    const auto insert = t.db.mutator().insert(bytes_of("a"), bytes_of("v"));
    ASSERT_FALSE(insert);
    EXPECT_NE(corruption_detail(insert.error()).find("deeper than 64"), std::string::npos);
    EXPECT_TRUE(exercise(t.db, "a", "b").corrupted);
  }
  {
    SmallTree t;
    auto held = ok(t.db.mem->allocate(64, t.db.allocated.tracker));
    t.poke(t.root, 8 + 48, u64(held.get_page_number().to_u64()));
    const auto insert = t.db.mutator().insert(bytes_of("a"), bytes_of("v"));
    ASSERT_FALSE(insert);
    EXPECT_NE(corruption_detail(insert.error()).find("held writable"), std::string::npos);
    const auto out = exercise(t.db, "a", "b");
    EXPECT_TRUE(out.corrupted);
    EXPECT_FALSE(out.other_error);
  }
}

TEST(DamagedPages, NonUtf8TextKeysAreSearchedByByteOrder) {
  TreeDb db;
  for (const auto* k : {"b", "\xFF\xFE", "a"}) db.put(k, "v");
  EXPECT_EQ(db.scan().back().first, "\xFF\xFE");
  EXPECT_EQ(db.scan().front().first, "a");
  EXPECT_EQ(db.del("\xFF\xFE"), "v");
  EXPECT_EQ(db.scan().size(), 2u);
}

// File offset of a page, from the layout the header describes.
std::uint64_t file_offset(TreeDb& db, PageNumber p, std::uint32_t page_size) {
  const auto layout = db.mem->header().layout();
  return layout.region_start(p.region) + layout.region_geometry(p.region).data_section_offset() +
         std::uint64_t{p.index} * (std::uint64_t{page_size} << p.order);
}

TEST(DamagedPages, RandomByteFlipsOfCommittedPagesNeverPanic) {
  constexpr std::uint32_t kPage = 512;
  TreeDb db(kPage);
  std::mt19937_64 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back(fmt::format("{:x}", rng() % 100000));
    db.put(keys.back(), std::string(rng() % 120, 'v'));
  }
  db.commit();
  const auto committed = db.root;
  std::vector<PageNumber> pages;
  auto all = ok(AllPageNumbersBtreeIter::make(committed->root_page, db.desc, db.mem));
  while (const auto p = ok(all.next())) pages.push_back(*p);
  ASSERT_GT(pages.size(), 20u);
  for (const auto& p : pages) {
    const auto ref = db.page(p);
    ASSERT_TRUE(std::equal(ref.memory().begin(), ref.memory().end(),
                           db.file->bytes.begin() + static_cast<long>(file_offset(db, p, kPage))))
        << "file offsets of pages";
  }
  int corrupted = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const auto page = pages[rng() % pages.size()];
    // Half the flips land in the header and the first offsets, the rest anywhere in the page.
    const std::uint64_t at =
        file_offset(db, page, kPage) + (trial % 2 == 0 ? rng() % 8 : rng() % kPage);
    const auto flip = static_cast<std::uint8_t>(1u << (rng() % 8));
    db.file->bytes[at] ^= flip;
    db.mem->clear_read_cache();
    const auto out = exercise(db, keys[rng() % keys.size()] + "0", keys[rng() % keys.size()]);
    corrupted += out.corrupted;
    EXPECT_FALSE(out.other_error);
    db.file->bytes[at] ^= flip;
    db.mem->clear_read_cache();
    db.mem->rollback_uncommitted_writes();
    db.freed.clear();
    db.allocated.tracker = page_store::PageTracker::tracking();
    db.root = committed;
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "trial " << trial << " flipped bit " << int(flip) << " at " << at;
      return;
    }
  }
  EXPECT_GT(corrupted, 40) << "flips in headers, offsets and child records are found";
}

} // namespace
} // namespace vora::tree_store
