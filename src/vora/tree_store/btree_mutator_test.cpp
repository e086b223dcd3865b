/*
 * Drives insert, remove and in-place replacement on small trees, then checks the root record, the
 * page shapes and the freed list. Successive mutators share the state kept in TreeDb, so an
 * operation sees what the one before it left. Entries of chosen byte sizes put a tree just on or
 * beside the limits for splitting, rebuilding and merging. Order matters around a removal guard:
 * its page can't be read while the guard holds it, and a removal in place takes effect on release.
 * The last test swaps the memory file for a disk that starts to fail and compares the reopened
 * tree with the last commit.
 */
#include "vora/tree_store/btree_mutator.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "vora/tree_store/btree_test_support.hpp"
#include "vora/tree_store/page_store/file_backend/memory.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;

// Zero padding makes text order equal number order up to 9999: "k0007" sorts before "k0010", while
// "k7" would sort after "k10".
std::string key_of(int i) {
  return fmt::format("k{:04}", i);
}

// Joins the keys without a separator, so the result is unambiguous only for keys of one length,
// such as "a", "c", "d" giving "acd".
std::string keys_order(TreeDb& db) {
  std::string out;
  for (const auto& [k, v] : db.scan()) out += k;
  return out;
}

bool is_branch(TreeDb& db, PageNumber p) {
  return db.page(p).memory()[0] == kBranchType;
}

// Follows the first child down to a leaf and counts levels, so a lone leaf gives 1. That speaks
// for the whole tree only if all leaves lie at one depth, which check_tree verifies. The tree must
// have a root.
std::size_t height(TreeDb& db) {
  std::size_t h = 1;
  for (auto p = db.root->root_page; is_branch(db, p); ++h) {
    const auto page = db.page(p);
    p = ok(ok(BranchAccessor::open(page.memory(), db.desc, p)).child(0)).page;
  }
  return h;
}

TEST(TreeInsert, GrowsFromAnEmptyTreeAndSplitsTheRoot) {
  TreeDb db;
  EXPECT_FALSE(db.put("a", "1"));
  EXPECT_EQ(db.root->length, 1u);
  EXPECT_EQ(db.root->checksum, PLACEHOLDER_CHECKSUM);
  EXPECT_EQ(height(db), 1u);
  EXPECT_EQ(db.put("a", "2"), "1") << "an existing key returns its old value";
  EXPECT_EQ(db.root->length, 1u);
  const std::string value(600, 'v');
  // Starts at 1 to count "a", so after each put of key_of(n++) n equals the number of entries.
  int n = 1;
  while (height(db) == 1) EXPECT_FALSE(db.put(key_of(n++), value));
  EXPECT_EQ(db.root->length, static_cast<std::uint64_t>(n));
  EXPECT_EQ(db.root->checksum, PLACEHOLDER_CHECKSUM);
  const auto root = db.page(db.root->root_page);
  EXPECT_EQ(ok(BranchAccessor::open(root.memory(), db.desc, db.root->root_page)).num_keys(), 1u);
  check_tree(db);
}

TEST(TreeInsert, OneLargeEntryKeepsItsLeafAndChecksum) {
  // The small key lands once to the left and once to the right of the large leaf, since both sides
  // must leave that leaf alone.
  for (const bool before : {true, false}) {
    TreeDb db;
    db.put("m", std::string(5000, 'L'));
    const auto big = db.root->root_page;
    // A real checksum in the root record can be told apart from the placeholder, which shows below
    // whether the new branch took it over with the untouched leaf.
    db.root->checksum = ok(leaf_checksum(db.page(big), db.desc));
    const auto sum = db.root->checksum;
    // Once committed, the large leaf could not be replaced without its page number showing up in
    // db.freed.
    db.commit();
    db.put(before ? "a" : "z", "small");
    const auto root = db.page(db.root->root_page);
    const auto branch = ok(BranchAccessor::open(root.memory(), db.desc, db.root->root_page));
    // With "a" added the children are [a, m] and the large leaf is child 1; with "z" they are [m,
    // z] and it is child 0.
    const std::size_t kept = before ? 1 : 0;
    EXPECT_EQ(ok(branch.child(kept)).page, big);
    EXPECT_EQ(ok(branch.child(kept)).checksum, sum);
    EXPECT_EQ(ok(branch.child(1 - kept)).checksum, PLACEHOLDER_CHECKSUM);
    // The separator is the largest key of the left child: "a" when the small leaf is on the left,
    // "m" when the large one is.
    EXPECT_EQ(text_of(ok(branch.checked_key(0))), before ? "a" : "m");
    EXPECT_TRUE(db.freed.empty()) << "the large leaf is neither copied nor released";
    check_tree(db);
  }
}

