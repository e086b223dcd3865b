// What a write transaction does when something fails: damaged stored bytes, a failed commit
// step, a failed tree mutation, a commit with a table still open, and emptying a large table.
#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "testing/vora/transactions_test_support.hpp"

namespace vora::testing {
namespace {

using tree_store::page_store::FILE_FORMAT_VERSION2;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::file_backend::LossMode;

std::map<std::string, std::string> numbered(int n, char fill = 'v') {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) out.emplace(fmt::format("k{:06}", i), std::string(20, fill));
  return out;
}

// Base pages that were free before and are taken now.
std::size_t newly_taken(TransactionalMemory& mem,
                        const std::set<std::pair<std::uint32_t, std::uint32_t>>& free_before) {
  std::size_t n = 0;
  for (const auto& [r, i] : free_before)
    if (!mem.base_page_free(r, i)) ++n;
  return n;
}
std::set<std::pair<std::uint32_t, std::uint32_t>> free_pages(TransactionalMemory& mem) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto layout = mem.header().layout();
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r)
    for (std::uint32_t i = 0; i < layout.region_geometry(r).num_pages; ++i)
      if (mem.base_page_free(r, i)) out.emplace(r, i);
  return out;
}

TEST(TransactionFailures, AFailedReleaseOfFreedListsMarksTheFileForRecovery) {
  TxDb db(Medium::CrashSimulated, 512, FILE_FORMAT_VERSION2);
  db.put_all(numbered(300, 'a'));
  db.put_all(numbered(300, 'b')); // its replaced pages are listed in the freed tree
  auto tx = db.begin();
  const auto listed = must(db.mem->get_last_committed_transaction_id());
  {
    // A damaged list after the first one: its count runs past its value.
    const auto key = TransactionIdWithPagination{listed, 1000}.to_bytes();
    const std::uint8_t damaged[] = {5, 0, 1, 2, 3};
    must(tx.state().freed_tree->insert(key, damaged));
  }
  auto failed = tx.commit();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().storage.is<Corrupted>()) << Error(failed.error()).message();
  // The pages of the first list are free again, but the committed freed tree still lists them:
  // no later commit may release them a second time.
  auto next = db.try_begin();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is<PreviousIo>());
  db.disk->power_loss(LossMode::KeepAll);
  db.mem.reset();
  db.open();
  EXPECT_TRUE(db.repaired);
  EXPECT_EQ(db.read_all(), numbered(300, 'b'));
}

