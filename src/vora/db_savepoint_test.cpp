/*
 * Exercises savepoints stored in the file's system tables: reading, refusing, keeping and deleting
 * them. The helpers write records and the id counter straight into those tables within a write
 * transaction, and closing and reopening the database then makes the opening load them into the
 * tracker. From there a savepoint must hold the pages of its saved root through later commits,
 * until a deletion is committed. A record that cannot be parsed must make the opening fail.
 */
#include <set>

#include "testing/vora/db_test_support.hpp"
#include "vora/page_bookkeeping.hpp"

namespace vora::testing {
namespace {

using kestrum_testing::TempDir;
using tree_store::PERSISTENT_SAVEPOINTS;
using tree_store::page_store::savepoint_id_bytes;
using tree_store::page_store::SerializedSavepoint;
using Entries = std::map<std::string, std::string>;

// Stores a savepoint record as the engine would, through the system table.
void store_savepoint(WriteTransaction& tx, SavepointId id, std::span<const std::uint8_t> record) {
  // The lock spans opening, changing and closing the system table and is released on return,
  // before the caller commits.
  auto& s = tx.state();
  std::lock_guard lock(s.system_lock);
  auto tree = must(open_system_table(s, PERSISTENT_SAVEPOINTS));
  must(tree->insert(savepoint_id_bytes(id), record));
  close_system_table(s, PERSISTENT_SAVEPOINTS.name, *tree);
}
// The counter is a single value under an empty key, encoded like a savepoint id, so a later call
// replaces it.
void store_counter(WriteTransaction& tx, SavepointId next) {
  auto& s = tx.state();
  std::lock_guard lock(s.system_lock);
  auto tree = must(open_system_table(s, tree_store::NEXT_SAVEPOINT_ID));
  must(tree->insert({}, savepoint_id_bytes(next)));
  close_system_table(s, tree_store::NEXT_SAVEPOINT_ID.name, *tree);
}

TEST(Savepoints, ANewFileHasNoCounterAndNoSavepoints) {
  TempDir dir("vora-savepoints");
  auto db = must(Database::create(dir.path() / "index.vora"));
  {
    auto tx = must(db.begin_write());
    EXPECT_EQ(must(tx.read_next_savepoint_id()), std::nullopt);
    EXPECT_TRUE(must(tx.list_persistent_savepoints()).empty());
    const auto missing = tx.get_persistent_savepoint(1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(Error(missing.error()).message(), "Savepoint is invalid or cannot be created.");
    // Deleting an unknown id is answered with false, not an error, and must leave no trace in the
    // set of deletions that belongs to the transaction.
    EXPECT_FALSE(must(tx.delete_persistent_savepoint(1)));
    EXPECT_TRUE(tx.state().deleted_persistent_savepoints.empty());
    must(tx.abort());
  }
  auto tx = must(db.begin_write());
  EXPECT_FALSE(must(tx.state().system_tree->get_table_untyped(PERSISTENT_SAVEPOINTS.name,
                                                              tree_store::TableKind::Normal)))
      << "the tables existed in the aborted transaction only";
}

TEST(Savepoints, DeletingNeedsFullDurability) {
  TempDir dir("vora-savepoints");
  auto db = must(Database::create(dir.path() / "index.vora"));
  // Savepoint 1 does not exist here either, yet with the default durability the same call returns
  // false. The error therefore comes from the durability and is raised before any lookup result
  // counts.
  for (const auto d : {Durability::NoSync, Durability::Barrier}) {
    auto tx = must(db.begin_write());
    tx.set_durability(d);
    const auto refused = tx.delete_persistent_savepoint(1);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<SavepointInvalid>(refused.error().value));
  }
}

Entries old_entries() {
  Entries e;
  for (int i = 0; i < 100; ++i) e.emplace(fmt::format("k{:03}", i), std::string(150, 'o'));
  return e;
}
// Every round commits the same 100 keys with the round number padded to 150 digits. The first
// round already replaces all that old_entries wrote, so afterwards nothing but a savepoint needs
// the old pages.
void overwrite(const Database& db, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    Entries e;
    for (int i = 0; i < 100; ++i) e.emplace(fmt::format("k{:03}", i), fmt::format("{:0150}", r));
    put_all(db, e);
  }
}

TEST(Savepoints, AStoredSavepointKeepsItsPagesUntilACommittedDeletion) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3}) {
    TempDir dir("vora-savepoints");
    const auto path = dir.path() / "index.vora";
    const auto settings = Builder{}.set_create_format(format);
    constexpr SavepointId id = 5;
    {
      auto db = must(settings.create(path));
      put_all(db, old_entries());
      auto tx = must(db.begin_write());
      SerializedSavepoint record;
      record.version = static_cast<std::uint8_t>(format);
      record.id = id;
      // The record describes the state committed by put_all; the open transaction adds only system
      // table entries on top of it.
      record.transaction_id = must(db.memory()->get_last_committed_transaction_id());
      record.user_root = db.memory()->get_data_root();
      store_savepoint(tx, id, record.to_bytes());
      store_counter(tx, id + 1);
      must(tx.commit());
    }
    // On an existing database, create opens it with its contents. With id 5 the stored counter is
    // 6, and both must reach the tracker from the tables.
    auto db = must(settings.create(path));
    ASSERT_EQ(db.tracker()->next_savepoint_id(), id + 1);
    ASSERT_TRUE(db.tracker()->oldest_savepoint());
    EXPECT_EQ(db.tracker()->oldest_savepoint()->first, id);
    auto& mem = *db.memory();
    // The transaction ends with the lambda, which frees the writer slot for the commits of
    // overwrite; only the root is carried out.
    const auto user_root = [&] {
      auto tx = must(db.begin_write());
      auto sp = must(tx.get_persistent_savepoint(id));
      EXPECT_EQ(sp.id(), id);
      EXPECT_FALSE(sp.ephemeral());
      return sp.user_root();
    }();
    const auto saved = SavedState::of(user_root, db.memory());
    const auto saved_pages = saved.pages(mem);
    overwrite(db, 40);
    EXPECT_EQ(saved.entries(db.memory()), old_entries()) << "format " << int(format);
    EXPECT_EQ(free_pages(mem, saved_pages), 0u) << "format " << int(format);
    {
      auto tx = must(db.begin_write());
      EXPECT_TRUE(must(tx.delete_persistent_savepoint(id)));
      // A deletion can still be aborted, so the tracker must hold the savepoint until the commit
      // succeeds.
      EXPECT_TRUE(db.tracker()->oldest_savepoint()) << "released only by the commit";
      must(tx.commit());
    }
    EXPECT_FALSE(db.tracker()->oldest_savepoint());
    // These rounds let later commits release the pages. The check asks for more than zero, not for
    // all, because the same rounds may already have taken some of them again.
    overwrite(db, 20);
    EXPECT_GT(free_pages(mem, saved_pages), 0u)
        << "format " << int(format) << ": the saved pages are released once the savepoint is gone";
  }
}