TEST(TreeInsert, AValueNoRegionCanHoldIsRefusedAndTheTreeGoesOn) {
  TreeDb db(512);
  // TreeDb's constructor takes a page size but no region size, so the database is opened again by
  // hand on a new file.
  db.mem.reset();
  db.file = std::make_shared<page_store::file_backend::MemoryFile>();
  PageManagerOptions options;
  options.page_size = 512;
  options.region_size = 64 * 512; // the largest block is a whole region of 64 pages
  db.mem = *TransactionalMemory::open(
      std::move(*page_store::file_backend::MemoryBackend::create(db.file)), options);
  // A leaf of key "k" and a value of v bytes needs 4 + 8 + 1 + v bytes.
  const std::size_t largest = 64 * 512 - 13;
  for (int i = 0; i < 20; ++i) db.put(key_of(i), std::string(100, 'v'));
  // 4 + 8 + 1 + 32755 is exactly 32768 bytes, a whole region. One byte more no longer fits, and
  // 1048576 bytes is far beyond it.
  for (const auto& [value, fits] : {std::pair{largest, true}, std::pair{largest + 1, false},
                                    std::pair{std::size_t{1} << 20, false}}) {
    SCOPED_TRACE(value);
    const auto root = db.root;
    const auto r = db.mutator().insert(bytes_of("k"), bytes_of(std::string(value, 'x')));
    ASSERT_EQ(r.has_value(), fits);
    if (fits) continue;
    EXPECT_TRUE(r.error().is<ValueTooLarge>()) << r.error().message();
    // The refused insert would have replaced the value stored by the first round. The root record
    // stays equal, and the del after the loop still finds that first value.
    EXPECT_EQ(db.root, root);
  }
  EXPECT_EQ(db.del("k"), std::string(largest, 'x'));
  EXPECT_EQ(db.scan().size(), 20u);
  check_tree(db);
}

// Takes a byte copy of every page, then replaces, inserts and deletes with ModifyUncommitted::No.
// The old pages must stay allocated and unchanged although they belong to the running transaction.
TEST(TreeInsert, WithoutModifyUncommittedNothingIsChangedInPlaceOrFreed) {
  TreeDb db;
  for (int i = 0; i < 40; ++i) db.put(key_of(i), std::string(300, 'a'));
  ASSERT_GT(height(db), 1u);
  std::vector<PageNumber> pages;
  std::vector<std::vector<std::uint8_t>> bytes;
  {
    auto all = ok(AllPageNumbersBtreeIter::make(db.root->root_page, db.desc, db.mem));
    while (const auto p = ok(all.next())) {
      pages.push_back(*p);
      const auto m = db.page(*p).memory();
      bytes.emplace_back(m.begin(), m.end());
    }
  }
  db.put(key_of(5), "replaced", ModifyUncommitted::No);
  db.put(key_of(100), "new", ModifyUncommitted::No);
  db.del(key_of(7), ModifyUncommitted::No);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // A page handed back to the allocator would no longer count as uncommitted, so this shows that
    // the page is still allocated.
    EXPECT_TRUE(db.mem->uncommitted(pages[i])) << "page freed";
    const auto m = db.page(pages[i]).memory();
    EXPECT_TRUE(std::equal(m.begin(), m.end(), bytes[i].begin())) << "page changed in place";
  }
  // The pages that were replaced are queued here for the caller instead of being released during
  // the operation.
  EXPECT_FALSE(db.freed.empty());
  check_tree(db);
}

