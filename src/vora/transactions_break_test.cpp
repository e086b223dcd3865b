// Faults found by attacking write transactions and their tables: each case failed before the
// fix it names in its comment.
#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "testing/vora/transactions_test_support.hpp"

namespace vora::testing {
namespace {

using tree_store::page_store::FILE_FORMAT_VERSION2;
using tree_store::page_store::FILE_FORMAT_VERSION3;

void expect_every_page_counted(TxDb& db) {
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

// A value removed from a leaf this transaction wrote used to come back as a guard that deleted
// the pair only when released: while it was held the table refused every change, and kept
// past its table, the commit found the leaf still held and
// failed half-way through its rollback with an internal failure. Whenever the caller releases
// it, the removal is done and the transaction commits.
TEST(TableBreaks, ARemovedValueKeptPastItsTableDoesNotHoldTheCommit) {
  for (const auto format : {FILE_FORMAT_VERSION2, FILE_FORMAT_VERSION3}) {
    SCOPED_TRACE(fmt::format("format {}", format));
    TxDb db(Medium::CrashSimulated, 4096, format);
    db.put_all({{"a", "1"}});
    std::map<std::string, std::string> expected{{"a", "1"}};
    std::optional<ValueGuard> kept;
    auto tx = db.begin();
    {
      auto t = must(tx.open_table(kTextTable));
      // A leaf well over half full, written by this transaction.
      for (int i = 0; i < 25; ++i) {
        const auto key = fmt::format("k{:02}", i);
        must(t.insert(key, bytes_of(std::string(100, static_cast<char>('a' + i)))));
        expected[key] = std::string(100, static_cast<char>('a' + i));
      }
      kept = must(t.remove("k05"));
      expected.erase("k05");
      ASSERT_TRUE(kept);
      EXPECT_EQ(t.len(), expected.size());
      // The table goes on changing while the value is held.
      must(t.insert("k99", bytes_of("z")));
      expected["k99"] = "z";
    }
    must(tx.commit());
    EXPECT_EQ(text_of(kept->value()), std::string(100, 'f'));
    kept.reset();
    EXPECT_EQ(db.read_all(), expected);
    expect_every_page_counted(db);
    db.reopen();
    EXPECT_FALSE(db.repaired);
    EXPECT_EQ(db.read_all(), expected);
    expect_every_page_counted(db);
  }
}

// A retain whose predicate threw had removed part of the entries, and the pages those removals
// replaced were neither freed nor listed: the transaction went on and its commit leaked them
// for good. Now it can only be rolled back, as after any failed change.
TEST(TableBreaks, ARetainStoppedByItsPredicateLeavesOnlyTheRollback) {
  for (const auto format : {FILE_FORMAT_VERSION2, FILE_FORMAT_VERSION3}) {
    SCOPED_TRACE(fmt::format("format {}", format));
    TxDb db(Medium::CrashSimulated, 512, format);
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 400; ++i) entries.emplace(fmt::format("k{:04}", i), std::string(20, 'v'));
    db.put_all(entries);
    auto tx = db.begin();
    {
      auto t = must(tx.open_table(kTextTable));
      int seen = 0;
      EXPECT_THROW((void)t.retain([&](ByteSpan, ByteSpan) -> bool {
        if (++seen == 300) throw std::runtime_error("the predicate gave up");
        return false;
      }),
                   std::runtime_error);
      auto refused = t.insert("x", bytes_of("1"));
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().is<PoisonedLock>()) << refused.error().message();
    }
    auto committed = tx.commit();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().storage.is<PoisonedLock>());
    EXPECT_EQ(db.read_all(), entries);
    expect_every_page_counted(db);
    db.reopen();
    EXPECT_EQ(db.read_all(), entries);
    expect_every_page_counted(db);
  }
}

} // namespace
} // namespace vora::testing
