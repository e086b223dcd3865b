// The tree handles: lookups, the mutation wrappers, retain and the draining iterator, and the
// rules the handles enforce (writable guards, keys that must decode, shared dirty pages).
#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "testing/panic_recorder.hpp"
#include "testing/vora/btree_handles_test_support.hpp"
#include "vora/tree_store/page_store/allocator_state.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;

// Walks the tree from root and collects the pages it reaches, for comparing the tree before and
// after a change. A set hides a page reached twice, so use it for membership and not to prove that
// pages are unique.
std::set<PageNumber> pages_of(TransactionalMemory& mem, const TreeDescriptor& d,
                              const std::optional<TreeRoot>& root) {
  std::set<PageNumber> out;
  must(for_each_table_page({root, d.key_width, d.value_width}, mem,
                           [&](PageNumber p) -> std::expected<void, StorageError> {
                             out.insert(p);
                             return {};
                           }));
  return out;
}

// Five padded digits make byte order equal number order up to 99999: k00009 sorts before k00010.
std::string key_of(int i) {
  return fmt::format("k{:05}", i);
}

// A committed tree of `n` keys with 40-byte values.
void fill(HandleDb& db, int n) {
  db.begin();
  for (int i = 0; i < n; ++i) db.put(key_of(i), std::string(40, static_cast<char>('a' + i % 26)));
  db.commit();
}

TEST(BtreeHandles, AnEmptyTreeAnswersWithoutReadingAPage) {
  HandleDb db(4096, text_tree_type(), 0);
  db.begin();
  // Taken after begin, so that reads made by opening the transaction do not count.
  const int before = *db.reads;
  // The same questions go to a snapshot and to the writer's own handle, and neither may read a
  // page.
  const auto snap = must(db.tree->snapshot());
  EXPECT_FALSE(must(snap.get(as_bytes("a"))));
  EXPECT_FALSE(must(snap.last()));
  EXPECT_EQ(snap.len(), 0u);
  EXPECT_FALSE(must(db.tree->get(as_bytes("a"))));
  EXPECT_FALSE(must(db.tree->last()));
  EXPECT_TRUE(scan(*db.tree).empty());
  EXPECT_EQ(*db.reads, before);
}

TEST(BtreeHandles, LookupsDescendToTheRightLeaf) {
  HandleDb db(512);
  fill(db, 300);
  auto [lease, tree] = db.reader();
  EXPECT_EQ(tree.len(), 300u);
  const struct {
    std::string key;
    // The letter that fills the 40-byte value, or nothing for a missing key. For key 150, 150 % 26
    // is 20, which gives 'u'.
    std::optional<char> value;
  } cases[] = {
      {key_of(0), 'a'}, {key_of(150), 'a' + 150 % 26}, {key_of(299), 'a' + 299 % 26},
      {"k00150x", {}}, // between two keys of a leaf
      {"z", {}},       // above every key: the last child of every branch
      {"", {}},        // below every key
  };
  for (const auto& c : cases) {
    const auto got = must(tree.get(as_bytes(c.key)));
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.key;
    if (c.value) {
      EXPECT_EQ(as_text(got->value()), std::string(40, *c.value)) << c.key;
    }
  }
  const auto last = must(tree.last());
  ASSERT_TRUE(last);
  EXPECT_EQ(as_text(last->first.value()), key_of(299));
  EXPECT_EQ(as_text(last->second.value()), std::string(40, 'a' + 299 % 26));
}

// Removes every even key of 0..299, rewrites every odd one and adds a key after each: every
// leaf of the tree is changed in place, rebuilt or freed.
void change_every_key(HandleDb& db) {
  for (int i = 0; i < 300; ++i) {
    if (i % 2 == 0) {
      must(db.tree->remove(as_bytes(key_of(i))));
    } else {
      // The new value is as long as the old one, so it would fit in place; nothing but a holder of
      // the page stops that.
      must(db.tree->insert(as_bytes(key_of(i)), as_bytes(std::string(40, 'b'))));
    }
    // The longer key sorts directly after key_of(i), so new entries land between the old ones. The
    // tree ends with 450 keys: 150 odd ones and 300 with an x.
    must(db.tree->insert(as_bytes(key_of(i) + "x"), as_bytes(std::string(60, 'c'))));
  }
}

