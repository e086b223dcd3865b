/*
 * Exercises read transactions against a writer that keeps committing. The tests write through
 * put_all and remove_all and compare what a reader sees with maps built by numbered, whose tag
 * tells which round a value belongs to. A snapshot must stay readable while its reader is
 * registered with the tracker, and tables and ranges taken from a reader prolong that
 * registration. Once the last holder is gone, the pages must become reusable, which shows as a
 * file that no longer grows.
 */
#include "testing/vora/db_test_support.hpp"
#include "vora/tree_store/btree_checksums.hpp"

namespace vora::testing {
namespace {

using kestrum_testing::TempDir;
using Entries = std::map<std::string, std::string>;

// Zero padding makes the map's order the numeric one. numbered(300, "old") gives key-0000 to
// key-0299, each with a value of 3 + 150 = 153 bytes.
Entries numbered(int n, const std::string& tag) {
  Entries out;
  for (int i = 0; i < n; ++i) out.emplace(fmt::format("key-{:04}", i), tag + std::string(150, 'x'));
  return out;
}

// Every page of "artifacts" as the reader's snapshot has it passes checksum verification.
bool snapshot_verifies(const Database& db, const ReadTransaction& tx) {
  // The tree is walked from the root recorded in the snapshot but through the database's present
  // memory, so a page overwritten since then fails its checksum. A snapshot without the table
  // yields true.
  for (const auto& [name, d] : must(tx.list_tables()))
    if (name == kArtifacts.name &&
        !must(tree_store::RawTree{d.root, tree_store::TreeDescriptor::of<StrKey, Bytes>(),
                                  *db.memory()}
                  .verify_checksum()))
      return false;
  return true;
}

TEST(ReadTransaction, AReaderKeepsItsSnapshotAcrossCommits) {
  TempDir dir("vora-read");
  auto db = must(Database::create(dir.path() / "index.vora"));
  put_all(db, numbered(300, "old"));
  auto old_reader = must(db.begin_read());
  auto old_table = must(old_reader.open_table(kArtifacts));
  // Each round replaces all 300 values, so the old pages are superseded at once and only the
  // registered reader keeps them from reuse.
  for (int round = 0; round < 100; ++round) put_all(db, numbered(300, fmt::format("new{}", round)));
  EXPECT_EQ(entries_of(old_table), numbered(300, "old"));
  EXPECT_EQ(entries_of(must(old_reader.open_table(kArtifacts))), numbered(300, "old"));
  EXPECT_TRUE(snapshot_verifies(db, old_reader)) << "a page of the old snapshot was reused";
  EXPECT_EQ(text_of(must(old_table.get("key-0007"))->value()), "old" + std::string(150, 'x'));
  EXPECT_EQ(read_all(db), numbered(300, "new99"));
}

TEST(ReadTransaction, OnceTheReaderIsGoneTheFileStopsGrowing) {
  TempDir dir("vora-read");
  const auto path = dir.path() / "index.vora";
  auto db = must(Database::create(path));
  put_all(db, numbered(300, "a"));
  {
    // The pages of this snapshot stay taken during the 30 commits, so the file may grow here.
    auto reader = must(db.begin_read());
    for (int round = 0; round < 30; ++round) put_all(db, numbered(300, fmt::format("r{}", round)));
  }
  // The size is measured only after these commits, which give the pages freed by the reader's end
  // time to come back into use.
  for (int round = 0; round < 20; ++round) put_all(db, numbered(300, fmt::format("s{}", round)));
  const auto settled = std::filesystem::file_size(path);
  for (int round = 0; round < 100; ++round) put_all(db, numbered(300, fmt::format("t{}", round)));
  EXPECT_EQ(std::filesystem::file_size(path), settled);
}

TEST(ReadTransaction, TablesAndTheirContents) {
  TempDir dir("vora-read");
  auto db = must(Database::create(dir.path() / "index.vora"));
  {
    auto tx = must(db.begin_read());
    const auto missing = tx.open_table(kArtifacts);
    ASSERT_FALSE(missing);
    EXPECT_EQ(Error(missing.error()).message(), "Table 'artifacts' does not exist");
  }
  put_all(db, numbered(50, "v"));
  {
    auto tx = must(db.begin_read());
    auto first = must(tx.open_table(kArtifacts));
    auto second = must(tx.open_table(kArtifacts));
    EXPECT_EQ(first.len(), 50u);
    EXPECT_EQ(entries_of(first), entries_of(second));
    // The name and key type agree with the stored table; the value type alone differs.
    const auto mismatch = tx.open_table(TableDefinition<StrKey, StrKey>{"artifacts"});
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(mismatch.error().is<TableTypeMismatch>());
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : numbered(50, "")) keys.push_back(k);
  remove_all(db, keys);
  // Removing every entry leaves the table itself in place: it still opens, and a lookup finds
  // nothing instead of failing.
  auto tx = must(db.begin_read());
  auto emptied = must(tx.open_table(kArtifacts));
  EXPECT_EQ(emptied.len(), 0u);
  EXPECT_TRUE(entries_of(emptied).empty());
  EXPECT_FALSE(must(emptied.get("key-0001")));
}

TEST(ReadTransaction, ReadersWithoutACommitBetweenThemShareOneId) {
  TempDir dir("vora-read");
  auto db = must(Database::create(dir.path() / "index.vora"));
  put_all(db, numbered(3, "v"));
  auto first = std::make_optional(must(db.begin_read()));
  auto second = std::make_optional(must(db.begin_read()));
  ASSERT_EQ(first->id(), second->id());
  EXPECT_EQ(db.tracker()->oldest_read_transaction(), first->id());
  first.reset();
  // Both readers share one id, so registrations must be counted: dropping one of two must not
  // remove the id.
  EXPECT_EQ(db.tracker()->oldest_read_transaction(), second->id()) << "registered twice";
  auto table = must(second->open_table(kArtifacts));
  second.reset();
  EXPECT_TRUE(db.tracker()->oldest_read_transaction()) << "a table keeps its reader registered";
  auto range = must(table.range());
  { auto drop = std::move(table); }
  EXPECT_TRUE(db.tracker()->oldest_read_transaction()) << "so does a range";
  // By now the range alone holds the snapshot, and this commit replaces all three values it has
  // yet to read.
  put_all(db, numbered(3, "w"));
  std::size_t seen = 0;
  while (auto e = must(range.next())) {
    EXPECT_EQ(text_of(e->value()), "v" + std::string(150, 'x'));
    ++seen;
  }
  EXPECT_EQ(seen, 3u);
}

} // namespace
} // namespace vora::testing
