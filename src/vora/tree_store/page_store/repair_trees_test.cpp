// The repair's tree walker over a data tree whose values name further trees (as a table tree's
// values name its tables): verification reaches the named trees, the walk visits every page
// once, and a repair after a crash keeps exactly those pages.
#include "vora/tree_store/page_store/repair_trees.hpp"

#include <gtest/gtest.h>

#include "testing/vora/btree_handles_test_support.hpp"

namespace vora::tree_store::page_store {
namespace {

using namespace tree_store::testing;

// Values of the data tree: the 32-byte root record of a tree of its own.
std::optional<TreeRoot> named_root(ByteSpan value) {
  // The length check must come first, as `first<kSize>()` requires at least that many bytes.
  if (value.size() != TreeRoot::kSize) return std::nullopt;
  return TreeRoot::from_bytes(value.first<TreeRoot::kSize>());
}

// Both hooks capture `widths` by value because they outlive this call. A value that is not a root
// record is a plain false when verifying, but an error when walking, since there its pages could
// not be listed.
LeafValueHook names_trees(const TreeDescriptor& widths) {
  return {[widths](TransactionalMemory& mem, ByteSpan, ByteSpan value) {
            const auto root = named_root(value);
            if (!root) return std::expected<bool, StorageError>(false);
            return RawTree{root, widths, mem}.verify_checksum();
          },
          [widths](TransactionalMemory& mem, ByteSpan, ByteSpan value, const PageVisitor& visit) {
            const auto root = named_root(value);
            if (!root)
              return std::expected<void, StorageError>(
                  std::unexpected(StorageError::corrupted("not a root record")));
            return for_each_table_page({root, widths.key_width, widths.value_width}, mem, visit);
          }};
}

// Three inner trees of 20, 60 and 100 pairs, with their roots stored as values of the data tree. A
// pair has 5 bytes of key and 30 of value, so even the smallest tree holds 700 bytes and cannot
// fit in one 512-byte page.
struct NamedTrees {
  HandleDb db{512};
  std::vector<TreeRoot> named;
  NamedTrees() {
    db.begin();
    for (int t = 0; t < 3; ++t) {
      BtreeMut inner(std::nullopt, db.lease, db.mem, db.freed, db.allocated, db.type);
      for (int i = 0; i < 20 + 40 * t; ++i)
        must(inner.insert(as_bytes(fmt::format("{}-{:03}", t, i)), as_bytes(std::string(30, 'x'))));
      // Checksums are settled before the root is serialised, because the stored record must match
      // the inner tree's final content.
      named.push_back(*must(inner.recompute_dirty_checksums()));
      const auto record = named.back().to_bytes();
      must(db.tree->insert(as_bytes(fmt::format("table{}", t)), record));
    }
    db.commit();
  }
  // Only the data tree gets a hook; the empty braces leave the system and freed walks without one.
  TreeReachablePages walker() {
    return TreeReachablePages({db.type.desc, names_trees(db.type.desc)}, {db.type.desc, {}},
                              {db.type.desc, {}});
  }
  // Collects into a vector rather than a set, so that a page visited twice shows up in the size.
  std::vector<PageNumber> walked() {
    std::vector<PageNumber> out;
    auto w = walker();
    must(w.for_each_page(*db.mem, [&](PageNumber p) -> std::expected<void, StorageError> {
      out.push_back(p);
      return {};
    }));
    return out;
  }
};

TEST(TreeReachablePages, TheWalkReachesTheNamedTreesOnce) {
  NamedTrees t;
  auto walker = t.walker();
  EXPECT_TRUE(must(walker.verify(*t.db.mem)));
  const auto pages = t.walked();
  std::set<PageNumber> expected;
  // Builds the expected set without the walker under test: the data tree's pages, then those of
  // each named tree.
  must(for_each_table_page({t.db.mem->get_data_root(), std::nullopt, std::nullopt}, *t.db.mem,
                           [&](PageNumber p) -> std::expected<void, StorageError> {
                             expected.insert(p);
                             return {};
                           }));
  for (const auto& root : t.named)
    must(for_each_table_page({root, std::nullopt, std::nullopt}, *t.db.mem,
                             [&](PageNumber p) -> std::expected<void, StorageError> {
                               EXPECT_TRUE(expected.insert(p).second) << "shared page";
                               return {};
                             }));
  // The size comparison catches repeated visits; the set comparison below catches missing or extra
  // pages.
  EXPECT_EQ(pages.size(), expected.size()) << "a page visited twice";
  EXPECT_EQ(std::set<PageNumber>(pages.begin(), pages.end()), expected);
}

TEST(TreeReachablePages, ADamagedNamedTreeFailsVerification) {
  NamedTrees t;
  const auto at = t.db.offset_in_file(t.named[2].root_page);
  // Flips one bit in the root page of the largest inner tree. The data tree's pages stay as they
  // were, so only the hook can find the damage.
  t.db.edit_file([&](auto& f) { f[at + 20] ^= 4; });
  auto walker = t.walker();
  EXPECT_TRUE(must(RawTree{t.db.mem->get_data_root(), t.db.type.desc, *t.db.mem}.verify_checksum()))
      << "the data tree itself is intact";
  EXPECT_FALSE(must(walker.verify(*t.db.mem)));
}

TEST(TreeReachablePages, ARepairKeepsEveryReachablePageAndFreesTheRest) {
  NamedTrees t;
  // Recorded before the crash, as the reference for what the repair has to keep.
  const auto live = t.walked();
  // Must be set before `crash`, which reopens the file and runs the repair with this walker.
  t.db.make_walker = [&] { return t.walker(); };
  t.db.crash(file_backend::LossMode::KeepAll); // opens with the repair through the walker
  auto& mem = t.db.mem;
  // Nothing the walk reaches is handed out again.
  auto off = PageTracker::off();
  const std::set<PageNumber> reachable(live.begin(), live.end());
  // Each of the 200 new pages must lie outside the recorded set; a live page the repair left
  // unmarked could turn up here.
  for (int i = 0; i < 200; ++i) {
    auto page = must(mem->allocate(512, off));
    EXPECT_FALSE(reachable.contains(page.get_page_number())) << page.get_page_number().text();
  }
  // Gives up the 200 uncommitted allocations.
  mem->rollback_uncommitted_writes();
}

} // namespace
} // namespace vora::tree_store::page_store
