// Damaged pages give `Corrupted` through insert, delete, ranges, the page walk and the checksum
// functions: never a panic, never a read outside a page (the ci preset runs this under ASan and
// UBSan).
#include <random>

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "vora/tree_store/btree_test_support.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;

// Both flags can be set by one run, since an error in one operation does not stop the others.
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
    // The insert and the remove may each replace the root. Putting it back after each one lets the
    // next operation meet the same damaged tree instead of its predecessor's result. Pages written
    // on the way are not rolled back here; that is left to the caller.
    const auto root = db.root;
    // A tree with a fixed value width needs a value of exactly that size; otherwise one byte will
    // do.
    const std::string value(db.desc.value_width.value_or(1), 'v');
    if (auto r = db.mutator().insert(bytes_of(key), bytes_of(value)); !r) note(r.error());
    db.root = root;
    if (auto r = db.mutator().remove(bytes_of(present)); !r) note(r.error());
    db.root = root;
    for (const auto& range : {KeyRange::all(), KeyRange::from(bytes_of(key))}) {
      // Building the iterator can already fail, in which case there is nothing to step through and
      // the next range is tried.
      auto it = BtreeRangeIter::make(range, db.root->root_page, db.mem, db.desc);
      if (!it) {
        note(it.error());
        continue;
      }
      // The cap ends the scan even if damaged child records lead it round in a loop.
      for (int steps = 0; steps < 100000; ++steps) {
        const auto e = it->next();
        if (!e) note(e.error());
        // An error and an empty result, which marks the end of the range, both stop the scan.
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
        // Any type byte other than the branch type goes to `leaf_checksum`, so a page of unknown
        // type is put through a checksum function as well. The sum is not compared with anything;
        // what counts is whether computing it reports an error.
        const auto sum = ref->memory()[0] == kBranchType ? branch_checksum(*ref, db.desc)
                                                         : leaf_checksum(*ref, db.desc);
        if (!sum) note(sum.error());
      }
    }
  } catch (const platform::Panic& p) {
    // The failure is recorded without leaving the test, and the flags gathered before the panic
    // are still returned.
    ADD_FAILURE() << "panic: " << p.message();
  }
  return out;
}

// Three leaves of two pairs under one root branch.
struct SmallTree {
  // The separators "c" and "f" are the greatest keys of the first two leaves. "a" and "b"
  // therefore both route to child 0, which is why the tests damage that leaf, or the root's record
  // of it, and then insert "a" and remove "b".
  TreeDb db;
  PageNumber leaves[3];
  PageNumber root;
  SmallTree() {
    leaves[0] = make_leaf(db, {{"b", "1"}, {"c", "2"}});
    leaves[1] = make_leaf(db, {{"e", "3"}, {"f", "4"}});
    leaves[2] = make_leaf(db, {{"h", "5"}, {"i", "6"}});
    root = make_branch(db, {leaves[0], leaves[1], leaves[2]}, {"c", "f"});
    // The checksum is a placeholder and no test in this file compares one, so damage has to be
    // noticed from the structure of the pages.
    db.root = TreeRoot{root, PLACEHOLDER_CHECKSUM, 6};
  }
  void poke(PageNumber page, std::size_t at, std::vector<std::uint8_t> bytes) {
    // The writable page is released when the function returns, so the commit or operation that
    // follows does not find it held. Pokes come before the commit, while the pages still belong to
    // the running transaction.
    auto mut = ok(db.mem->get_page_mut(page));
    std::copy(bytes.begin(), bytes.end(), mut.memory_mut().begin() + static_cast<long>(at));
  }
};