TEST(TransactionFailures, ACommitFailingBeforeItReleasesPagesRollsBack) {
  TxDb db(Medium::CrashSimulated, 4096, FILE_FORMAT_VERSION3);
  db.put_all(numbered(20));
  auto tx = db.begin();
  {
    // A system table stored with other types than the engine's own.
    auto& s = tx.state();
    std::lock_guard lock(s.system_lock);
    ASSERT_TRUE(must(s.system_tree->delete_table(tree_store::DATA_PAGES_UNREACHABLE.name,
                                                 tree_store::TableKind::Normal)));
    must(
        s.system_tree->get_or_create_table<StrKey, Bytes>(tree_store::DATA_PAGES_UNREACHABLE.name));
    auto t = must(tx.open_table(kTextTable));
    for (const auto& [k, v] : numbered(500, 'w')) must(t.insert(k, bytes_of(v)));
  }
  auto failed = tx.commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(Error(failed.error()).message(),
            "DB corrupted: Internal error. System table is corrupted: data_pages_unreachable is "
            "of type Table<&str, &[u8]>");
  // Nothing was released yet: the pages the transaction took are free again, and the next
  // commit goes on from the last one without keeping them.
  db.put_all({{"z", "1"}});
  auto expected = numbered(20);
  expected["z"] = "1";
  EXPECT_EQ(db.read_all(), expected);
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

TEST(TransactionFailures, AFailedMutationLeavesOnlyTheRollback) {
  TxDb db(Medium::CrashSimulated, 512, FILE_FORMAT_VERSION2);
  db.put_all(numbered(50));
  auto tx = db.begin();
  std::optional<StorageError> first;
  {
    auto t = must(tx.open_table(kTextTable));
    db.disk->fail_after(0); // the next growth of the file fails
    for (int i = 0; !first && i < 100000; ++i)
      if (auto r = t.insert(fmt::format("new{:06}", i), bytes_of(std::string(200, 'x'))); !r)
        first = r.error();
    ASSERT_TRUE(first);
    // The table refuses further changes with the first error.
    auto again = t.insert("more", bytes_of("x"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), first->message());
  }
  auto committed = tx.commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(Error(committed.error()).message(), first->message());
  db.disk->power_loss(LossMode::KeepAll);
  db.mem.reset();
  db.open();
  EXPECT_EQ(db.read_all(), numbered(50));
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

TEST(TransactionFailures, ClearEmptiesAHugeTableWithoutRebuildingIt) {
  TxDb db(Medium::CrashSimulated, 4096, FILE_FORMAT_VERSION3);
  db.put_all(numbered(100000));
  const auto before = free_pages(*db.mem);
  auto tx = db.begin();
  {
    auto t = must(tx.open_table(kTextTable));
    must(t.clear());
    EXPECT_EQ(t.len(), 0u);
    EXPECT_EQ(newly_taken(*db.mem, before), 0u); // the walk itself allocates nothing
  }
  must(tx.commit());
  // The end state of a retain that keeps nothing: no root, length 0.
  auto check = db.begin();
  const auto d = must(
      check.state().table_tree->get_table_untyped(kTextTable.name, tree_store::TableKind::Normal));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->root);
  EXPECT_EQ(d->table_length, 0u);
  must(check.abort());
  // Only the commit's bookkeeping took pages: the lists of the freed pages.
  EXPECT_LE(newly_taken(*db.mem, before), 16u);
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

TEST(TransactionFailures, ACommitWithAnOpenTableWritesNothing) {
  TxDb db(Medium::CrashSimulated, 4096, FILE_FORMAT_VERSION2);
  db.put_all({{"a", "1"}});
  const auto image = db.disk->volatile_image();
  {
    auto tx = db.begin();
    auto t = must(tx.open_table(kTextTable));
    must(t.insert("b", bytes_of("2")));
    EXPECT_THROW((void)tx.commit(), platform::Panic);
  }
  EXPECT_EQ(db.disk->volatile_image(), image);
  EXPECT_EQ(db.read_all(), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(TransactionFailures, DamagedStoredBytesAreCorrupted) {
  // A definition whose kind byte was damaged in the file.
  {
    TxDb db(Medium::CrashSimulated, 4096, FILE_FORMAT_VERSION2);
    db.put_all({{"a", "1"}});
    db.close();
    auto image = db.disk->durable_image();
    const std::string types = std::string("\x01&str\x01&[u8]", 11);
    const auto at = std::search(image.begin(), image.end(), types.begin(), types.end());
    ASSERT_NE(at, image.end());
    *(at - 64) = 7;
    db.disk = std::make_shared<CrashDisk>(std::move(image));
    db.open();
    auto tx = db.begin();
    auto opened = tx.open_table(kTextTable);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "DB corrupted: stored table definition has kind 7");
  }
  // A page-list table that a format-2 file never fills.
  {
    TxDb db(Medium::CrashSimulated, 4096, FILE_FORMAT_VERSION2);
    auto tx = db.begin();
    {
      auto& s = tx.state();
      std::lock_guard lock(s.system_lock);
      auto t = must(open_system_table(s, tree_store::DATA_PAGES_UNREACHABLE));
      const auto key = TransactionIdWithPagination{tx.id(), 0}.to_bytes();
      const std::uint8_t empty_list[] = {0, 0};
      must(t->insert(key, empty_list));
      close_system_table(s, tree_store::DATA_PAGES_UNREACHABLE.name, *t);
    }
    must(tx.commit());
    auto check = db.begin();
    auto r = check.check_page_lists();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "DB corrupted: page list table data_pages_unreachable is not empty in a format-2 "
              "file");
  }
}

} // namespace
} // namespace vora::testing