TEST(Savepoints, AMalformedStoredRecordFailsTheOpeningAsCorrupted) {
  // The result is zero except for the version at byte 0 and the presence at byte 17, each written
  // only if the length reaches it.
  auto record = [](std::uint8_t version, std::size_t length, std::uint8_t presence) {
    std::vector<std::uint8_t> b(length, 0);
    if (!b.empty()) b[0] = version;
    if (b.size() > 17) b[17] = presence;
    return b;
  };
  // Lengths 49 and 51 lie on either side of the 50 bytes used for the other version 3 case, so
  // neither a short nor an overlong record may pass.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"version 4", record(4, 50, 0)},
      {"presence byte 2", record(3, 50, 2)},
      {"one byte short", record(3, 49, 0)},
      {"one byte long", record(3, 51, 0)},
      {"version 2 without its region states", record(2, 100, 0)},
  };
  for (const auto& c : cases) {
    TempDir dir("vora-savepoints");
    const auto path = dir.path() / "index.vora";
    {
      // Insertion and commit take the malformed bytes as they are; the parsing happens in the
      // opening after this scope.
      auto db = must(Database::create(path));
      auto tx = must(db.begin_write());
      store_savepoint(tx, 1, c.bytes);
      must(tx.commit());
    }
    const auto db = Database::create(path);
    ASSERT_FALSE(db) << c.what;
    // The error is nested, a StorageError inside the database's error and Corrupted inside that,
    // so it is checked in two steps.
    ASSERT_TRUE(db.error().is<StorageError>()) << c.what;
    EXPECT_TRUE(std::get<StorageError>(db.error().value).is<Corrupted>())
        << c.what << ": " << Error(db.error()).message();
  }
}

} // namespace
} // namespace vora::testing
