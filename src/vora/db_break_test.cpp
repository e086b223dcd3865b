// Attacks on the database handle: processes killed while committing, damaged and resized files,
// odd files in place of a database, readers and ranges that outlive their transaction, and
// repairs stopped at every step. Every reopened file must hold what was acknowledged and
// account for every page.
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/panic.hpp"
#include "testing/vora/db_test_support.hpp"

namespace vora::testing {
namespace {

using kestrum_testing::TempDir;
using Entries = std::map<std::string, std::string>;

// The value of key `i` written by commit `i`.
std::string value_of(int i) {
  return std::string(40 + i % 300, static_cast<char>('a' + i % 26));
}
std::string key_of(int i) {
  return fmt::format("key-{:06}", i);
}

// Commits forever: commit i inserts key i, overwrites "last" with i and removes key i - 7 (so
// pages are freed and reused); after each commit returns, i goes down the pipe.
[[noreturn]] void commit_forever(const std::filesystem::path& path, FileFormat format, int from,
                                 int ack) {
  auto db = Builder{}.set_create_format(format).set_region_size(1 << 20).create(path);
  if (!db) ::_exit(2);
  for (int i = from;; ++i) {
    auto tx = db->begin_write();
    if (!tx) ::_exit(3);
    {
      auto table = tx->open_table(kArtifacts);
      if (!table) ::_exit(4);
      if (!table->insert(key_of(i), bytes_of(value_of(i)))) ::_exit(5);
      if (!table->insert("last", bytes_of(std::to_string(i)))) ::_exit(5);
      if (i >= 7 && !table->remove(key_of(i - 7))) ::_exit(5);
    }
    if (i % 5 == 0) tx->set_two_phase_commit();
    if (!tx->commit()) ::_exit(6);
    if (::write(ack, &i, sizeof i) != sizeof i) ::_exit(7);
  }
}

// What a file holds after commits 0..n.
Entries after_commit(int n) {
  Entries e{{"last", std::to_string(n)}};
  for (int i = std::max(0, n - 6); i <= n; ++i) e.emplace(key_of(i), value_of(i));
  return e;
}

// Rounds of a child that commits until it is killed at a random moment; each reopen must hold
// the last acknowledged commit or the one in flight, and every page must be accounted for.
TEST(DatabaseBreak, ProcessesKilledWhileCommittingLoseNothingAcknowledged) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3}) {
    TempDir dir("vora-db-kill");
    const auto path = dir.path() / "index.vora";
    std::mt19937 rng(static_cast<unsigned>(format) * 7919);
    int next = 0;
    for (int round = 0; round < 6; ++round) {
      int ack[2];
      ASSERT_EQ(::pipe(ack), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ack[0]);
        commit_forever(path, format, next, ack[1]);
      }
      ::close(ack[1]);
      // Let a few commits through, then kill at a random moment.
      int acked = -1;
      const int wanted = 3 + static_cast<int>(rng() % 20);
      for (int got = 0; got < wanted; ++got)
        ASSERT_EQ(::read(ack[0], &acked, sizeof acked), sizeof acked) << "child died";
      ::usleep(rng() % 3000);
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
      for (int i; ::read(ack[0], &i, sizeof i) == sizeof i;) acked = i;
      ::close(ack[0]);

      auto db = Builder{}.set_create_format(format).set_region_size(1 << 20).create(path);
      ASSERT_TRUE(db) << Error(db.error()).message();
      const auto held = read_all(*db);
      const bool in_flight = held == after_commit(acked + 1);
      ASSERT_TRUE(held == after_commit(acked) || in_flight)
          << "round " << round << " acknowledged " << acked
          << ", file says last = " << (held.contains("last") ? held.at("last") : "none");
      EXPECT_EQ(page_account(*db->memory()), std::vector<std::string>{}) << "round " << round;
      next = acked + (in_flight ? 2 : 1);
    }
  }
}

// Fills a file with `n` records in a few commits and kills its process with the file open.
Entries filled_and_killed(const std::filesystem::path& path, FileFormat format, int n) {
  Entries model;
  for (int i = 0; i < n; ++i) model.emplace(key_of(i), value_of(i));
  const pid_t child = ::fork();
  if (child == 0) {
    auto db = Builder{}.set_create_format(format).set_region_size(1 << 20).create(path);
    if (!db) ::_exit(2);
    for (int from = 0; from < n; from += 500) {
      Entries part;
      for (int i = from; i < std::min(n, from + 500); ++i) part.emplace(key_of(i), value_of(i));
      put_all(*db, part);
    }
    ::kill(::getpid(), SIGKILL);
  }
  ::waitpid(child, nullptr, 0);
  return model;
}

