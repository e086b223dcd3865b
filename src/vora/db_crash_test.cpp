// Power loss at every write, resize and sync of a scripted life of a database: commits of single
// inserts, overwrites, removes and a clear, a reader held across commits, the release's commit of
// the allocator state, and a reopen with repair. Every reopen afterwards must succeed and hold
// the last commit that returned success or the one in flight, with every page accounted for.
#include "testing/vora/db_test_support.hpp"

namespace vora::testing {
namespace {

using Entries = std::map<std::string, std::string>;

// The state of one run of the script.
struct Life {
  explicit Life(Builder settings) : d(std::move(settings)) {}

  DiskDb d;
  std::optional<Database> db;
  Entries committed;
  std::optional<Entries> in_flight;
  // Whether the failure (if any) came while the new file was being created.
  bool creating = false;
};

using Change = std::function<void(Table<StrKey, Bytes>&, Entries&)>;

// A commit of `change`; false when anything failed.
bool commit(Life& life, const Change& change) {
  auto next = life.committed;
  auto tx = life.db->begin_write();
  if (!tx) return false;
  try {
    auto table = tx->open_table(kArtifacts);
    if (!table) return false;
    change(*table, next);
  } catch (const std::runtime_error&) {
    return false;
  }
  life.in_flight = next;
  if (!tx->commit()) return false;
  life.committed = next;
  life.in_flight.reset();
  return true;
}

Change insert(std::string key, std::string value) {
  return [=](Table<StrKey, Bytes>& t, Entries& m) {
    must(t.insert(key, bytes_of(value)));
    m[key] = value;
  };
}
Change insert_many(int from, int to, char fill) {
  return [=](Table<StrKey, Bytes>& t, Entries& m) {
    for (int i = from; i < to; ++i) {
      const auto key = fmt::format("key-{:03}", i);
      const auto value = std::string(100 + i % 50, fill);
      must(t.insert(key, bytes_of(value)));
      m[key] = value;
    }
  };
}
Change remove_range(int from, int to) {
  return [=](Table<StrKey, Bytes>& t, Entries& m) {
    for (int i = from; i < to; ++i) {
      const auto key = fmt::format("key-{:03}", i);
      must(t.remove(key));
      m.erase(key);
    }
  };
}
Change clear_all() {
  return [](Table<StrKey, Bytes>& t, Entries& m) {
    must(t.clear());
    m.clear();
  };
}

bool reopen(Life& life) {
  life.db.reset();
  auto db = life.d.open();
  if (!db) return false;
  life.db.emplace(std::move(*db));
  return true;
}

// The scripted life; stops at the first failure.
void run_script(Life& life) {
  life.creating = true;
  auto db = life.d.open();
  if (!db) return;
  life.creating = false;
  life.db.emplace(std::move(*db));
  if (!commit(life, insert("single", "one"))) return;
  if (!commit(life, insert_many(0, 60, 'a'))) return;
  std::optional<ReadTransaction> reader;
  if (auto r = life.db->begin_read(); r)
    reader.emplace(std::move(*r));
  else
    return;
  const auto seen_by_reader = life.committed;
  if (!commit(life, insert_many(0, 60, 'b'))) return;
  if (!commit(life, remove_range(10, 40))) return;
  try {
    if (entries_of(must(reader->open_table(kArtifacts))) != seen_by_reader)
      ADD_FAILURE() << "the held reader lost its snapshot";
  } catch (const std::runtime_error&) {
    return;
  }
  reader.reset();
  if (!commit(life, insert("single", "two"))) return;
  if (!reopen(life)) return; // the release commits the allocator state
  if (!commit(life, clear_all())) return;
  if (!commit(life, insert_many(5, 25, 'c'))) return;
  // The process dies with the file open; the next open repairs and commits the repair.
  life.db->memory()->set_needs_recovery();
  if (!reopen(life)) return;
  if (!commit(life, insert("after", "repair"))) return;
  life.db.reset();
}

// Runs the script with the disk failing after `k` operations and the power lost in `mode`, then
// checks the reopened file.
void check_crash_at(const Builder& settings, std::uint64_t k, LossMode mode, std::uint64_t seed) {
  Life life(settings);
  life.d.disk->fail_after(k);
  run_script(life);
  life.db.reset();
  life.d.disk->power_loss(mode, seed);
  const auto where =
      fmt::format("format {}, failure after {} operations, loss mode {}, seed {}",
                  static_cast<int>(settings.create_format), k, static_cast<int>(mode), seed);
  std::optional<Database> db;
  if (auto opened = life.d.open(); opened) {
    db.emplace(std::move(*opened));
  } else {
    // Only a file whose creation was cut may be refused, as not a database.
    EXPECT_TRUE(life.creating && opened.error().is<StorageError>() &&
                std::get<StorageError>(opened.error().value).is<Io>())
        << where << ": " << Error(opened.error()).message();
    return;
  }
  const auto found = read_all(*db);
  EXPECT_TRUE(found == life.committed || (life.in_flight && found == *life.in_flight)) << where;
  EXPECT_EQ(page_account(*db->memory()), std::vector<std::string>()) << where;
  put_all(*db, {{"further", "commit"}});
  auto expected = found;
  expected["further"] = "commit";
  db.reset(); // a clean release
  ProgressLog log;
  life.d.settings.set_repair_callback(log.callback());
  auto again = life.d.open();
  ASSERT_TRUE(again) << where;
  EXPECT_TRUE(log.seen->empty()) << where << ": the clean release needed a repair";
  EXPECT_EQ(read_all(*again), expected) << where;
}

// Every operation of the script, for both file formats, with several loss patterns each; the
// long variant adds more random patterns and the daemon's region size.
void crash_everywhere(std::uint64_t random_seeds, std::optional<std::uint64_t> region_size) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3}) {
    auto settings = Builder{}.set_create_format(format);
    if (region_size) settings.set_region_size(*region_size);
    std::uint64_t total = 0;
    {
      Life dry(settings);
      run_script(dry);
      ASSERT_EQ(dry.committed.count("after"), 1u) << "the script runs through without failures";
      total = dry.d.disk->operations();
    }
    for (std::uint64_t k = 0; k <= total; ++k) {
      check_crash_at(settings, k, LossMode::KeepAll, 0);
      check_crash_at(settings, k, LossMode::DropAll, 0);
      for (std::uint64_t s = 0; s < random_seeds; ++s)
        check_crash_at(settings, k, LossMode::Random, k * random_seeds + s);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Regions of 128 pages: the file spans several, and saving an allocator state stays cheap.
TEST(DatabaseCrash, PowerLossAtEveryOperationKeepsTheLastCommitOrTheOneInFlight) {
  crash_everywhere(2, 128 * 4096);
}

// A longer run: --gtest_also_run_disabled_tests --gtest_filter=DatabaseCrash.*
TEST(DatabaseCrash, DISABLED_LongRunWithMoreLossPatternsAndTheDefaultRegionSize) {
  crash_everywhere(4, std::nullopt);
}

} // namespace
} // namespace vora::testing