// A range taken from the writer's handle keeps seeing the tree as it was while the same
// transaction goes on changing it: the leaves ahead of the iterator are neither rewritten in
// place nor freed and reused.
TEST(BtreeHandles, ARangeOfTheWritersTreeSurvivesChangesMadeWhileItLives) {
  HandleDb db(512);
  db.begin();
  // These pages are uncommitted, so the writer could change or free them at once if the iterator
  // did not hold on to them.
  for (int i = 0; i < 300; ++i) db.put(key_of(i), std::string(40, 'a'));
  auto it = must(db.tree->range(KeyRange::all()));
  change_every_key(db);
  int seen = 0;
  while (auto entry = must(it.next())) {
    EXPECT_EQ(as_text(entry->key()), key_of(seen));
    EXPECT_EQ(as_text(entry->value()), std::string(40, 'a'));
    ++seen;
  }
  // The loop checks just the entries it gets; the count catches an iterator that ends early.
  EXPECT_EQ(seen, 300);
  db.commit();
}

// A snapshot of the writer's tree is a `Btree`, which never changes: lookups, the last entry
// and ranges made from it after the writer went on changing the tree see the tree as it was
// when the snapshot was taken; so does a range made from a snapshot that is gone at once.
TEST(BtreeHandles, ASnapshotOfTheWritersTreeKeepsItsStateThroughLaterChanges) {
  // Takes the iterator by value, so it is used up and destroyed here. Comparing with key_of(seen)
  // checks the order too, and would notice one of the added x keys.
  const auto expect_old_rows = [](BtreeRangeIter it, const char* what) {
    int seen = 0;
    while (auto e = must(it.next())) {
      EXPECT_EQ(std::pair(as_text(e->key()), as_text(e->value())),
                std::pair(key_of(seen), std::string(40, 'a')))
          << what;
      ++seen;
    }
    EXPECT_EQ(seen, 300) << what;
  };
  {
    HandleDb db(512);
    db.begin();
    for (int i = 0; i < 300; ++i) db.put(key_of(i), std::string(40, 'a'));
    // Taken before the changes, while the pages it refers to are still uncommitted.
    const auto snap = must(db.tree->snapshot());
    change_every_key(db);
    for (int i = 0; i < 300; ++i) {
      const auto got = must(snap.get(as_bytes(key_of(i))));
      ASSERT_TRUE(got) << key_of(i);
      EXPECT_EQ(as_text(got->value()), std::string(40, 'a')) << key_of(i);
    }
    const auto last = must(snap.last());
    ASSERT_TRUE(last);
    EXPECT_EQ(as_text(last->first.value()), key_of(299));
    EXPECT_EQ(snap.len(), 300u);
    expect_old_rows(must(snap.range(KeyRange::all())), "range of a live snapshot");
  }
  {
    HandleDb db(512);
    db.begin();
    for (int i = 0; i < 300; ++i) db.put(key_of(i), std::string(40, 'a'));
    // The snapshot is a temporary that dies at the end of this statement, so the iterator has to
    // keep the old pages itself.
    auto it = must(must(db.tree->snapshot()).range(KeyRange::all()));
    change_every_key(db);
    expect_old_rows(std::move(it), "range of a dropped snapshot");
  }
}

TEST(BtreeHandles, InsertAndRemoveKeepTheLength) {
  HandleDb db;
  db.begin();
  // put returns the value that was there before, so a new key gives nothing.
  EXPECT_FALSE(db.put("a", "1"));
  EXPECT_EQ(db.tree->len(), 1u);
  // Replacing a value must not count as a second entry.
  EXPECT_EQ(db.put("a", "2"), "1");
  EXPECT_EQ(db.tree->len(), 1u);
  // Removing a missing key returns nothing and must leave the length right for the next removal,
  // which empties the tree.
  EXPECT_EQ(db.del("b"), std::nullopt);
  EXPECT_EQ(db.del("a"), "2");
  EXPECT_FALSE(db.tree->root()) << "an emptied tree has no root record";
}