// A repair, and the release after it, killed at random moments: every reopen holds every
// record and accounts for every page.
TEST(DatabaseBreak, ProcessesKilledDuringRepairOrReleaseLoseNothing) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3}) {
    TempDir dir("vora-db-kill-repair");
    const auto path = dir.path() / "index.vora";
    const auto model = filled_and_killed(path, format, 3000);
    std::mt19937 rng(static_cast<unsigned>(format) * 104729);
    for (int round = 0; round < 8; ++round) {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ready[0]);
        // Say when the repair begins; after it, release the handle (its commit and close).
        auto b = Builder{}.set_create_format(format).set_region_size(1 << 20);
        b.set_repair_callback([&](RepairProgress& p) {
          if (p.progress == 0.0) (void)!::write(ready[1], "r", 1);
        });
        {
          auto db = b.create(path);
          if (!db) ::_exit(2);
          (void)!::write(ready[1], "o", 1);
        }
        (void)!::write(ready[1], "c", 1);
        ::pause();
        ::_exit(0);
      }
      ::close(ready[1]);
      char first = 0;
      ASSERT_EQ(::read(ready[0], &first, 1), 1) << "round " << round;
      ::usleep(rng() % 4000);
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ::close(ready[0]);
      ProgressLog log;
      auto db = Builder{}
                    .set_create_format(format)
                    .set_region_size(1 << 20)
                    .set_repair_callback(log.callback())
                    .create(path);
      ASSERT_TRUE(db) << Error(db.error()).message();
      EXPECT_EQ(read_all(*db), model) << "round " << round;
      EXPECT_EQ(page_account(*db->memory()), std::vector<std::string>{}) << "round " << round;
      // Every other round this handle fails too: the file keeps its flag and the next child
      // repairs again.
      if (round % 2 == 0) db->memory()->set_needs_recovery();
    }
  }
}

// A few commits and a clean release on a crash-simulating disk; `crash` leaves it open instead.
struct Written {
  DiskDb d;
  Entries last;
  Entries before_last;
};
Written written(FileFormat format, bool crash) {
  Written w{DiskDb(Builder{}.set_create_format(format).set_region_size(64 * 4096)), {}, {}};
  auto db = std::make_optional(must(w.d.open()));
  Entries model;
  for (int i = 0; i < 12; ++i) {
    if (i % 4 == 3) {
      w.before_last = model;
      remove_all(*db, {key_of(i - 2)});
      model.erase(key_of(i - 2));
    }
    w.before_last = model;
    put_all(*db, {{key_of(i), value_of(i * 3)}});
    model[key_of(i)] = value_of(i * 3);
  }
  w.last = model;
  if (crash)
    w.d.crash(db);
  else
    db.reset();
  return w;
}

// Opens `image`; a panic (a broken invariant where the file is to blame) fails the test.
std::expected<Database, DatabaseError> open_image(std::vector<std::uint8_t> image, Builder b) {
  b.set_cache_sizes(1 << 22, 1 << 22);
  auto disk = std::make_shared<CrashDisk>(std::move(image));
  return b.open(must(CrashBackend::create(disk)), Initialize::Allowed);
}

// What an opened damaged file must satisfy: it holds the last commit or the one before (a
// damaged primary slot may fall back), its pages are accounted for, and it takes a commit.
void check_opened(Database& db, const Written& w, const std::string& what) {
  Entries held;
  std::vector<std::string> problems;
  try {
    held = read_all(db);
    problems = page_account(*db.memory());
  } catch (const std::runtime_error&) {
    // A damaged page found by a reader is an error of that read; nothing more to check.
    return;
  }
  EXPECT_TRUE(held == w.last || held == w.before_last) << what << ": " << held.size();
  EXPECT_EQ(problems, std::vector<std::string>{}) << what;
}

// Reads every entry; false when a read failed with an error.
bool reads_or_fails(const Database& db) {
  try {
    (void)read_all(db);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Every byte of the header page damaged in turn, in a cleanly closed and in a crashed file.
TEST(DatabaseBreak, ADamagedHeaderByteGivesAnErrorOrAWholeCommit) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3})
    for (const bool crash : {false, true}) {
      const auto w = written(format, crash);
      const auto image = w.d.disk->durable_image();
      for (std::size_t at = 0; at < tree_store::page_store::DB_HEADER_SIZE; ++at) {
        auto damaged = image;
        damaged[at] ^= 0x5A;
        const auto what =
            fmt::format("format {} crash {} byte {}", static_cast<int>(format), crash, at);
        try {
          auto db = open_image(damaged, w.d.settings);
          if (!db) {
            const auto message = Error(db.error()).message();
            EXPECT_TRUE(message.starts_with("DB corrupted: ") ||
                        message == "I/O error: invalid data: not a vora database file")
                << what << ": " << message;
          }
          if (db) check_opened(*db, w, what);
        } catch (const platform::Panic& p) {
          ADD_FAILURE() << what << ": panic " << p.what();
        }
      }
    }
}

