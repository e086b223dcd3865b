// Write transactions with other threads at work: readers on threads of their own that read a
// snapshot, wait for three more commits (durable and not) and read it again, while the writer
// frees and reuses pages; and threads sharing one transaction, each changing a committed table,
// so that their frees meet in the transaction's shared lists.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "testing/vora/transactions_test_support.hpp"

namespace vora::testing {
namespace {

using tree_store::page_store::FILE_FORMAT_VERSION2;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::ReadHint;

// The table as commit `round` leaves it: every value names the round.
std::map<std::string, std::string> round_table(int round) {
  std::map<std::string, std::string> m;
  for (int i = 0; i < 200; ++i)
    if ((i + round) % 7 != 0) m.emplace(fmt::format("k{:04}", i), fmt::format("round{:04}", round));
  return m;
}

// Whether `table` is what some commit left.
bool is_a_round(const std::map<std::string, std::string>& table) {
  if (table.empty()) return false;
  const auto& value = table.begin()->second;
  if (value.size() != 9 || !value.starts_with("round")) return false;
  const int round = std::atoi(value.c_str() + 5);
  return table == round_table(round);
}

// A reader of the last commit's table, registered for as long as it lives.
struct Reader {
  std::shared_ptr<TransactionLease> lease;
  std::optional<tree_store::Btree> tree;

  explicit Reader(TxDb& db)
      : lease(std::make_shared<TransactionLease>(
            must(TransactionLease::register_read(db.tracker, *db.mem)))) {
    auto tables =
        tree_store::TableTree::open(db.mem->get_data_root(), ReadHint::Committed, lease, db.mem);
    if (!tables) return;
    auto d = tables->get_table<StrKey, Bytes>(kTextTable.name, tree_store::TableKind::Normal);
    if (!d || !*d) return;
    auto t = tree_store::Btree::open((*d)->root, ReadHint::Committed, lease, db.mem,
                                     tree_store::TreeType::of<StrKey, Bytes>());
    if (t) tree.emplace(std::move(*t));
  }
  // Absent when a read failed.
  std::optional<std::map<std::string, std::string>> read() const {
    if (!tree) return std::nullopt;
    auto it = tree->range(tree_store::KeyRange::all());
    if (!it) return std::nullopt;
    std::map<std::string, std::string> out;
    while (true) {
      auto e = it->next();
      if (!e) return std::nullopt;
      if (!*e) return out;
      out.emplace(text_of((*e)->key()), text_of((*e)->value()));
    }
  }
};

class Threads : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(Threads, ReadersSeeWholeCommitsWhileTheWriterFreesAndReusesPages) {
  TxDb db(Medium::CrashSimulated, 512, GetParam());
  db.put_all(round_table(0));
  std::atomic<bool> done{false};
  std::atomic<int> committed{0};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        // Read the snapshot, let the writer commit three more times, read it again.
        const Reader reader(db);
        const auto first = reader.read();
        const int seen = committed;
        while (!done && committed < seen + 3) std::this_thread::yield();
        const auto again = reader.read();
        if (!first || !again || *again != *first || !is_a_round(*first)) ++torn;
        ++reads;
      }
    });
  for (int round = 1; round < 60; ++round) {
    auto tx = db.begin();
    if (round % 4 == 1 || round % 4 == 2) tx.set_durability(Durability::NoSync);
    {
      auto t = must(tx.open_table(kTextTable));
      if (round % 10 == 5) must(t.clear());
      const auto want = round_table(round);
      for (int i = 0; i < 200; ++i) {
        const auto key = fmt::format("k{:04}", i);
        if (const auto w = want.find(key); w != want.end())
          must(t.insert(key, bytes_of(w->second)));
        else
          must(t.remove(key));
      }
    }
    must(tx.commit());
    ++committed;
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

TEST_P(Threads, ThreadsOfOneTransactionChangeCommittedTables) {
  TxDb db(Medium::CrashSimulated, 512, GetParam());
  std::map<std::string, std::string> full;
  for (int i = 0; i < 400; ++i) full.emplace(fmt::format("k{:04}", i), std::string(20, 'v'));
  for (int n = 0; n < 4; ++n) db.put_all(full, fmt::format("t{}", n));
  for (int round = 0; round < 3; ++round) {
    auto tx = db.begin();
    std::vector<std::thread> threads;
    // Two threads per table: the second finds it open, or does the same again after the first.
    for (int n = 0; n < 8; ++n)
      threads.emplace_back([&, n] {
        auto t = tx.open_table(TableDefinition<StrKey, Bytes>{fmt::format("t{}", n % 4)});
        if (!t) {
          EXPECT_TRUE(t.error().is<TableAlreadyOpened>()) << t.error().message();
          return;
        }
        for (int i = n % 4; i < 400; i += 4) must(t->remove(fmt::format("k{:04}", i)));
        for (int i = 0; i < 400; ++i)
          must(t->insert(fmt::format("k{:04}", i), bytes_of(std::string(30, 'a' + n))));
        if (n % 4 == 1) must(t->clear());
        if (n % 4 == 2) must(t->retain([](ByteSpan k, ByteSpan) { return k[3] < '5'; }));
      });
    for (auto& t : threads) t.join();
    must(tx.commit());
    EXPECT_EQ(db.read_all("t0").size(), 400u);
    EXPECT_EQ(db.read_all("t1").size(), 0u);
    EXPECT_EQ(db.read_all("t2").size(), 200u);
    for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
  }
  db.reopen();
  EXPECT_FALSE(db.repaired);
  EXPECT_EQ(db.read_all("t3").size(), 400u);
  for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
}

INSTANTIATE_TEST_SUITE_P(Formats, Threads,
                         ::testing::Values(FILE_FORMAT_VERSION2, FILE_FORMAT_VERSION3),
                         [](const auto& info) { return fmt::format("format{}", info.param); });

} // namespace
} // namespace vora::testing
