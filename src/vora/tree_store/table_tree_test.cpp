/*
 * Exercises the write side of the table tree through real transactions on a simulated disk with
 * 512-byte pages, small enough that a few hundred entries spread over several pages. The tests
 * stage a root, delete a table and verify checksums, and look at both the open transaction and the
 * database after it ends.
 */
#include "vora/tree_store/table_tree.hpp"

#include <gtest/gtest.h>

#include "testing/vora/transactions_test_support.hpp"

namespace vora::testing {
namespace {

using tree_store::TableKind;
using tree_store::page_store::FILE_FORMAT_VERSION2;

// Zero-padded numbers keep the keys in numeric order as text: k00002 sorts before k00010.
std::map<std::string, std::string> numbered(int n) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) out.emplace(fmt::format("k{:05}", i), std::string(30, 'x'));
  return out;
}

TEST(TableTree, StagedRootsReplaceTheStoredOnes) {
  TxDb db(Medium::CrashSimulated, 512, FILE_FORMAT_VERSION2);
  db.put_all(numbered(100));
  auto tx = db.begin();
  auto& tree = *tx.state().table_tree;
  const auto stored = must(tree.get_table_untyped("artifacts", TableKind::Normal));
  ASSERT_TRUE(stored && stored->root);
  EXPECT_EQ(stored->table_length, 100u);
  // Nothing is written yet; the lookup below must already see the empty root because staged roots
  // are laid over the stored ones.
  tree.stage_update_table_root("artifacts", std::nullopt, 0);
  const auto staged = must(tree.get_table_untyped("artifacts", TableKind::Normal));
  EXPECT_FALSE(staged->root);
  EXPECT_EQ(staged->table_length, 0u);
  // The staged root is what the flush writes.
  must(tree.flush_pending_root_updates());
  EXPECT_FALSE(tree.has_pending_updates());
  EXPECT_FALSE(must(tree.get_table_untyped("artifacts", TableKind::Normal))->root);
  // The flush wrote into this transaction only, so the abort must bring back all 100 entries.
  must(tx.abort());
  EXPECT_EQ(db.read_all(), numbered(100));
}

TEST(TableTree, DeletingATableListsAllItsPages) {
  TxDb db(Medium::CrashSimulated, 512, FILE_FORMAT_VERSION2);
  db.put_all(numbered(300));
  auto tx = db.begin();
  auto& tree = *tx.state().table_tree;
  EXPECT_FALSE(must(tree.delete_table("missing", TableKind::Normal)));
  EXPECT_TRUE(tx.state().freed_pages->pages.empty());
  const auto d = must(tree.get_table_untyped("artifacts", TableKind::Normal));
  std::vector<PageNumber> pages;
  // The pages are collected before the deletion, while the definition still leads to them, to
  // compare with the freed list afterwards.
  must(tree_store::collect_table_pages(tree_store::table_parts(*d), *db.mem, pages));
  ASSERT_GT(pages.size(), 3u);
  EXPECT_TRUE(must(tree.delete_table("artifacts", TableKind::Normal)));
  EXPECT_FALSE(must(tree.get_table_untyped("artifacts", TableKind::Normal)));
  // Every page of the table, then whatever the table tree's own change replaced.
  const auto& freed = tx.state().freed_pages->pages;
  ASSERT_GE(freed.size(), pages.size());
  EXPECT_TRUE(std::equal(pages.begin(), pages.end(), freed.begin()));
  // The table is already gone, so the lookup finds nothing and no kind check runs: the result is
  // false, not a kind error.
  auto wrong = tree.delete_table("artifacts", TableKind::Multimap);
  EXPECT_TRUE(wrong && !*wrong);
  must(tx.commit());
  EXPECT_TRUE(db.read_all().empty());
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

TEST(TableTree, ChecksumsCoverTheTablesTheTreeNames) {
  TxDb db(Medium::CrashSimulated, 512, FILE_FORMAT_VERSION2);
  db.put_all(numbered(200));
  // A second table makes the verification pass over more than one table before the damage.
  db.put_all({{"b", "2"}}, "second");
  {
    auto tx = db.begin();
    EXPECT_TRUE(must(tx.state().table_tree->verify_checksums()));
    must(tx.abort());
  }
  // One byte of a value of "artifacts" changes on the disk.
  db.close();
  auto image = db.disk->durable_image();
  const std::string value(30, 'x');
  const auto at = std::search(image.begin(), image.end(), value.begin(), value.end());
  ASSERT_NE(at, image.end());
  *at = 'y';
  db.disk = std::make_shared<CrashDisk>(std::move(image));
  db.open();
  auto tx = db.begin();
  EXPECT_FALSE(must(tx.state().table_tree->verify_checksums()));
  must(tx.abort());
}

} // namespace
} // namespace vora::testing
