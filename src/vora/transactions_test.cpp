/*
 * Runs write transactions against TxDb and compares what later reads return with a map of the
 * expected entries. The RealFile tests run once for each combination of page size and format
 * listed near the end; the plain tests after them fix one shape each. Where a test here commits a
 * transaction, its table handles are released first, by an inner block or a thread's end, and the
 * last test keeps one past an abort on purpose. Each finding of page_account becomes a failure, so
 * an empty list passes.
 */
#include "vora/transactions.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "testing/vora/transactions_test_support.hpp"

namespace vora::testing {
namespace {

using tree_store::page_store::FILE_FORMAT_VERSION2;
using tree_store::page_store::FILE_FORMAT_VERSION3;

struct Shape {
  std::uint32_t page_size;
  std::uint8_t format;
};

class RealFile : public ::testing::TestWithParam<Shape> {
protected:
  TxDb db{Medium::RealFile, GetParam().page_size, GetParam().format};
};

// Keys are padded to five digits so that text order is number order. Lengths run from 50 to 249
// and the letters cycle: entry 230 is key00230 with 50 + 230 % 200 = 80 bytes of 'w'.
std::map<std::string, std::string> numbered(int n, std::string_view prefix = "key") {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i)
    out.emplace(fmt::format("{}{:05}", prefix, i), std::string(50 + i % 200, 'a' + i % 26));
  return out;
}

TEST_P(RealFile, CommittedTablesSurviveACleanCloseAndReopen) {
  // These values add up to 89,700 bytes, so the table spans many pages at both page sizes.
  const auto entries = numbered(600);
  db.put_all(entries);
  db.put_all({{"other", "x"}}, "second");
  db.reopen();
  EXPECT_FALSE(db.repaired);
  EXPECT_EQ(db.read_all(), entries);
  EXPECT_EQ(db.read_all("second"), (std::map<std::string, std::string>{{"other", "x"}}));
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

TEST_P(RealFile, ATableIsOpenOncePerTransaction) {
  auto tx = db.begin();
  std::optional<Table<StrKey, Bytes>> first(must(tx.open_table(kTextTable)));
  // Must stay on the line right after the open_table call above, whose line number it works out
  // for the check of the reported location.
  const auto line = __LINE__ - 1;
  auto second = tx.open_table(kTextTable);
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().is<TableAlreadyOpened>());
  const auto& where = std::get<TableAlreadyOpened>(second.error().value).location;
  EXPECT_EQ(where.line, line);
  EXPECT_NE(where.file.find("transactions_test.cpp"), std::string::npos);
  EXPECT_EQ(second.error().message(),
            fmt::format("Table 'artifacts' already opened at: {}", where.text()));
  // The first handle stays usable; after it is released the table opens again.
  must(first->insert("a", bytes_of("1")));
  first.reset();
  auto again = must(tx.open_table(kTextTable));
  EXPECT_EQ(again.len(), 1u);
}

TEST_P(RealFile, AnEmptyCommitWritesTheNextSlotWithTheNextId) {
  db.put_all({{"a", "1"}});
  const auto before = db.mem->header();
  // No table is opened in this transaction, yet the commit must still switch the primary slot and
  // store the new id there.
  auto tx = db.begin();
  const auto id = tx.id();
  must(tx.commit());
  const auto after = db.mem->header();
  EXPECT_NE(after.primary_slot, before.primary_slot);
  EXPECT_EQ(after.slots[after.primary_slot].transaction_id, id);
  EXPECT_GT(id, before.slots[before.primary_slot].transaction_id);
  // The daemon's setting: durable, with full syncs and no two-phase protocol.
  EXPECT_FALSE(db.mem->used_two_phase());
  EXPECT_EQ(db.read_all(), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST_P(RealFile, DroppingATransactionKeepsTheLastCommit) {
  db.put_all({{"a", "1"}});
  {
    auto tx = db.begin();
    auto t = must(tx.open_table(kTextTable));
    must(t.insert("b", bytes_of("2")));
    must(t.remove("a"));
  }
  EXPECT_EQ(db.read_all(), (std::map<std::string, std::string>{{"a", "1"}}));
  db.put_all({{"c", "3"}});
  EXPECT_EQ(db.read_all(), (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

TEST_P(RealFile, AbortedTransactionsLeaveTheFileAsItWas) {
  db.put_all(numbered(100));
  const auto length = db.file_length();
  // Each round writes 149,500 bytes of values against 9,950 committed ones, so pages that an abort
  // failed to give back would soon show in the file length.
  const auto entries = numbered(1000, "new");
  for (int round = 0; round < 100; ++round) {
    auto tx = db.begin();
    {
      auto t = must(tx.open_table(kTextTable));
      for (const auto& [k, v] : entries) must(t.insert(k, bytes_of(v)));
    }
    must(tx.abort());
  }
  EXPECT_EQ(db.file_length(), length);
  EXPECT_EQ(db.read_all(), numbered(100));
}

TEST_P(RealFile, AnUnchangedTableIsNotRewritten) {
  db.put_all(numbered(50));
  const auto data_root = db.mem->get_data_root();
  auto tx = db.begin();
  {
    auto t = must(tx.open_table(kTextTable));
    EXPECT_EQ(t.len(), 50u);
    EXPECT_TRUE(must(t.get("key00007")));
  }
  must(tx.commit());
  // Opening and reading alone must not stage a new root, so the whole data root compares equal.
  EXPECT_EQ(db.mem->get_data_root(), data_root);
}

TEST_P(RealFile, TablesOfOtherTypesAreRefused) {
  db.put_all({{"a", "1"}});
  auto tx = db.begin();
  auto wrong = tx.open_table(TableDefinition<StrKey, Unit>{"artifacts"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "artifacts is of type Table<&str, &[u8]>");
  // The refused open recorded nothing.
  EXPECT_TRUE(tx.open_table(kTextTable));
}

TEST_P(RealFile, OversizedInsertsAreRefusedWithoutSpoilingTheTransaction) {
  auto tx = db.begin();
  {
    auto t = must(tx.open_table(kTextTable));
    // A view longer than its bytes is never read: the size check comes first.
    const std::uint8_t byte = 0;
    // 0xC0000001 is 3,221,225,473, one byte over 3 GiB. The message below names the value's length
    // and not that of the pair, which would be one more, because the value is checked on its own
    // first.
    const ByteSpan huge(&byte, 0xC0000001);
    auto r = t.insert("k", huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
    must(t.insert("k", bytes_of("v")));
  }
  must(tx.commit());
  EXPECT_EQ(db.read_all(), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST_P(RealFile, RetainAndClearEmptyATable) {
  db.put_all(numbered(300));
  auto tx = db.begin();
  {
    auto t = must(tx.open_table(kTextTable));
    // Keeps key00000 to key00099, which is exactly numbered(100), since the values depend only on
    // the index.
    must(t.retain([](ByteSpan key, ByteSpan) { return text_of(key) < "key00100"; }));
    EXPECT_EQ(t.len(), 100u);
  }
  must(tx.commit());
  EXPECT_EQ(db.read_all(), numbered(100));
  auto clear = db.begin();
  {
    auto t = must(clear.open_table(kTextTable));
    must(t.clear());
    EXPECT_EQ(t.len(), 0u);
    EXPECT_FALSE(must(t.get("key00001")));
  }
  must(clear.commit());
  EXPECT_TRUE(db.read_all().empty());
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

TEST_P(RealFile, EveryDurabilityCommits) {
  std::map<std::string, std::string> expected;
  int n = 0;
  for (const auto durability :
       {Durability::Barrier, Durability::NoSync, Durability::NoSync, Durability::Full}) {
    auto tx = db.begin();
    tx.set_durability(durability);
    {
      auto t = must(tx.open_table(kTextTable));
      for (int i = 0; i < 40; ++i) {
        const auto key = fmt::format("k{:04}", n++);
        must(t.insert(key, bytes_of(key)));
        expected[key] = key;
      }
      // n is 40, 80, 120 and 160 here, so the keys removed are k0000, k0020, k0060 and k0100. From
      // the second round on, that key came from the previous commit, whatever its durability; max
      // covers the first round, where n - 60 is -20.
      const auto gone = fmt::format("k{:04}", std::max(0, n - 60));
      must(t.remove(gone));
      expected.erase(gone);
    }
    must(tx.commit());
    EXPECT_EQ(db.read_all(), expected);
    for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
  }
  // The reopened file must hold the NoSync rounds too, as the Full commit came after them.
  db.reopen();
  EXPECT_FALSE(db.repaired);
  EXPECT_EQ(db.read_all(), expected);
}

TEST_P(RealFile, TheOpeningCheckPassesOnANewFile) {
  auto tx = db.begin();
  must(tx.check_page_lists());
  must(tx.abort());
  db.put_all(numbered(10));
  auto after = db.begin();
  must(after.check_page_lists());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RealFile,
    ::testing::Values(Shape{512, FILE_FORMAT_VERSION2}, Shape{4096, FILE_FORMAT_VERSION2},
                      Shape{512, FILE_FORMAT_VERSION3}, Shape{4096, FILE_FORMAT_VERSION3}),
    [](const auto& info) {
      // format is a uint8_t, which fmt prints as a number and not as a character; gtest accepts
      // only letters, digits and underscores in these names.
      return fmt::format("page{}_format{}", info.param.page_size, info.param.format);
    });

TEST(WriteTransaction, ThreadsShareALiveTransaction) {
  TxDb db(Medium::CrashSimulated, 512, FILE_FORMAT_VERSION3);
  auto tx = db.begin();
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n)
    threads.emplace_back([&tx, n] {
      // Each thread has a table of its own and releases the handle as it ends, so none is open at
      // the commit.
      auto t = must(tx.open_table(TableDefinition<StrKey, Bytes>{fmt::format("t{}", n)}));
      for (int i = 0; i < 300; ++i) must(t.insert(fmt::format("k{:04}", i), bytes_of("v")));
    });
  for (auto& t : threads) t.join();
  must(tx.commit());
  for (int n = 0; n < 4; ++n) EXPECT_EQ(db.read_all(fmt::format("t{}", n)).size(), 300u);
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

TEST(WriteTransaction, TablesAreNotUsedAfterTheirTransactionEnded) {
  TxDb db(Medium::CrashSimulated, 4096, FILE_FORMAT_VERSION2);
  auto tx = db.begin();
  // The optional lets the test choose when the handle is released: after the abort and after the
  // refused insert.
  std::optional<Table<StrKey, Bytes>> t(must(tx.open_table(kTextTable)));
  must(tx.abort());
  EXPECT_THROW((void)t->insert("a", bytes_of("1")), platform::Panic);
  t.reset(); // releasing it after the end is allowed
  db.put_all({{"b", "2"}});
  EXPECT_EQ(db.read_all().size(), 1u);
}

} // namespace
} // namespace vora::testing
