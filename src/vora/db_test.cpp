/*
 * Exercises the life of a database handle: creating, locking, releasing, reopening, and repair
 * after a crash. Some tests use real files and processes, others a DiskDb whose disk can be
 * crashed, damaged or made to fail. A ProgressLog given as repair callback shows which way an
 * opening went: it stays empty after a clean release, reads 0.0, 0.6, 0.9 for a full repair, and
 * gains 0.3 when a damaged primary forces a fall back. The last tests fix the order between a
 * release and a writer that is still running.
 */
#include "vora/db.hpp"

#include <future>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/panic_recorder.hpp"
#include "testing/vora/db_test_support.hpp"

// POSIX leaves this declaration to the program; posix_spawnp needs it to pass on the environment.
extern char** environ;

namespace vora::testing {
namespace {

using kestrum_testing::TempDir;

TEST(Database, CommittedRecordsSurviveACleanReleaseAndReopen) {
  TempDir dir("vora-db");
  const auto path = dir.path() / "index.vora";
  ProgressLog log;
  {
    auto db = must(Builder{}.set_repair_callback(log.callback()).create(path));
    put_all(db, {{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(read_all(db), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  }
  auto db = must(Builder{}.set_repair_callback(log.callback()).create(path));
  EXPECT_EQ(read_all(db), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Both openings report into the same log, so this also covers the creation.
  EXPECT_TRUE(log.seen->empty()) << "a cleanly released file needs no repair";
}

TEST(Database, TransactionIdsOfANewFileAndAfterReopening) {
  TempDir dir("vora-db");
  const auto path = dir.path() / "index.vora";
  {
    auto db = must(Database::create(path));
    put_all(db, {{"k", "v"}});
    // The aborted writer of the opening took 2.
    EXPECT_EQ(header_of(path).primary().transaction_id, 3u);
  }
  EXPECT_EQ(header_of(path).primary().transaction_id, 4u) << "the release commits once";
  auto db = must(Database::create(path));
  put_all(db, {{"k", "w"}});
  // The release took 4, so ids 5 and 6 were used up by the reopening before this commit.
  EXPECT_EQ(header_of(path).primary().transaction_id, 7u);
}

using Entries = std::map<std::string, std::string>;

TEST(Database, ASecondOpenIsRefusedWhileTheFirstHandleKeepsWorking) {
  TempDir dir("vora-db");
  const auto path = dir.path() / "index.vora";
  auto first = must(Database::create(path));
  const auto second = Database::create(path);
  // Both attempts come from one process, so the lock must exclude a second handle there too, and
  // the failed attempt must not release the lock of the first.
  ASSERT_FALSE(second);
  EXPECT_EQ(Error(second.error()).message(), "Database already open. Cannot acquire lock.");
  put_all(first, {{"still", "working"}});
  EXPECT_EQ(read_all(first), (Entries{{"still", "working"}}));
}

TEST(Database, AChildStartedWhileTheDatabaseIsOpenDoesNotKeepItLocked) {
  TempDir dir("vora-db");
  const auto path = dir.path() / "index.vora";
  pid_t child = 0;
  {
    auto db = must(Database::create(path));
    put_all(db, {{"k", "v"}});
    // The child outlives the handle. Had it inherited the open file, a lock tied to that
    // descriptor would last beyond the release.
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
  }
  // Opening happens while the child still runs. The child is killed and reaped before the
  // assertion, so that a failure leaves no process behind.
  auto again = Database::create(path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(again) << Error(again.error()).message();
  EXPECT_EQ(read_all(*again), (Entries{{"k", "v"}}));
}

// The child commits, tells the parent, and is killed with the file open.
TEST(Database, TheFileOfAKilledProcessIsRepairedWithEveryCommittedRecord) {
  TempDir dir("vora-db");
  const auto path = dir.path() / "index.vora";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = Database::create(path);
    // _exit skips the exit handlers and destructors that the forked copy shares with the test
    // program.
    if (!db) ::_exit(1);
    for (int i = 0; i < 20; ++i)
      put_all(*db, {{fmt::format("k{}", i), std::string(500, 'a' + i % 26)}});
    // The removal is the last commit, so a repair that fell back by one commit would bring k3
    // back.
    remove_all(*db, {"k3"});
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ProgressLog log;
  auto db = must(Builder{}.set_repair_callback(log.callback()).create(path));
  EXPECT_EQ(*log.seen, (std::vector<double>{0.0, 0.6, 0.9}));
  Entries expected;
  for (int i = 0; i < 20; ++i)
    if (i != 3) expected.emplace(fmt::format("k{}", i), std::string(500, 'a' + i % 26));
  EXPECT_EQ(read_all(db), expected);
  put_all(db, {{"after", "repair"}});
}

TEST(Database, ADamagedPrimaryFallsBackOnlyAfterAOnePhaseCommit) {
  for (const bool two_phase : {false, true}) {
    DiskDb d;
    {
      auto db = std::make_optional(must(d.open()));
      // "first" gets a commit of its own, which is the state left to fall back to when the commit
      // of "second" is damaged.
      put_all(*db, {{"first", "1"}});
      auto tx = must(db->begin_write());
      if (two_phase) tx.set_two_phase_commit();
      must(must(tx.open_table(kArtifacts)).insert("second", bytes_of("2")));
      must(tx.commit());
      d.crash(db);
    }
    d.damage_primary_data_root();
    ProgressLog log;
    d.settings.set_repair_callback(log.callback());
    auto db = d.open();
    if (two_phase) {
      // A two-phase commit makes its data durable before the switch to the new primary, so a crash
      // does not explain the damage. The opening must refuse instead of silently dropping
      // "second".
      ASSERT_FALSE(db);
      EXPECT_EQ(Error(db.error()).message(),
                "DB corrupted: Primary is corrupted despite 2-phase commit");
      EXPECT_EQ(*log.seen, (std::vector<double>{0.0}));
    } else {
      ASSERT_TRUE(db) << Error(db.error()).message();
      EXPECT_EQ(*log.seen, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
      EXPECT_EQ(read_all(*db), (Entries{{"first", "1"}}));
    }
  }
}

TEST(Database, AnAbortedRepairLeavesTheFileUnchanged) {
  // These are all the progress values a repair reports in these tests, so it is stopped once at
  // each step.
  for (const double abort_at : {0.0, 0.3, 0.6, 0.9}) {
    DiskDb d;
    {
      auto db = std::make_optional(must(d.open()));
      put_all(*db, {{"first", "1"}});
      put_all(*db, {{"second", "2"}});
      d.crash(db);
    }
    // Only the fall back reports 0.3, so this case needs a damaged primary to get there at all.
    if (abort_at == 0.3) d.damage_primary_data_root();
    const auto before = d.disk->durable_image();
    ProgressLog log;
    d.settings.set_repair_callback(log.callback(abort_at));
    const auto db = d.open();
    ASSERT_FALSE(db) << abort_at;
    EXPECT_EQ(Error(db.error()).message(), "Database repair aborted.");
    EXPECT_EQ(log.seen->back(), abort_at);
    // KeepAll carries pending writes into the durable image, so even an unsynced write of the
    // aborted repair would show in the comparison.
    d.disk->power_loss(LossMode::KeepAll);
    EXPECT_TRUE(d.disk->durable_image() == before) << "aborted at " << abort_at;
  }
}

TEST(Database, AfterAnIoFailureBeginWriteFailsAtOnceWhileAWriterIsLive) {
  DiskDb d;
  auto db = must(d.open());
  put_all(db, {{"k", "v"}});
  auto live = std::make_optional(must(db.begin_write()));
  d.disk->fail_after(0);
  {
    auto table = must(live->open_table(kArtifacts));
    // Larger than the file: it must grow, and growing fails.
    const std::vector<std::uint8_t> big(3 << 20, 7);
    EXPECT_FALSE(table.insert("big", big));
  }
  // The call runs on another thread because it would block this one if it waited for the slot held
  // by the live writer.
  auto second = std::async(std::launch::async, [&] { return db.begin_write(); });
  // The result is kept and asserted only after the slot is freed: leaving the test earlier would
  // destroy the future, whose destructor waits for the call to end.
  const bool answered = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  live.reset(); // frees the slot, so that a waiting call returns
  ASSERT_TRUE(answered) << "begin_write waited for the live writer";
  const auto failed = second.get();
  ASSERT_FALSE(failed);
  // The first failure is remembered, and later calls report it instead of touching the disk again.
  EXPECT_TRUE(failed.error().storage.is<PreviousIo>());
}

// The release decides on the state a running writer leaves: it waits for the writer first.
TEST(Database, TheReleaseWaitsForARunningWriterBeforeItDecidesOnTheAllocatorState) {
  TempDir dir("vora-db");
  const auto path = dir.path() / "index.vora";
  auto settings = Builder{}.set_create_format(FileFormat::Version3);
  auto db = std::make_optional(must(settings.create(path)));
  {
    // The last commit saved the allocator state: it is current until the next commit.
    auto tx = must(db->begin_write());
    tx.set_save_allocator_state();
    must(must(tx.open_table(kArtifacts)).insert("saved", bytes_of("1")));
    must(tx.commit());
  }
  // The promises fix the order: the writer holds the slot before the release starts, and commits
  // only after the release has had time to reach that slot.
  std::promise<void> begun;
  std::promise<void> go;
  std::thread writer([&, tx = std::optional<WriteTransaction>()]() mutable {
    // The writer begins on its own thread, since a release on the thread that holds the writer is
    // reported instead of waiting.
    tx.emplace(must(db->begin_write()));
    begun.set_value();
    go.get_future().wait();
    must(must(tx->open_table(kArtifacts)).insert("late", bytes_of("2")));
    must(tx->commit());
  });
  begun.get_future().wait();
  std::thread releaser([&] { db.reset(); });
  // Give the release time to reach the writer slot; the writer commits afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  go.set_value();
  writer.join();
  releaser.join();
  ProgressLog log;
  // Had the release decided before the commit of "late", it would have taken the saved allocator
  // state for current. That commit then makes it stale, and this opening would log a repair.
  auto again = must(Builder{settings}.set_repair_callback(log.callback()).create(path));
  EXPECT_TRUE(log.seen->empty()) << "the release saved the state the writer left";
  EXPECT_EQ(read_all(again), (Entries{{"late", "2"}, {"saved", "1"}}));
}

TEST(Database, ReleasingOnTheThreadThatHoldsTheWriterIsReportedAndLeavesTheFileForRepair) {
  TempDir dir("vora-db");
  const auto path = dir.path() / "index.vora";
  kestrum_testing::PanicRecorder recorder;
  std::atomic<bool> done{false};
  // The scenario runs on its own thread so that a release that never returns can be noticed from
  // here.
  std::thread owner([&] {
    auto db = std::make_optional(must(Database::create(path)));
    put_all(*db, {{"k", "v"}});
    auto tx = must(db->begin_write());
    db.reset(); // would wait for `tx`, held by this very thread
    must(must(tx.open_table(kArtifacts)).insert("lost", bytes_of("x")));
    EXPECT_FALSE(tx.commit()) << "the file is left for repair";
    done = true;
  });
  const bool finished = kestrum_testing::eventually([&] { return done.load(); });
  if (!finished) {
    // A stuck thread cannot be joined, and destroying a joinable std::thread ends the program, so
    // it is detached before the failure is raised.
    owner.detach();
    FAIL() << "the release waited for its own thread's writer";
  }
  owner.join();
  ASSERT_EQ(recorder.reports().size(), 1u);
  EXPECT_EQ(recorder.reports()[0].message,
            "a database was released on a thread that holds its write transaction");
  ProgressLog log;
  auto again = must(Builder{}.set_repair_callback(log.callback()).create(path));
  // The release skipped its closing commit, so the opening repairs the file; "lost" is absent
  // because its commit was refused.
  EXPECT_EQ(*log.seen, (std::vector<double>{0.0, 0.6, 0.9}));
  EXPECT_EQ(read_all(again), (Entries{{"k", "v"}}));
}

} // namespace
} // namespace vora::testing