TEST(TreeInsert, ReplaceInPlaceKeepsThePath) {
  TreeDb db;
  for (int i = 0; i < 40; ++i) db.put(key_of(i), "value-" + std::to_string(i));
  std::vector<PageNumber> before;
  auto all = ok(AllPageNumbersBtreeIter::make(db.root->root_page, db.desc, db.mem));
  while (const auto p = ok(all.next())) before.push_back(*p);
  const auto root = *db.root;
  // "short" has 5 bytes and fits in the 7 bytes of "value-9". The page numbers stay the same, but
  // the root checksum falls back to the placeholder because the content changed.
  ok(db.mutator().replace_value_in_place(bytes_of(key_of(9)), bytes_of("short")));
  EXPECT_EQ(db.root->root_page, root.root_page);
  EXPECT_EQ(db.root->length, root.length);
  EXPECT_EQ(db.root->checksum, PLACEHOLDER_CHECKSUM);
  std::vector<PageNumber> after;
  auto again = ok(AllPageNumbersBtreeIter::make(db.root->root_page, db.desc, db.mem));
  while (const auto p = ok(again.next())) after.push_back(*p);
  EXPECT_EQ(after, before);
  EXPECT_EQ(db.scan(KeyRange::closed(bytes_of(key_of(9)), bytes_of(key_of(9))))[0].second, "short");
  check_tree(db);

  // The stored value is now "short", so 17 bytes would need a larger leaf, which an in-place
  // replacement can't provide.
  EXPECT_THROW(
      (void)db.mutator().replace_value_in_place(bytes_of(key_of(9)), bytes_of("much longer value")),
      platform::Panic);
  EXPECT_THROW((void)db.mutator().replace_value_in_place(bytes_of("absent"), bytes_of("")),
               platform::Panic);
  // After the commit the pages on the path belong to durable state, so even a value that would fit
  // must not be written over them.
  db.commit();
  EXPECT_THROW((void)db.mutator().replace_value_in_place(bytes_of(key_of(9)), bytes_of("x")),
               platform::Panic)
      << "a committed page on the path";
  TreeDb empty;
  // EXPECT_THROW checks only the type, so the exception is caught by hand to compare its message
  // too.
  try {
    (void)empty.mutator().replace_value_in_place(bytes_of("a"), bytes_of("b"));
    ADD_FAILURE() << "no failure";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.message(), "Key not found (tree is empty)");
  }
}

TEST(TreeDelete, AbsentOnlyAndRootCases) {
  TreeDb db;
  EXPECT_FALSE(db.del("nothing"));
  db.put("a", "1");
  db.put("b", "2");
  db.commit();
  // Copies the root record by value, since db.root itself is what the later removals change.
  const auto root = *db.root;
  const auto tracked = db.allocated.tracker.pages().size();
  EXPECT_FALSE(db.del("zz"));
  EXPECT_EQ(*db.root, root) << "an absent key changes nothing";
  EXPECT_TRUE(db.freed.empty());
  EXPECT_EQ(db.allocated.tracker.pages().size(), tracked);

  // A committed root leaf that becomes nearly empty is rebuilt as the root.
  EXPECT_EQ(db.del("a"), "1");
  EXPECT_NE(db.root->root_page, root.root_page);
  EXPECT_EQ(db.root->length, 1u);
  // The old root leaf was committed, so it is queued in freed. It has no sibling to merge with,
  // which is why a leaf of one small pair may stay as the root.
  EXPECT_EQ(db.freed, std::vector<PageNumber>{root.root_page});
  EXPECT_EQ(db.del("b"), "2");
  EXPECT_FALSE(db.root) << "no root record, not one of length 0";

  // A root branch left with one child is replaced by it.
  for (int i = 0; i < 12; ++i) db.put(key_of(i), std::string(600, 'v'));
  ASSERT_EQ(height(db), 2u);
  for (int i = 0; i < 11; ++i) db.del(key_of(i));
  EXPECT_EQ(height(db), 1u);
  EXPECT_EQ(db.root->length, 1u);
  check_tree(db);
}