TEST(BtreeHandles, TableInsertSizeLimits) {
  const struct {
    std::uint64_t key, value;
    // The length the error must carry, or nothing if the sizes are accepted. Key and value may
    // each have 0xC0000000 bytes (3 GiB), and together 0xF0000000 (3.75 GiB). One byte more fails,
    // and when the pair is too large the error carries the sum, as in 0x80000000 + 0x70000001 =
    // 0xF0000001.
    std::optional<std::uint64_t> too_large;
  } cases[] = {
      {0xC0000000, 0, std::nullopt},        {0xC0000001, 0, 0xC0000001},
      {0, 0xC0000001, 0xC0000001},          {0x80000000, 0x70000000, std::nullopt},
      {0x80000000, 0x70000001, 0xF0000001},
  };
  for (const auto& c : cases) {
    const auto checked = check_table_insert_sizes(c.key, c.value);
    ASSERT_EQ(checked.has_value(), !c.too_large) << c.key << " + " << c.value;
    // An accepted case has no error to read below.
    if (!c.too_large) continue;
    ASSERT_TRUE(checked.error().is<ValueTooLarge>());
    EXPECT_EQ(std::get<ValueTooLarge>(checked.error().value).length, *c.too_large);
    EXPECT_EQ(checked.error().message(),
              fmt::format("The value (length={}) being inserted exceeds the maximum of 3GiB",
                          *c.too_large));
  }
}

TEST(BtreeHandles, ZeroFilledInsertHandsOutAWritableGuardThatBlocksTheTree) {
  HandleDb db;
  db.begin();
  db.put("a", "x");
  auto guard = must(db.tree->insert_zero_filled(as_bytes("b"), 8));
  EXPECT_EQ(std::vector<std::uint8_t>(guard.value().begin(), guard.value().end()),
            std::vector<std::uint8_t>(8, 0));
  // True just for the panic about a live guard; an operation that runs, or a panic with another
  // message, gives false.
  const auto refused = [&](auto op) {
    try {
      op();
      return false;
    } catch (const platform::Panic& p) {
      return p.message().find("release it before the next operation") != std::string::npos;
    }
  };
  // Even a lookup is refused, and so is a retain that would keep everything.
  EXPECT_TRUE(refused([&] { (void)db.tree->get(as_bytes("a")); }));
  EXPECT_TRUE(refused([&] { (void)db.tree->insert(as_bytes("c"), as_bytes("1")); }));
  EXPECT_TRUE(refused([&] { (void)db.tree->recompute_dirty_checksums(); }));
  EXPECT_TRUE(refused([&] { (void)db.tree->retain([](ByteSpan, ByteSpan) { return true; }); }));
  // 0x2A is '*', so the value read back is seven zero bytes and a star. Writing after the insert
  // shows that the guard reaches the stored bytes.
  guard.value_mut()[7] = 0x2A;
  guard.release();
  EXPECT_EQ(as_text(must(db.tree->get(as_bytes("b")))->value()), std::string(7, '\0') + "*");
  // The guard is released by now, so this panic is about the length: 8 was accepted above, 7 is
  // not.
  EXPECT_THROW((void)db.tree->insert_zero_filled(as_bytes("c"), 7), platform::Panic);
}

TEST(BtreeHandles, ReplaceInPlaceKeepsThePagesAndMarksTheRoot) {
  HandleDb db(512);
  fill(db, 120);
  db.begin();
  // 14 is a multiple of 7, so the leaf replaced below was already written in this transaction and
  // can be changed in place.
  for (int i = 0; i < 120; i += 7) db.put(key_of(i), "fresh value"); // every path now dirty
  // Gives the root a real checksum first, so that the placeholder found below must come from
  // replace_in_place.
  must(db.tree->recompute_dirty_checksums());
  const auto before = pages_of(*db.mem, db.type.desc, db.tree->root());
  const auto root = *db.tree->root();
  const auto listed = db.freed->pages.size();
  // "FRESH" is shorter than "fresh value" and fits where the old value was.
  must(db.tree->replace_in_place(as_bytes(key_of(14)), as_bytes("FRESH")));
  EXPECT_EQ(pages_of(*db.mem, db.type.desc, db.tree->root()), before);
  EXPECT_EQ(db.tree->root()->root_page, root.root_page);
  EXPECT_EQ(db.tree->root()->checksum, PLACEHOLDER_CHECKSUM);
  EXPECT_EQ(db.tree->root()->length, root.length);
  EXPECT_EQ(as_text(must(db.tree->get(as_bytes(key_of(14))))->value()), "FRESH");
  // An unchanged list, together with the unchanged page set above, shows that no page was copied
  // or replaced.
  EXPECT_EQ(db.freed->pages.size(), listed);
  // The tracker it runs with refuses every allocation.
  auto closed = page_store::PageTracker::closed();
  try {
    (void)db.mem->allocate(512, closed);
    ADD_FAILURE() << "a closed tracker allocated";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message(), "Page tracker is closed");
  }
  db.commit();
  // Verification of the committed tree shows that the commit replaced the placeholder checksums.
  auto [lease, tree] = db.reader();
  EXPECT_TRUE(must(tree.verify_checksum()));
}