// Every page of the file damaged in turn: an error, never a panic, and never a page given out
// twice.
TEST(DatabaseBreak, ADamagedPageGivesAnErrorOrAnAccountedFile) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3})
    for (const bool crash : {false, true}) {
      const auto w = written(format, crash);
      const auto image = w.d.disk->durable_image();
      const std::size_t page = w.d.settings.page_size;
      for (std::size_t at = page; at < image.size(); at += page) {
        for (const std::size_t within : {std::size_t{0}, std::size_t{9}, page / 2}) {
          auto damaged = image;
          damaged[at + within] ^= 0xFF;
          const auto what = fmt::format("format {} crash {} page {} +{}", static_cast<int>(format),
                                        crash, at / page, within);
          try {
            auto db = open_image(damaged, w.d.settings);
            // Only the repair verifies the trees; a clean open trusts its pages until read.
            if (db && crash) check_opened(*db, w, what);
            if (db && !crash) (void)reads_or_fails(*db);
          } catch (const platform::Panic& p) {
            ADD_FAILURE() << what << ": panic " << p.what();
          }
        }
      }
    }
}

// The byte offsets in the file of every page the system tree of the slot in use reaches (the
// saved allocator state among them).
std::vector<std::size_t> system_page_offsets(const Written& w) {
  auto db = must(open_image(w.d.disk->durable_image(), w.d.settings));
  auto& mem = *db.memory();
  const auto h = mem.header();
  const std::uint64_t region =
      (std::uint64_t{h.region_header_pages} + h.region_max_data_pages) * h.page_size;
  std::vector<std::size_t> out;
  auto walker = tree_store::database_reachable_pages();
  must(walker.for_each_page_in(mem, tree_store::page_store::WalkPart::System,
                               [&](PageNumber p) -> std::expected<void, StorageError> {
                                 out.push_back(
                                     p.address(h.page_size, region,
                                               std::uint64_t{h.region_header_pages} * h.page_size));
                                 return {};
                               }));
  return out;
}

// A cleanly closed file whose saved allocator state is damaged: the open must not trust it and
// hand out pages that are in use.
TEST(DatabaseBreak, ADamagedSavedAllocatorStateIsNotLoaded) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3}) {
    const auto w = written(format, false);
    const auto image = w.d.disk->durable_image();
    const auto pages = system_page_offsets(w);
    ASSERT_FALSE(pages.empty());
    int opened = 0;
    for (const auto at : pages)
      for (std::size_t within = 0; within < 512; within += 3) {
        auto damaged = image;
        damaged[at + within] ^= 0x10;
        const auto what =
            fmt::format("format {} page at {} +{}", static_cast<int>(format), at, within);
        try {
          auto db = open_image(damaged, w.d.settings);
          if (!db) continue;
          ++opened;
          EXPECT_EQ(read_all(*db), w.last) << what;
          std::vector<std::string> problems;
          try {
            problems = page_account(*db->memory());
          } catch (const std::runtime_error&) {
            continue; // the damaged system tree cannot be walked
          }
          EXPECT_EQ(problems, std::vector<std::string>{}) << what;
        } catch (const platform::Panic& p) {
          ADD_FAILURE() << what << ": panic " << p.what();
        }
      }
    EXPECT_GT(opened, 0);
  }
}

// The file cut short or grown: an error or a whole commit.
TEST(DatabaseBreak, AFileOfTheWrongLengthGivesAnErrorOrAWholeCommit) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3})
    for (const bool crash : {false, true}) {
      const auto w = written(format, crash);
      const auto image = w.d.disk->durable_image();
      const std::size_t page = w.d.settings.page_size;
      std::vector<std::size_t> lengths{1,
                                       page - 1,
                                       page,
                                       page + 1,
                                       image.size() / 2,
                                       image.size() - page,
                                       image.size() - 1,
                                       image.size() + 1,
                                       image.size() + page,
                                       image.size() + 64 * page,
                                       image.size() * 3};
      for (const auto length : lengths) {
        auto changed = image;
        changed.resize(length, 0);
        const auto what = fmt::format("format {} crash {} length {} of {}",
                                      static_cast<int>(format), crash, length, image.size());
        try {
          auto db = open_image(changed, w.d.settings);
          // Past the magic number, a file that cannot open is a damaged one.
          if (!db && length >= page) {
            EXPECT_TRUE(Error(db.error()).message().starts_with("DB corrupted: "))
                << what << ": " << Error(db.error()).message();
          }
          if (db && length >= image.size()) {
            check_opened(*db, w, what);
          } else if (db) {
            (void)reads_or_fails(*db);
          }
        } catch (const platform::Panic& p) {
          ADD_FAILURE() << what << ": panic " << p.what();
        }
      }
    }
}