// Two leaves under one branch: the left holds keys "a", "b" with the given value sizes.
struct Pair {
  TreeDb db;
  PageNumber left, right;
  // All three pages are allocated in the running transaction, so a removal may change them in
  // place or free them at once. The separator "b" is the left leaf's largest key, and the length
  // of 4 counts both leaves.
  Pair(std::size_t a, std::size_t b, std::size_t right_value = 100) {
    left = make_leaf(db, {{"a", std::string(a, 'a')}, {"b", std::string(b, 'b')}});
    right = make_leaf(db, {{"c", std::string(right_value, 'c')}, {"d", "d"}});
    db.root = TreeRoot{make_branch(db, {left, right}, {"b"}), PLACEHOLDER_CHECKSUM, 4};
  }
};

// Each block leaves an exact number of bytes in the left leaf: 2048 is half a page and 1365 is a
// third of 4096 rounded down. The pairs 2048/2047 and 1365/1364 stand on either side of each
// limit.
TEST(TreeDelete, ThresholdsAtPageSize4096) {
  // Without "b", the left leaf uses 4 + 8 + 1 + a bytes.
  {
    Pair p(2048 - 13, 10);
    auto guard = ok(p.db.mutator().remove(bytes_of("b")));
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->removes_on_release()) << "2048 bytes remain: removed in place";
    EXPECT_EQ(text_of(guard->value()), std::string(10, 'b'));
    EXPECT_TRUE(p.db.mem->get_page(p.left).error().is<Corrupted>()) << "held by the guard";
    // The pair leaves the page only here. Reading the leaf or checking the structure before this
    // point would fail, as the Corrupted result above shows.
    guard->release();
    const auto leaf = p.db.page(p.left);
    EXPECT_EQ(ok(LeafAccessor::open(leaf.memory(), p.db.desc, p.left)).num_pairs(), 1u);
    check_tree(p.db);
  }
  {
    Pair p(2047 - 13, 10);
    // The guard is a temporary that ends with this statement, so the checks that follow can read
    // the pages.
    EXPECT_FALSE(ok(p.db.mutator().remove(bytes_of("b")))->removes_on_release());
    EXPECT_EQ(height(p.db), 2u) << "1365 bytes or more: rebuilt, not merged";
    EXPECT_FALSE(p.db.mem->uncommitted(p.left)) << "the old leaf is freed at once";
    check_tree(p.db);
  }
  {
    Pair p(1365 - 13, 10);
    ok(p.db.mutator().remove(bytes_of("b")));
    EXPECT_EQ(height(p.db), 2u);
  }
  {
    // The 1364 bytes left and the small right leaf fit in one page, so the branch would keep a
    // single child and that child becomes the root.
    Pair p(1364 - 13, 10);
    ok(p.db.mutator().remove(bytes_of("b")));
    EXPECT_EQ(height(p.db), 1u) << "underfull: merged, and the root lost a level";
    EXPECT_EQ(keys_order(p.db), "acd");
    check_tree(p.db);
  }
}

TEST(TreeDelete, MergesKeepKeyOrderAndMaySplitAgain) {
  {
    // The first child is underfull: its partner is the second child, its entries come first.
    Pair p(10, 10);
    ok(p.db.mutator().remove(bytes_of("a")));
    EXPECT_EQ(keys_order(p.db), "bcd");
    check_tree(p.db);
  }
  {
    // The last child is underfull: the left neighbour's entries come first.
    Pair p(10, 10, 10);
    ok(p.db.mutator().remove(bytes_of("d")));
    EXPECT_EQ(keys_order(p.db), "abc");
    check_tree(p.db);
  }
  {
    // A neighbour whose single entry fills a page is never copied into a merge.
    TreeDb db;
    const auto left = make_leaf(db, {{"a", "1"}, {"b", "2"}});
    const auto big = make_leaf(db, {{"c", std::string(5000, 'c')}});
    db.root = TreeRoot{make_branch(db, {left, big}, {"b"}), PLACEHOLDER_CHECKSUM, 3};
    // The left leaf keeps only "b" and is underfull, but its sole neighbour holds one entry above
    // the page size, so both children stay.
    ok(db.mutator().remove(bytes_of("a")));
    const auto root = db.page(db.root->root_page);
    const auto branch = ok(BranchAccessor::open(root.memory(), db.desc, db.root->root_page));
    EXPECT_EQ(branch.num_keys(), 1u);
    EXPECT_EQ(ok(branch.child(1)).page, big);
    EXPECT_EQ(keys_order(db), "bc");
    check_tree(db);
  }
  {
    // Merged content above a page: two leaves and a new separator.
    Pair p(1200, 10, 3000);
    ok(p.db.mutator().remove(bytes_of("b")));
    EXPECT_EQ(height(p.db), 2u);
    EXPECT_EQ(keys_order(p.db), "acd");
    const auto root = p.db.page(p.db.root->root_page);
    const auto branch = ok(BranchAccessor::open(root.memory(), p.db.desc, p.db.root->root_page));
    // A separator is the last key of its left child, so "a" and "c" share the left leaf and "d" is
    // alone in the right one.
    EXPECT_EQ(text_of(ok(branch.checked_key(0))), "c") << "the byte balance of a, c and d";
    check_tree(p.db);
  }
}