TEST(BtreeHandles, RetainRejectingEverythingFreesOrListsEveryOldPage) {
  HandleDb db(512);
  fill(db, 200);
  db.begin();
  must(db.tree->retain([](ByteSpan, ByteSpan) { return false; }));
  EXPECT_FALSE(db.tree->root()) << "nothing to retain on an empty tree, and nothing listed";
  // Brings back the 200 committed entries, so the second half starts from a full tree again.
  db.abort();

  db.begin();
  // Leaves a mix of committed pages and pages written here, which retain has to treat differently.
  for (int i = 0; i < 200; i += 3) db.put(key_of(i), "changed"); // some pages now dirty
  const auto old = pages_of(*db.mem, db.type.desc, db.tree->root());
  std::set<PageNumber> dirty;
  for (const auto p : old)
    if (db.mem->uncommitted(p)) dirty.insert(p);
  ASSERT_FALSE(dirty.empty());
  const std::set<PageNumber> listed_before(db.freed->pages.begin(), db.freed->pages.end());
  must(db.tree->retain([](ByteSpan, ByteSpan) { return false; }));
  EXPECT_FALSE(db.tree->root());
  const std::set<PageNumber> listed(db.freed->pages.begin(), db.freed->pages.end());
  // A set drops repeats, so a smaller size than the list means that a page was listed twice.
  EXPECT_EQ(listed.size(), db.freed->pages.size()) << "a page listed twice";
  // A page written in this transaction can be freed at once. A page of the last commit is still
  // part of that commit, so it is put on the list instead.
  for (const auto p : old) {
    if (dirty.contains(p)) {
      EXPECT_FALSE(db.mem->uncommitted(p)) << p.text() << " written here but not freed";
      EXPECT_FALSE(listed.contains(p)) << p.text();
    } else {
      EXPECT_TRUE(listed.contains(p)) << p.text() << " of the last commit not listed";
    }
  }
  db.commit();
  // Committing an emptied tree stores no root at all.
  EXPECT_FALSE(db.mem->get_data_root());
}

TEST(BtreeHandles, RetainKeepsWhatThePredicateAccepts) {
  HandleDb db(512);
  fill(db, 100);
  db.begin();
  // The last byte is a digit, and the codes of '0' to '9' (48 to 57) are even exactly for the even
  // digits. So k00010 stays and k00011 goes.
  must(db.tree->retain([](ByteSpan k, ByteSpan) { return k.back() % 2 == 0; }));
  db.commit();
  auto [lease, tree] = db.reader();
  const auto rows = scan(tree);
  ASSERT_EQ(rows.size(), 50u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].first, key_of(2 * int(i)));
  EXPECT_TRUE(must(tree.verify_checksum()));
}

TEST(BtreeHandles, TheDrainMovesItsPagesOnlyWhenReleased) {
  HandleDb db(512);
  fill(db, 200);
  db.begin();
  // Nothing has been written yet, so these are all pages of the last commit.
  const auto old = pages_of(*db.mem, db.type.desc, db.tree->root());
  std::vector<std::string> drained;
  {
    // The end is excluded: keys 50 to 149 are drained, 100 of the 200.
    auto drain =
        must(db.tree->drain_where(KeyRange::half_open(as_bytes(key_of(50)), as_bytes(key_of(150))),
                                  [](ByteSpan, ByteSpan) { return true; }));
    while (auto e = must(drain.next())) drained.push_back(as_text(e->key()));
    // The drain has returned its last entry but still exists; the list is filled when it is
    // destroyed at the end of the block.
    EXPECT_TRUE(db.freed->pages.empty()) << "moved before the release";
  }
  ASSERT_EQ(drained.size(), 100u);
  EXPECT_EQ(drained.front(), key_of(50));
  EXPECT_EQ(drained.back(), key_of(149));
  EXPECT_EQ(db.tree->len(), 100u);
  // Every page the drain replaced was committed: all of them are listed, none freed, once each.
  const std::set<PageNumber> listed(db.freed->pages.begin(), db.freed->pages.end());
  EXPECT_EQ(listed.size(), db.freed->pages.size());
  for (const auto p : listed) EXPECT_TRUE(old.contains(p)) << p.text();
  const auto now = pages_of(*db.mem, db.type.desc, db.tree->root());
  // An old page is either listed or still in the tree. Both would free a page in use, and neither
  // would lose it, so the two answers must differ.
  for (const auto p : old) EXPECT_NE(listed.contains(p), now.contains(p)) << p.text();
  // Pages the drain itself wrote and then replaced are freed at once, never listed.
  for (const auto p : listed) EXPECT_FALSE(db.mem->uncommitted(p));
  db.commit();
  auto [lease, tree] = db.reader();
  EXPECT_EQ(scan(tree).size(), 100u);
  EXPECT_TRUE(must(tree.verify_checksum()));
}