// Things that are not a database file give a clear error and change nothing.
TEST(DatabaseBreak, WhatIsNotADatabaseFileIsRefused) {
  TempDir dir("vora-db-odd");
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = Database::create(fifo);
  EXPECT_FALSE(refused);
  auto directory = Database::create(dir.path());
  EXPECT_FALSE(directory);
  const auto garbage = dir.path() / "garbage";
  {
    std::ofstream out(garbage, std::ios::binary);
    out << std::string(3 * 4096, 'x');
  }
  auto not_ours = Database::create(garbage);
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(std::filesystem::file_size(garbage), 3 * 4096u);
  const auto locked_out = dir.path() / "no-access";
  { std::ofstream out(locked_out); }
  std::filesystem::permissions(locked_out, std::filesystem::perms::none);
  if (::geteuid() != 0) {
    auto denied = Database::create(locked_out);
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().is<StorageError>());
  }
}

// A range and a value guard kept after their table and transaction are gone still read the
// snapshot while many commits overwrite every key.
TEST(DatabaseBreak, RangesAndValuesOutlivingTheirTransactionKeepTheSnapshot) {
  DiskDb d;
  auto db = must(d.open());
  Entries first;
  for (int i = 0; i < 60; ++i) first.emplace(key_of(i), value_of(i));
  put_all(db, first);
  std::optional<ReadRange> range;
  std::optional<ValueGuard> guard;
  {
    auto tx = must(db.begin_read());
    auto table = must(tx.open_table(kArtifacts));
    range.emplace(must(table.range()));
    guard.emplace(*must(table.get(key_of(30))));
  }
  for (int round = 0; round < 100; ++round) {
    Entries change;
    for (int i = 0; i < 60; ++i) change.emplace(key_of(i), value_of(i + round + 1));
    put_all(db, change);
  }
  EXPECT_EQ(text_of(guard->value()), value_of(30));
  Entries seen;
  while (auto e = must(range->next())) seen.emplace(text_of(e->key()), text_of(e->value()));
  EXPECT_EQ(seen, first);
  range.reset();
  guard.reset();
  EXPECT_EQ(page_account(*db.memory()), std::vector<std::string>{});
}

} // namespace
} // namespace vora::testing

namespace vora::testing {
namespace {

// Readers of several snapshots outlive the handle and are dropped out of order after its
// release: they keep reading their snapshots, and the file then reopens without repair with
// every page accounted for.
TEST(DatabaseBreak, ReadersOutlivingTheReleaseKeepTheirSnapshotsAndTheFileClosesCleanly) {
  for (const auto format : {FileFormat::Version2, FileFormat::Version3}) {
    DiskDb d(Builder{}.set_create_format(format));
    std::vector<std::pair<ReadTransaction, Entries>> readers;
    std::optional<ReadRange> range;
    {
      auto db = must(d.open());
      Entries model;
      for (int round = 0; round < 6; ++round) {
        Entries change;
        for (int i = 0; i < 40; ++i) change.emplace(key_of(i), value_of(i * (round + 1)));
        put_all(db, change);
        model = change;
        readers.emplace_back(must(db.begin_read()), model);
        if (round == 2)
          range.emplace(must(must(readers.back().first.open_table(kArtifacts)).range()));
      }
    }
    for (const std::size_t i : {std::size_t{4}, std::size_t{0}, std::size_t{5}, std::size_t{2}})
      EXPECT_EQ(entries_of(must(readers[i].first.open_table(kArtifacts))), readers[i].second) << i;
    const auto expected_range = readers[2].second;
    readers.erase(readers.begin() + 2);
    readers.erase(readers.begin());
    Entries seen;
    while (auto e = must(range->next())) seen.emplace(text_of(e->key()), text_of(e->value()));
    EXPECT_EQ(seen, expected_range);
    const auto last = readers.back().second;
    readers.clear();
    range.reset();
    ProgressLog log;
    d.settings.set_repair_callback(log.callback());
    auto db = must(d.open());
    EXPECT_EQ(*log.seen, std::vector<double>{}) << static_cast<int>(format);
    EXPECT_EQ(read_all(db), last);
    EXPECT_EQ(page_account(*db.memory()), std::vector<std::string>{});
  }
}

} // namespace
} // namespace vora::testing
