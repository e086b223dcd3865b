// Randomized runs of write transactions against a model of every table: inserts, overwrites,
// removes, retains and clears over several tables; commits (non-durable ones in format 3),
// aborts and drops; readers registered and released; clean closes and reopens, and crashes
// after a durable commit. After every
// commit the tables match the model and every page of the file is accounted for exactly once.
#include <random>

#include <gtest/gtest.h>

#include "testing/vora/transactions_test_support.hpp"

namespace vora::testing {
namespace {

using tree_store::page_store::FILE_FORMAT_VERSION2;
using tree_store::page_store::FILE_FORMAT_VERSION3;

using Model = std::map<std::string, std::map<std::string, std::string>>;

// The seed feeds the run's only random generator, so the same page size, format and seed replay
// the same operations.
struct Case {
  std::uint32_t page_size;
  std::uint8_t format;
  std::uint32_t seed;
};

class TransactionModel : public ::testing::TestWithParam<Case> {};

constexpr std::string_view kTables[] = {"alpha", "beta", "gamma"};

// Only Durable lets the caller restart the file afterwards; Aborted and Dropped both make it
// discard the working model.
enum class Outcome { Durable, NonDurable, Aborted, Dropped };

// Applies each operation to the table and to `working` side by side, comparing the returned old
// values as it goes. `working` is changed even when the transaction ends in an abort or a drop, so
// the caller must pass a copy.
Outcome run_transaction(TxDb& db, std::mt19937& rng, Model& working) {
  auto tx = db.begin();
  // Yields 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int tables = 1 + pick(3);
  for (int t = 0; t < tables; ++t) {
    // The same name may come up twice in one transaction. Each handle closes at the end of its
    // pass, which lets the table be opened again and leaves none open at the commit.
    const auto name = kTables[pick(3)];
    auto table = must(tx.open_table(TableDefinition<StrKey, Bytes>{name}));
    auto& model = working[std::string(name)];
    const int ops = 1 + pick(60);
    for (int i = 0; i < ops; ++i) {
      const int op = pick(100);
      const auto key = fmt::format("key{:04}", pick(400));
      if (op < 60) {
        const auto value = std::string(static_cast<std::size_t>(1 + pick(300)), 'a' + pick(26));
        auto old = must(table.insert(key, bytes_of(value)));
        // Looked up before the model takes the new value, since the old one is compared below.
        const auto was = model.find(key);
        EXPECT_EQ(old.has_value(), was != model.end());
        if (old) {
          EXPECT_EQ(text_of(old->value()), was->second);
        }
        model[key] = value;
      } else if (op < 92) {
        auto old = must(table.remove(key));
        EXPECT_EQ(old.has_value(), model.contains(key));
        model.erase(key);
      } else if (op < 96) {
        // Index 6 is the last digit of a key such as "key0123". With cut '4' the keys ending in 0
        // to 3 stay; with cut '0' none do, so the retain empties the table.
        const char cut = static_cast<char>('0' + pick(10));
        must(table.retain([&](ByteSpan k, ByteSpan) { return k[6] < cut; }));
        // The condition is the reverse of the one above: retain names what stays, erase_if what
        // goes.
        std::erase_if(model, [&](const auto& e) { return e.first[6] >= cut; });
      } else if (op < 98) {
        must(table.clear());
        model.clear();
      } else {
        auto got = must(table.get(key));
        EXPECT_EQ(got.has_value(), model.contains(key));
      }
      EXPECT_EQ(table.len(), model.size());
    }
  }
  // 0 to 6 commits, 7 and 8 abort, and 9 leaves the transaction to its destructor.
  const int end = pick(10);
  if (end < 7) {
    // The format is tested first, so a format-2 run draws no number here and all its commits are
    // durable.
    const bool no_sync = db.mem->file_format() == FILE_FORMAT_VERSION3 && pick(3) == 0;
    if (no_sync) tx.set_durability(Durability::NoSync);
    must(tx.commit());
    return no_sync ? Outcome::NonDurable : Outcome::Durable;
  }
  if (end < 9) {
    must(tx.abort());
    return Outcome::Aborted;
  }
  return Outcome::Dropped;
}

TEST_P(TransactionModel, TablesMatchTheModelAndEveryPageIsAccountedFor) {
  const auto c = GetParam();
  TxDb db(Medium::CrashSimulated, c.page_size, c.format);
  std::mt19937 rng(c.seed);
  Model committed;
  std::vector<TransactionLease> readers;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    if (rng() % 4 == 0)
      readers.push_back(must(TransactionLease::register_read(db.tracker, *db.mem)));
    if (!readers.empty() && rng() % 3 == 0) readers.erase(readers.begin() + rng() % readers.size());

    // After an abort or a drop this copy is thrown away, and the next round checks the tables
    // against the unchanged `committed`.
    Model working = committed;
    const auto outcome = run_transaction(db, rng, working);
    // A failed EXPECT in the helper doesn't stop it, so the run ends here, before a wrong state
    // spreads to later rounds.
    if (HasFailure()) return;
    if (outcome == Outcome::Aborted || outcome == Outcome::Dropped) continue;
    committed = working;
    for (const auto name : kTables) {
      auto expected = committed[std::string(name)];
      ASSERT_EQ(db.read_all(name), expected) << name;
    }
    for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
    if (HasFailure()) return;
    const auto restart = rng() % 8;
    // A non-durable commit may be lost in a crash, which would leave `committed` ahead of the
    // file. Of the eight values drawn, 0 closes cleanly and 1 crashes.
    if (outcome == Outcome::Durable && restart < 2) {
      // The leases belong to the tracker and memory in use before the restart, so they are
      // released first.
      readers.clear();
      if (restart == 0) {
        db.reopen();
        EXPECT_FALSE(db.repaired);
      } else {
        // What the last durable commit synced survives; the repair walks every table and list.
        db.crash(tree_store::page_store::file_backend::LossMode::DropAll);
        EXPECT_TRUE(db.repaired);
      }
      for (const auto name : kTables) ASSERT_EQ(db.read_all(name), committed[std::string(name)]);
      for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
    }
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // Four pairs of page size and format with three seeds each give twelve cases.
  for (const auto& [page, format] :
       {std::pair{512u, FILE_FORMAT_VERSION2}, std::pair{4096u, FILE_FORMAT_VERSION2},
        std::pair{512u, FILE_FORMAT_VERSION3}, std::pair{4096u, FILE_FORMAT_VERSION3}})
    for (std::uint32_t seed : {1u, 2u, 3u}) out.push_back({page, format, seed});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, TransactionModel, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           return fmt::format("page{}_format{}_seed{}", info.param.page_size,
                                              info.param.format, info.param.seed);
                         });

} // namespace
} // namespace vora::testing