TEST(BtreeHandles, AFailedDrainOrRetainThenAnAbortLeavesTheLastCommit) {
  for (const bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "drain" : "retain");
    HandleDb db(512);
    // The option is set before open, which makes the database again with the small cache.
    db.options.write_cache_bytes = 2 * 512; // writes reach the disk during the transaction
    db.open();
    fill(db, 200);
    const auto committed = scan(db.reader().second);
    db.begin();
    // Set after fill and begin, so the failure falls in the drain or the retain.
    db.disk->fail_after(30); // a few steps succeed, then a write fails
    if (drain) {
      {
        auto d =
            must(db.tree->drain_where(KeyRange::all(), [](ByteSpan, ByteSpan) { return true; }));
        std::optional<StorageError> failed;
        int steps = 0;
        // A successful step takes one of the 200 entries, so the bound ends the loop even if no
        // write fails.
        for (; steps < 200 && !failed; ++steps)
          if (auto e = d.next(); !e) failed = e.error();
        ASSERT_TRUE(failed) << "no step failed";
        // The failing step is counted too, so more than 1 means that at least one step worked
        // before it.
        EXPECT_GT(steps, 1);
        EXPECT_TRUE(db.freed->pages.empty()) << "moved before the release";
      }
      EXPECT_FALSE(db.freed->pages.empty()) << "the release moves the list, also after an error";
    } else {
      // Unlike the drain, a failed retain leaves the list empty, and the abort has to cope with
      // both.
      const auto r = db.tree->retain([](ByteSpan, ByteSpan) { return false; });
      ASSERT_FALSE(r) << "retain did not fail";
      EXPECT_TRUE(db.freed->pages.empty()) << "a failed retain moves nothing";
    }
    db.abort();
    EXPECT_EQ(db.mem->get_data_root(), db.reader().second.root());
    // Writes of the aborted transaction have reached the disk, so the file is opened again to show
    // that they do not disturb the last commit.
    db.crash(page_store::file_backend::LossMode::KeepAll);
    auto [again_lease, again] = db.reader();
    EXPECT_EQ(scan(again), committed);
    EXPECT_TRUE(must(again.verify_checksum()));
  }
}

// Orders keys by their decoded form. A comparison has no way to report an error, so if either side
// does not decode, the lengths decide, and equal lengths compare as equal.
std::strong_ordering allocator_key_order(ByteSpan a, ByteSpan b) {
  const auto x = page_store::AllocatorStateKey::from_bytes(a);
  const auto y = page_store::AllocatorStateKey::from_bytes(b);
  if (!x || !y) return a.size() <=> b.size();
  return *x <=> *y;
}

