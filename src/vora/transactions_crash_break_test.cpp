// Write transactions on a disk that dies at each of its writes, resizes and syncs in turn (two
// commits, non-durable or durable then durable, and the clean close's commit that saves the
// allocators), then loses power in each way it can: the file opened again holds the last state
// reported durable or one in flight, every page of it is counted exactly once, and it goes on
// taking changes and closing cleanly.
#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "testing/vora/transactions_test_support.hpp"

namespace vora::testing {
namespace {

using tree_store::page_store::FILE_FORMAT_VERSION2;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::file_backend::LossMode;

using Tables = std::map<std::string, std::map<std::string, std::string>>;
constexpr std::string_view kNames[] = {"alpha", "beta", "gamma"};

struct Case {
  std::uint32_t page_size;
  std::uint8_t format;
  Durability first;
};

std::string case_name(const Case& c) {
  const char* d[] = {"nosync", "barrier", "full"};
  return fmt::format("page{}_format{}_{}", c.page_size, c.format, d[static_cast<int>(c.first)]);
}

Tables read_tables(TxDb& db) {
  Tables out;
  for (const auto name : kNames) out[std::string(name)] = db.read_all(name);
  return out;
}

// Applies one step of changes to `model` and, through `tx`, to the file.
void change(WriteTransaction& tx, Tables& model, int step) {
  for (const auto name : kNames) {
    auto t = must(tx.open_table(TableDefinition<StrKey, Bytes>{name}));
    auto& m = model[std::string(name)];
    for (int i = 0; i < 40; ++i) {
      const auto key = fmt::format("{}{:04}", name, (i * 7 + step * 13) % 100);
      if ((i + step) % 5 == 0) {
        must(t.remove(key));
        m.erase(key);
      } else {
        const auto value = std::string(static_cast<std::size_t>(10 + (i * step) % 90),
                                       static_cast<char>('a' + (i + step) % 26));
        must(t.insert(key, bytes_of(value)));
        m[key] = value;
      }
    }
    if (name == "gamma" && step % 2 == 1) {
      must(t.clear());
      m.clear();
    }
  }
}

// Two steps over the base file: the first with the case's durability, the second durable, then
// the clean close's commit.
struct Steps {
  // Before the two steps, after the first, after both.
  std::array<Tables, 3> states;
  bool first_committed = false;
  bool second_committed = false;
  std::uint64_t operations = 0; // of the two steps under test
};

// The file after three committed steps and a clean close, and its tables.
std::pair<std::vector<std::uint8_t>, Tables> base_file(const Case& c) {
  TxDb db(Medium::CrashSimulated, c.page_size, c.format);
  Tables model;
  for (int step = 0; step < 3; ++step) {
    auto tx = db.begin();
    change(tx, model, step);
    must(tx.commit());
  }
  db.close();
  return {db.disk->durable_image(), model};
}

void open_image(TxDb& db, const std::vector<std::uint8_t>& image) {
  db.tracker.reset();
  db.mem.reset();
  db.disk = std::make_shared<CrashDisk>(image);
  db.open();
}

Steps run_steps(TxDb& db, const Case& c, const Tables& base,
                std::optional<std::uint64_t> fail_after) {
  Steps run;
  Tables model = base;
  run.states = {model, model, model};
  const auto before = db.disk->operations();
  if (fail_after) db.disk->fail_after(*fail_after);
  for (int step = 3; step < 5; ++step) {
    auto tx = db.try_begin();
    if (!tx) {
      EXPECT_TRUE(tx.error().is<PreviousIo>()) << Error(tx.error()).message();
      break;
    }
    if (step == 3) tx->set_durability(c.first);
    Tables next = model;
    bool refused = false;
    try {
      change(*tx, next, step);
    } catch (const std::runtime_error&) {
      refused = true; // a change refused by the failing disk
    }
    run.states[step - 2] = next; // what the disk holds if this commit lands
    auto committed = tx->commit();
    if (refused) {
      EXPECT_FALSE(committed) << "a commit after a failed change reported success";
      break;
    }
    if (!committed) break;
    model = next;
    (step == 3 ? run.first_committed : run.second_committed) = true;
  }
  if (run.second_committed) {
    // The clean close's last commit, which saves the allocators.
    if (auto tx = db.try_begin()) {
      tx->set_save_allocator_state();
      (void)tx->commit();
    }
  }
  run.operations = db.disk->operations() - before;
  return run;
}

class TransactionCrashes : public ::testing::TestWithParam<Case> {};

TEST_P(TransactionCrashes, EveryFailingOperationLeavesADurableStateAndNoLostPage) {
  const auto c = GetParam();
  const auto [image, base] = base_file(c);
  std::uint64_t operations = 0;
  {
    TxDb db(Medium::CrashSimulated, c.page_size, c.format);
    open_image(db, image);
    operations = run_steps(db, c, base, std::nullopt).operations;
  }
  ASSERT_GT(operations, 0u);
  for (std::uint64_t k = 0; k <= operations; ++k) {
    SCOPED_TRACE(fmt::format("failing after {} of {} operations", k, operations));
    TxDb db(Medium::CrashSimulated, c.page_size, c.format);
    open_image(db, image);
    Steps run;
    try {
      run = run_steps(db, c, base, k);
    } catch (const platform::Panic& p) {
      FAIL() << "internal failure: " << p.what();
    }
    db.disk->fail_after(0);
    db.tracker.reset();
    db.mem.reset();
    // Each loss mode in turn.
    db.disk->power_loss(static_cast<LossMode>(k % 3), k);
    try {
      db.open();
    } catch (const std::exception& e) {
      FAIL() << "reopening failed: " << e.what();
    }
    const auto found = read_tables(db);
    // A durable commit that reported success is there; a commit in flight may be too.
    const bool durable_first = c.first != Durability::NoSync;
    std::vector<int> allowed;
    if (run.second_committed)
      allowed = {2};
    else if (run.first_committed)
      allowed = durable_first ? std::vector{1, 2} : std::vector{0, 2};
    else
      allowed = durable_first ? std::vector{0, 1} : std::vector{0};
    const bool ok =
        std::any_of(allowed.begin(), allowed.end(), [&](int i) { return found == run.states[i]; });
    EXPECT_TRUE(ok) << "the reopened tables are no state a commit left (first commit "
                    << (run.first_committed ? "reported" : "failed") << ", second "
                    << (run.second_committed ? "reported" : "failed") << ")";
    for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
    if (HasFailure()) return;
    if (k % 3 != 0) continue;
    // The reopened file takes more changes and closes cleanly.
    auto more = db.begin();
    Tables next = found;
    change(more, next, 5);
    must(more.commit());
    db.reopen();
    EXPECT_FALSE(db.repaired);
    EXPECT_EQ(read_tables(db), next);
    for (const auto& p : page_account(*db.mem)) ADD_FAILURE() << p;
    if (HasFailure()) return;
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto format : {FILE_FORMAT_VERSION2, FILE_FORMAT_VERSION3})
    for (const auto d : {Durability::NoSync, Durability::Full}) out.push_back({4096, format, d});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Disks, TransactionCrashes, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return case_name(info.param); });

} // namespace
} // namespace vora::testing
