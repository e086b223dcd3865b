// Checksum verification, the recomputation of the pages a transaction wrote, and page walks.
#include <gtest/gtest.h>

#include "testing/vora/btree_handles_test_support.hpp"

namespace vora::tree_store {
namespace {

using namespace testing;

// Zero padding makes byte order agree with number order: "k00009" sorts before "k00010", while an
// unpadded "k9" would sort after "k10".
std::string key_of(int i) {
  return fmt::format("k{:05}", i);
}

// All n entries go in through one transaction. A later call replaces the values of keys the tree
// already has, so filling 1 and then 300 leaves 300 entries.
void fill(HandleDb& db, int n) {
  db.begin();
  for (int i = 0; i < n; ++i) db.put(key_of(i), std::string(40, static_cast<char>('a' + i % 26)));
  db.commit();
}

std::vector<std::vector<PageNumber>> paths_of(HandleDb& db) {
  std::vector<std::vector<PageNumber>> out;
  const auto root = db.mem->get_data_root();
  // A tree without a root has no pages, so the list stays empty.
  if (!root) return out;
  must(for_each_page(*db.mem, db.type.desc, {root->root_page},
                     [&](std::span<const PageNumber> path) -> std::expected<void, StorageError> {
                       // The span owns nothing, so the path is copied to outlive the visit.
                       out.emplace_back(path.begin(), path.end());
                       return {};
                     }));
  return out;
}

bool verify_committed(HandleDb& db) {
  return must(RawTree{db.mem->get_data_root(), db.type.desc, *db.mem}.verify_checksum());
}

TEST(TreeChecksums, AnEmptyTreeVerifiesWithoutARead) {
  HandleDb db(4096, text_tree_type(), 0);
  const int before = *db.reads;
  EXPECT_TRUE(verify_committed(db));
  EXPECT_EQ(*db.reads, before);
}

// Rewrites bytes of the committed root page in the file.
template <class Edit> void edit_root(HandleDb& db, Edit edit) {
  // The committed tree must have a root, so callers fill it first.
  const auto root = *db.mem->get_data_root();
  const auto at = db.offset_in_file(root.root_page);
  const auto page = must(db.mem->get_page(root.root_page));
  // The edit changes a copy of the whole page, which then overwrites the page in the file. The
  // checksum in the root record is left as it was, which is what makes the edit a mismatch.
  std::vector<std::uint8_t> bytes(page.memory().begin(), page.memory().end());
  edit(bytes, root.root_page);
  db.edit_file([&](auto& f) { std::copy(bytes.begin(), bytes.end(), f.begin() + at); });
}

// Child i's page number field of a branch page (as stored, little-endian).
std::size_t child_page_field(const std::vector<std::uint8_t>& branch, std::size_t i) {
  // Bytes 2 and 3 hold the key count n. After the 8-byte header come n + 1 checksums of 16 bytes,
  // then n + 1 page numbers of 8 bytes. With n = 2, child 0's number is at 8 + 48 = 56 and child
  // 1's at 64.
  const std::size_t n = branch[2] | (branch[3] << 8);
  return 8 + 16 * (n + 1) + 8 * i;
}

TEST(TreeChecksums, DamagedContentIsAMismatchNotAnError) {
  using Bytes = std::vector<std::uint8_t>;
  // Three entries fit one 512-byte leaf, so the root is that leaf; 300 need a branch as root. In
  // the first case byte 10 belongs to the second of three 4-byte key ends, which start at byte 4:
  // flipping 0x40 there moves that end by 4194304, far past the page.
  const struct {
    const char* what;
    int entries;
    std::function<void(Bytes&, PageNumber)> edit;
  } cases[] = {
      {"a flipped byte in a single leaf", 3, [](Bytes& b, PageNumber) { b[10] ^= 0x40; }},
      {"a leaf of unknown type", 3, [](Bytes& b, PageNumber) { b[0] = 7; }},
      {"a leaf with a pair count of zero", 3, [](Bytes& b, PageNumber) { b[2] = b[3] = 0; }},
      {"a branch whose first child lies outside the file", 300,
       [](Bytes& b, PageNumber) { b[child_page_field(b, 0) + 4] = 0x7F; }},
      // The root names itself as its first child. Its checksum no longer matches; lookups and
      // walks, which check none, must stop at the depth cap instead of looping.
      {"a branch whose first child is the branch itself", 300,
       [](Bytes& b, PageNumber self) {
         for (int i = 0; i < 8; ++i)
           b[child_page_field(b, 0) + i] = static_cast<std::uint8_t>(self.to_u64() >> (8 * i));
       }},
  };
  for (const auto& c : cases) {
    HandleDb db(512);
    fill(db, c.entries);
    edit_root(db, c.edit);
    const auto verified = RawTree{db.mem->get_data_root(), db.type.desc, *db.mem}.verify_checksum();
    // Two layers are checked: the call must succeed, and the answer it carries must be false.
    ASSERT_TRUE(verified) << c.what << ": " << verified.error().message();
    EXPECT_FALSE(*verified) << c.what;
    // Lookups, the last entry and walks report the damage.
    auto [lease, tree] = db.reader(ReadHint::Normal);
    const auto walked =
        for_each_table_page({db.mem->get_data_root(), std::nullopt, std::nullopt}, *db.mem,
                            [](PageNumber) { return std::expected<void, StorageError>{}; });
    const auto got = tree.get(as_bytes(key_of(0)));
    const auto last = tree.last();
    // One report is enough. Damage to the first child, for example, need not show in `last`, which
    // looks for the entry at the other end of the tree.
    bool damaged = !walked || !got || !last;
    EXPECT_TRUE(damaged) << c.what << ": nothing reported the damage";
    // Successful calls contribute a null pointer, which the loop skips. Every error that did come
    // up has to be `Corrupted`.
    for (const StorageError* e : {walked ? nullptr : &walked.error(), got ? nullptr : &got.error(),
                                  last ? nullptr : &last.error()})
      if (e) {
        EXPECT_TRUE(e->is<Corrupted>()) << c.what << ": " << e->message();
      }
  }
}

TEST(TreeChecksums, ABadSecondChildStopsTheCheckBeforeTheThird) {
  HandleDb db(512, text_tree_type(), 0);
  fill(db, 30);
  const auto paths = paths_of(db);
  std::vector<PageNumber> children;
  for (const auto& p : paths)
    if (p.size() == 2) children.push_back(p.back());
  // The 30 entries hold 1380 bytes of keys and values, more than two 512-byte pages can take, so
  // there is a third child that the check could wrongly read.
  ASSERT_GE(children.size(), 3u);
  ASSERT_EQ(paths.size(), children.size() + 1) << "a root over leaves";
  const auto at = db.offset_in_file(children[1]);
  // One flipped bit in the second leaf leaves the root and the first leaf matching, so the check
  // has to get past both before it fails.
  db.edit_file([&](auto& f) { f[at + 12] ^= 1; });
  const int before = *db.reads;
  EXPECT_FALSE(verify_committed(db));
  EXPECT_EQ(*db.reads - before, 3) << "the root, the first and the second child";
}

TEST(TreeChecksums, OneInsertRecomputesItsPathAndReadsNoCleanPage) {
  HandleDb db(512, text_tree_type(), 0);
  fill(db, 300);
  ASSERT_EQ(paths_of(db).back().size(), 3u) << "a tree of three levels";

  db.begin();
  const int unchanged_reads = *db.reads;
  // Right after `begin` the tree has no dirty page, so the result is the committed root itself,
  // checksum included.
  EXPECT_EQ(must(db.tree->recompute_dirty_checksums()), db.mem->get_data_root());
  EXPECT_EQ(*db.reads, unchanged_reads) << "an unchanged tree reads nothing";

  db.put(key_of(150), std::string(40, 'Z')); // same size: no split, one new page per level
  std::vector<PageNumber> dirty;
  must(for_each_page(*db.mem, db.type.desc, {db.tree->root()->root_page},
                     [&](std::span<const PageNumber> path) -> std::expected<void, StorageError> {
                       // The walk is pre-order, so the dirty pages arrive from the top down:
                       // dirty[0] is the root, dirty[1] the middle branch and dirty[2] the leaf.
                       if (db.mem->uncommitted(path.back())) dirty.push_back(path.back());
                       return {};
                     }));
  ASSERT_EQ(dirty.size(), 3u);
  EXPECT_EQ(db.tree->root()->checksum, PLACEHOLDER_CHECKSUM);
  // Counted after the walk above, which reads clean pages too; only the reads of the recomputation
  // may show in the difference.
  const int before = *db.reads;
  const auto root = must(db.tree->recompute_dirty_checksums());
  EXPECT_EQ(*db.reads, before) << "a clean page was read";
  ASSERT_TRUE(root);
  EXPECT_EQ(root->root_page, dirty[0]);
  // The recomputation also stores its result in the tree. The root keeps its page number, because
  // checksums are written into the dirty pages in place.
  EXPECT_EQ(root, db.tree->root());
  // Every child record on the path now holds the real checksum of its page.
  EXPECT_TRUE(must(db.tree->verify_checksum()));
  {
    const auto leaf = must(db.mem->get_page(dirty[2]));
    const auto middle = must(db.mem->get_page(dirty[1]));
    const auto view = must(BranchAccessor::open(middle.memory(), db.type.desc, dirty[1]));
    bool found = false;
    // The leaf's position in the middle branch is not known, so its record is found by page
    // number.
    for (std::size_t i = 0; i < view.count_children(); ++i) {
      const auto child = must(view.child(i));
      if (child.page == dirty[2]) {
        found = true;
        EXPECT_EQ(child.checksum, must(leaf_checksum(leaf, db.type.desc)));
      }
    }
    EXPECT_TRUE(found);
  } // the commit recomputes again: nothing may hold its pages
  db.commit();
  EXPECT_TRUE(verify_committed(db));
}

TEST(TreeChecksums, WalksVisitEveryPageOnceBranchesFirst) {
  HandleDb db(512);
  fill(db, 1);
  std::vector<PageNumber> collected;
  must(collect_table_pages({db.mem->get_data_root(), std::nullopt, std::nullopt}, *db.mem,
                           collected));
  // A root that is a leaf is the whole tree, so the walk yields that one page.
  EXPECT_EQ(collected, std::vector<PageNumber>{db.mem->get_data_root()->root_page});

  fill(db, 300);
  const auto paths = paths_of(db);
  std::set<PageNumber> seen;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The insertion reports false for a page already in the set.
    EXPECT_TRUE(seen.insert(paths[i].back()).second) << "visited twice";
    // The first path is the root alone and has no parent to look for.
    if (i > 0) {
      // Pre-order: a path's parent prefix was visited just before or earlier.
      const std::vector<PageNumber> parent(paths[i].begin(), paths[i].end() - 1);
      EXPECT_NE(std::find(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(i), parent),
                paths.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // The collection appends, so pages from the earlier call would otherwise remain.
  collected.clear();
  must(collect_table_pages({db.mem->get_data_root(), std::nullopt, std::nullopt}, *db.mem,
                           collected));
  EXPECT_EQ(std::set<PageNumber>(collected.begin(), collected.end()), seen);
  // Comparing sets hides duplicates; equal sizes rule out a page collected twice, which would be
  // freed twice.
  EXPECT_EQ(collected.size(), seen.size());
}

} // namespace
} // namespace vora::tree_store