TEST(BtreeHandles, OtherKeyTypes) {
  using page_store::AllocatorStateKey;
  {
    // Every unit key is equal: the tree holds at most one entry.
    HandleDb db(512, TreeType::of<Unit, vora::Bytes>());
    db.begin();
    // The empty key is the one unit key, so the second put replaces the first value.
    EXPECT_FALSE(db.put("", "7"));
    EXPECT_EQ(db.put("", "8"), "7");
    db.commit();
    auto [lease, tree] = db.reader();
    EXPECT_EQ(tree.len(), 1u);
    EXPECT_EQ(as_text(must(tree.get({}))->value()), "8");
  }
  {
    // The allocator state's keys (5 bytes): regions in order, then the other tags; `last` is
    // the entry of the highest tag.
    const TreeType type{{AllocatorStateKey::kSize, std::nullopt, &allocator_key_order},
                        [](ByteSpan b) { return AllocatorStateKey::from_bytes(b).has_value(); }};
    HandleDb db(512, type);
    db.begin();
    const auto put = [&](AllocatorStateKey k, std::string_view v) {
      const auto key = k.to_bytes();
      must(db.tree->insert(key, as_bytes(v)));
    };
    // Goes in first but sorts last, so the check of last below cannot pass by insertion order.
    put(AllocatorStateKey::transaction_id(), "id");
    // The test runs before the decrement takes effect, so the body sees 39 down to 0 and the
    // unsigned counter does not wrap inside it.
    for (std::uint32_t r = 40; r-- > 0;)
      put(AllocatorStateKey::for_region(r), std::string(60, 'r'));
    put(AllocatorStateKey::free_index(), "index");
    db.commit();
    auto [lease, tree] = db.reader();
    // 40 regions, the free index and the transaction id.
    EXPECT_EQ(tree.len(), 42u);
    const auto last = must(tree.last());
    ASSERT_TRUE(last);
    EXPECT_EQ(must(AllocatorStateKey::from_bytes(last->first.value())),
              AllocatorStateKey::transaction_id());
    EXPECT_EQ(as_text(last->second.value()), "id");
    const auto region7 = AllocatorStateKey::for_region(7).to_bytes();
    EXPECT_EQ(must(tree.get(region7))->value().size(), 60u);
    // The length of 5 is right but the tag does not decode, so the key is refused with a panic and
    // not reported as missing.
    const std::uint8_t bad[5] = {9, 0, 0, 0, 0};
    EXPECT_THROW((void)tree.get(bad), platform::Panic) << "a key of an unknown tag";
    EXPECT_TRUE(must(tree.verify_checksum()));
  }
}

TEST(BtreeHandles, KeysThatAreNotTextAreRefusedWhereTheyEnter) {
  HandleDb db;
  db.begin();
  db.put("a", "1");
  // 0xC3 starts a two-byte UTF-8 sequence, and 0x28 is not a continuation byte.
  const std::vector<std::uint8_t> bad{0xC3, 0x28};
  const ByteSpan b(bad);
  // One call for each way a key comes in, with the lower and the upper bound of a range tried
  // separately.
  const std::function<void()> ops[] = {
      [&] { (void)db.tree->get(b); },
      [&] { (void)db.tree->insert(b, as_bytes("v")); },
      [&] { (void)db.tree->remove(b); },
      [&] { (void)db.tree->replace_in_place(b, as_bytes("v")); },
      [&] { (void)db.tree->range(KeyRange::from(b)); },
      [&] { (void)db.tree->range(KeyRange::closed(as_bytes("a"), b)); },
      [&] { (void)db.tree->insert_zero_filled(b, 8); },
  };
  for (const auto& op : ops) {
    try {
      op();
      ADD_FAILURE() << "accepted a key that is not UTF-8";
    } catch (const platform::Panic& p) {
      // The text is checked so that a panic for another reason does not pass.
      EXPECT_NE(p.message().find("UTF-8"), std::string::npos) << p.message();
    }
  }
  // The refused insert and removal left the tree with its one entry.
  EXPECT_EQ(scan(*db.tree).size(), 1u);
}

TEST(BtreeHandles, RecomputingAPageSomeoneStillHoldsNamesTheRule) {
  HandleDb db(512);
  fill(db, 120);
  db.begin();
  // One change after the commit makes the path from the root to this key's leaf dirty, so there is
  // a checksum to recompute.
  db.put(key_of(3), "changed");
  auto it = must(db.tree->range(KeyRange::all())); // holds the dirty root branch
  // The iterator has returned one of 120 entries and is not finished, so it still holds its pages
  // during the call below.
  ASSERT_TRUE(must(it.next()));
  try {
    (void)db.tree->recompute_dirty_checksums();
    ADD_FAILURE() << "recomputed a page an iterator holds";
  } catch (const platform::Panic& p) {
    EXPECT_NE(p.message().find("still holds it"), std::string::npos) << p.message();
  }
}

} // namespace
} // namespace vora::tree_store