// Little-endian, as the pages store it: 5000 is 0x1388 and becomes 0x88, 0x13, 0, 0.
std::vector<std::uint8_t> u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
// The same byte order over eight bytes, the size of a page number in a child record.
std::vector<std::uint8_t> u64(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

TEST(DamagedPages, AnIntactTreeGivesNoCorruption) {
  SmallTree t;
  // The root has two keys and three children: 8 header bytes, 48 of checksums, 24 of page numbers,
  // 8 of key ends and 2 of keys make 90 used bytes, so byte 100 carries no meaning.
  t.poke(t.root, 100, {0xAA}); // past the branch's used bytes
  t.db.commit();
  const auto out = exercise(t.db, "a", "b");
  EXPECT_FALSE(out.corrupted);
  EXPECT_FALSE(out.other_error);
}

TEST(DamagedPages, EachDamageIsCorruptedThroughEveryOperation) {
  enum Target { Leaf, Root };
  // Offsets follow the two layouts. In a leaf of two pairs the key ends are at 4 and 8 and the
  // value ends at 12 and 16. In the root, child 0's page number is at 8 + 48 = 56, the key ends
  // are at 80 and 84, and the keys start at 88.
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
    // A fresh tree for each case keeps one damage from hiding another.
    SmallTree t;
    t.poke(c.target == Leaf ? t.leaves[0] : t.root, c.at, c.bytes);
    t.db.commit();
    const auto out = exercise(t.db, "a", "b");
    EXPECT_TRUE(out.corrupted);
    // A child outside the file must also come back as `Corrupted`, not as an I/O error from trying
    // to read it.
    EXPECT_FALSE(out.other_error);
    // Each operation on its own reports Corrupted.
    const auto insert = t.db.mutator().insert(bytes_of("a"), bytes_of("v"));
    ASSERT_FALSE(insert);
    EXPECT_TRUE(insert.error().is<Corrupted>()) << insert.error().message();
    const auto remove = t.db.mutator().remove(bytes_of("b"));
    ASSERT_FALSE(remove);
    EXPECT_TRUE(remove.error().is<Corrupted>());
    auto it = BtreeRangeIter::make(KeyRange::from(bytes_of("a")), t.root, t.db.mem, t.db.desc);
    // The error may come from building the iterator or from its first step, depending on when the
    // damaged page is reached.
    EXPECT_TRUE(!it || !it->next());
  }
}