TEST(TreeFailures, AnIoFailureMidOperationIsAnErrorThatLosesNoCommit) {
  using page_store::file_backend::CrashBackend;
  using page_store::file_backend::CrashDisk;
  // A small write buffer makes allocations write pages back in the middle of an operation.
  auto open = [](const std::shared_ptr<CrashDisk>& disk) {
    PageManagerOptions options;
    options.page_size = 512;
    options.write_cache_bytes = 4 * 512;
    options.region_size = 256 * 512;
    auto mem = TransactionalMemory::open(std::move(*CrashBackend::create(disk)), options);
    if (!mem) throw std::runtime_error("open: " + Error(mem.error()).message());
    return *mem;
  };
  auto base = std::make_shared<CrashDisk>();
  std::vector<std::pair<std::string, std::string>> committed;
  {
    TreeDb db(512);
    db.mem = open(base);
    // 7919 and 1000 share no factor, so the 300 keys are distinct and arrive out of order: k0000,
    // k0919, k0838. Value lengths run from 0 to 149 bytes.
    for (int i = 0; i < 300; ++i) db.put(key_of(i * 7919 % 1000), std::string(i % 150, 'v'));
    committed = db.scan();
    db.commit();
  }
  for (const std::uint64_t budget : {0, 1, 2, 3, 5, 8, 13, 21}) {
    SCOPED_TRACE(budget);
    // Each budget works on its own copy of the committed image, so the damage of one round can't
    // reach the next.
    auto disk = std::make_shared<CrashDisk>(base->volatile_image());
    TreeDb db(512);
    db.mem = open(disk);
    db.root = db.mem->get_data_root();
    disk->fail_after(budget);
    std::optional<StorageError> failed;
    // Two inserts are followed by one remove. With 400-byte values the inserts soon outgrow the
    // write buffer of 2048 bytes, so pages must go to the disk before the loop ends.
    for (int i = 0; i < 400 && !failed; ++i) {
      const auto key = key_of(i * 31 % 1200);
      if (i % 3 == 2) {
        if (auto r = db.mutator().remove(bytes_of(key)); !r) failed = r.error();
      } else if (auto r = db.mutator().insert(bytes_of(key), bytes_of(std::string(400, 'w'))); !r) {
        failed = r.error();
      }
    }
    ASSERT_TRUE(failed) << "no write reached the disk";
    EXPECT_TRUE(failed->is<Io>() || failed->is<PreviousIo>()) << failed->message();
    // TreeDb::commit numbered the base commit 1, so this attempt uses 2.
    EXPECT_FALSE(db.mem->commit({db.root, {}, {}}, 2, page_store::SyncMode::Full,
                                page_store::CommitProtocol::OnePhase))
        << "a transaction whose writes failed does not commit";
    // The handle is dropped before the power loss, so the reopened database starts from what the
    // disk kept and not from cached pages.
    db.mem.reset();
    disk->power_loss(page_store::file_backend::LossMode::DropAll);
    db.mem = open(disk);
    db.root = db.mem->get_data_root();
    EXPECT_EQ(db.scan(), committed);
  }
}

} // namespace
} // namespace vora::tree_store