TEST(DamagedPages, ChildRecordsThatLoopOrNameAHeldPage) {
  {
    SmallTree t;
    // Routing "a" to child 0 leads back to the root at every level, so the descent ends only at
    // the depth limit.
    t.poke(t.root, 8 + 48, u64(t.root.to_u64())); // child 0 is the root itself
    t.db.commit();
    const auto insert = t.db.mutator().insert(bytes_of("a"), bytes_of("v"));
    ASSERT_FALSE(insert);
    EXPECT_NE(corruption_detail(insert.error()).find("deeper than 64"), std::string::npos);
    EXPECT_TRUE(exercise(t.db, "a", "b").corrupted);
  }
  {
    SmallTree t;
    // This guard lives to the end of the block, so the page stays held writable through the insert
    // and through `exercise`. There is no commit here, unlike in the block above.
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

TEST(DamagedPages, AMergePartnerThatIsTheChildItself) {
  SmallTree t;
  t.poke(t.root, 8 + 48 + 8, u64(t.leaves[0].to_u64())); // child 1 names the leaf of child 0
  // Byte 88 is the first key, changed from "c" to "a". Now "b" is greater than "a" and not greater
  // than "f", so it goes to child 1, which is the same leaf as child 0. Removing "b" leaves that
  // leaf with one small pair, and the neighbour chosen for a merge is the leaf itself.
  t.poke(t.root, 32 + 56, {'a'});                        // so that "b" routes to child 1
  t.db.commit();
  const auto removed = t.db.mutator().remove(bytes_of("b"));
  ASSERT_FALSE(removed) << "the leaf was merged with itself";
  EXPECT_NE(corruption_detail(removed.error()).find("merge partner"), std::string::npos);
  EXPECT_TRUE(t.db.freed.empty()) << "the leaf would be freed twice";
}

TEST(DamagedPages, NonUtf8TextKeysAreSearchedByByteOrder) {
  TreeDb db;
  for (const auto* k : {"b", "\xFF\xFE", "a"}) db.put(k, "v");
  // Bytes compare as unsigned: 0xFF is above "b" (0x62). Compared as signed chars it would be -1
  // and sort first.
  EXPECT_EQ(db.scan().back().first, "\xFF\xFE");
  EXPECT_EQ(db.scan().front().first, "a");
  EXPECT_EQ(db.del("\xFF\xFE"), "v");
  EXPECT_EQ(db.scan().size(), 2u);
}

// File offset of a page, from the layout the header describes.
std::uint64_t file_offset(TreeDb& db, PageNumber p, std::uint32_t page_size) {
  const auto layout = db.mem->header().layout();
  // A page of order k spans the page size shifted left by k, and its index counts in units of that
  // span. With 512-byte pages, index 3 at order 2 starts 3 * 2048 = 6144 bytes into the region's
  // data section. Widening to 64 bits first keeps the product from overflowing.
  return layout.region_start(p.region) + layout.region_geometry(p.region).data_section_offset() +
         std::uint64_t{p.index} * (std::uint64_t{page_size} << p.order);
}

TEST(DamagedPages, AFailedOperationReleasesNothingItsTreeStillNames) {
  for (const auto modify : {ModifyUncommitted::Yes, ModifyUncommitted::No}) {
    SCOPED_TRACE(modify == ModifyUncommitted::Yes ? "modify uncommitted" : "copy only");
    TreeDb db;
    const auto left = make_leaf(db, {{"a", std::string(1500, 'a')}, {"b", std::string(1500, 'b')}});
    const auto right =
        make_leaf(db, {{"c", std::string(1500, 'c')}, {"d", std::string(1500, 'd')}});
    db.root = TreeRoot{make_branch(db, {left, right}, {"b"}), PLACEHOLDER_CHECKSUM, 4};
    db.commit();
    // A new tracker starts the record of the next transaction's allocations, apart from the pages
    // just committed.
    db.allocated.tracker = page_store::PageTracker::tracking();
    db.file->bytes[file_offset(db, left, 4096)] = 7; // the left leaf's type byte, on the file
    // Without this the operations could be served the intact page from the cache and miss the
    // changed byte.
    db.mem->clear_read_cache();
    // The right leaf is rewritten by this transaction, then made underfull: its merge partner,
    // the damaged left leaf, is read only after the right leaf was replaced.
    db.put("c", "C", modify);
    // Taken after the put, so the state to preserve includes this transaction's own rewrite. The
    // right leaf now holds 1503 bytes of keys and values; removing "d" would leave 2.
    const auto root = db.root;
    const auto freed = db.freed;
    // Starting at "c" keeps the scan on the right leaf, away from the damaged one.
    const auto rest = db.scan(KeyRange::from(bytes_of("c")));
    const auto removed = db.mutator(modify).remove(bytes_of("d"));
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().is<Corrupted>());
    EXPECT_EQ(db.root, root);
    EXPECT_EQ(db.freed, freed) << "a page the tree still names would be freed at commit";
    EXPECT_EQ(db.scan(KeyRange::from(bytes_of("c"))), rest) << "the tree reads a freed page";
    // Pages allocated from now on do not land on the tree's pages either.
    db.put("e", std::string(3000, 'e'), modify);
    db.put("f", std::string(3000, 'f'), modify);
    // The closed range leaves out "e" and "f", so the result can be compared with the earlier
    // scan.
    EXPECT_EQ(db.scan(KeyRange::closed(bytes_of("c"), bytes_of("d"))), rest);
  }
}

TEST(DamagedPages, ACommittedPageNamingAPageOfTheRunningTransaction) {
  SmallTree t;
  t.db.commit();
  t.db.allocated.tracker = page_store::PageTracker::tracking();
  // A leaf of another tree, written by this transaction and held by nobody.
  const auto other = make_leaf(t.db, {{"a0", "other"}, {"a1", "tree"}});
  // Position in the file of the root's page number for child 0. The page is committed, so it is
  // changed in the file instead of through a writable page.
  const auto root_at = file_offset(t.db, t.root, 4096) + 8 + 48;
  const auto number = other.to_u64();
  for (int i = 0; i < 8; ++i)
    t.db.file->bytes[root_at + i] = static_cast<std::uint8_t>(number >> (8 * i));
  t.db.mem->clear_read_cache();
  for (const bool insert : {true, false}) {
    const auto root = t.db.root;
    auto m = t.db.mutator();
    // This text stays in place when the operation succeeds, so success fails the check below with
    // a telling message.
    std::string detail = "went on into the other tree's leaf";
    if (insert) {
      if (auto r = m.insert(bytes_of("a"), bytes_of("v")); !r)
        detail = corruption_detail(r.error());
    } else if (auto r = m.remove(bytes_of("a0")); !r) {
      detail = corruption_detail(r.error());
    }
    EXPECT_NE(detail.find("running transaction"), std::string::npos) << insert << ": " << detail;
    t.db.root = root;
  }
  const auto page = t.db.page(other);
  const auto leaf = ok(LeafAccessor::open(page.memory(), t.db.desc, other));
  // A page of the running transaction may be modified in place, so following the record could
  // alter the other tree without any copy being made.
  EXPECT_EQ(leaf.num_pairs(), 2u) << "the other tree's leaf was changed";
}

TEST(DamagedPages, RandomByteFlipsOfCommittedPagesNeverPanic) {
  // Fixed widths drop the offset arrays; large values put leaves on pages of higher order.
  const struct {
    std::uint32_t page_size;
    TreeDescriptor desc;
    bool large_values;
  } shapes[] = {
      {512, text_tree(), false},
      {4096, text_tree(), true},
      {512, {6, 5, &StrKey::compare}, false},
      {4096, {6, std::nullopt, &StrKey::compare}, true},
      {512, {std::nullopt, 8, &StrKey::compare}, false},
  };
  for (const auto& shape : shapes) {
    const std::uint32_t page_size = shape.page_size;
    SCOPED_TRACE(fmt::format("page size {}, key width {}, value width {}", page_size,
                             shape.desc.key_width.value_or(0), shape.desc.value_width.value_or(0)));
    TreeDb db(page_size, shape.desc);
    // The fixed seed gives the same sequence of numbers in every run, so a failing trial can be
    // repeated.
    std::mt19937_64 rng(7);
    // Cuts or pads to the fixed width, and leaves the string alone when the width is variable:
    // "1f" becomes "1faaaa" for width 6.
    auto fit = [](std::string s, std::optional<std::size_t> width) {
      if (width) s.resize(*width, 'a');
      return s;
    };
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) {
      keys.push_back(fit(fmt::format("{:x}", rng() % 100000), shape.desc.key_width));
      const std::size_t size =
          shape.large_values && i % 20 == 0 ? 3 * page_size + rng() % 5000 : rng() % 120;
      db.put(keys.back(), fit(std::string(size, 'v'), shape.desc.value_width));
    }
    db.commit();
    const auto committed = db.root;
    std::vector<PageNumber> pages;
    auto all = ok(AllPageNumbersBtreeIter::make(committed->root_page, db.desc, db.mem));
    while (const auto p = ok(all.next())) pages.push_back(*p);
    ASSERT_GT(pages.size(), 5u) << "a tree of several levels";
    // Compares every page with the file at its computed offset first. If the formula were off, the
    // flips below would land somewhere else and prove nothing.
    for (const auto& p : pages) {
      const auto ref = db.page(p);
      ASSERT_TRUE(
          std::equal(ref.memory().begin(), ref.memory().end(),
                     db.file->bytes.begin() + static_cast<long>(file_offset(db, p, page_size))))
          << "file offsets of pages";
    }
    int corrupted = 0;
    for (int trial = 0; trial < 300; ++trial) {
      const auto page = pages[rng() % pages.size()];
      // Half the flips land in the header and the first offsets, the rest anywhere in the page.
      const std::uint64_t at = file_offset(db, page, page_size) +
                               (trial % 2 == 0 ? rng() % 8 : rng() % page.length(page_size));
      // A mask with a single bit set, so applying the same XOR again after the trial restores the
      // byte.
      const auto flip = static_cast<std::uint8_t>(1u << (rng() % 8));
      db.file->bytes[at] ^= flip;
      db.mem->clear_read_cache();
      // With variable widths the added "0" usually makes a key the tree lacks. With a width of 6
      // it is cut off again, so the insert overwrites an existing key instead.
      const auto out = exercise(db, fit(keys[rng() % keys.size()] + "0", shape.desc.key_width),
                                keys[rng() % keys.size()]);
      corrupted += out.corrupted;
      EXPECT_FALSE(out.other_error);
      // Each trial must start from the intact committed tree. The byte is restored before the
      // cache is cleared, so later reads fetch the good page; then the pages written by the insert
      // and the remove are dropped, along with the lists that named them, and the root goes back
      // to the committed one.
      db.file->bytes[at] ^= flip;
      db.mem->clear_read_cache();
      db.mem->rollback_uncommitted_writes();
      db.freed.clear();
      db.allocated.tracker = page_store::PageTracker::tracking();
      db.root = committed;
      // Stops at the first bad trial, since later ones would repeat the report. The value printed
      // as the flipped bit is the mask, from 1 to 128, and the return skips the remaining shapes
      // too.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "trial " << trial << " flipped bit " << int(flip) << " at " << at;
        return;
      }
    }
    // More than a tenth of the 300 flips must be noticed. Not all can be: a bit changed inside a
    // value still leaves a well-formed page.
    EXPECT_GT(corrupted, 30) << "flips in headers, offsets and child records are found";
  }
}

} // namespace
} // namespace vora::tree_store
