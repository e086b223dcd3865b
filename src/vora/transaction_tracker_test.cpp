/*
 * Checks the tracker's rules both directly and through leases: one writer at a time, counted
 * registrations, and broken rules that throw from the tracker but are reported from a lease. The
 * reader tests run on a page manager over an in-memory file, because a reader's id comes from the
 * last commit stored there. The writer tests use real threads to contend for the slot.
 */
#include "vora/transaction_tracker.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "platform/test_helpers.hpp"
#include "vora/tree_store/page_store/file_backend/memory.hpp"
#include "vora/tree_store/page_store/page_manager.hpp"

namespace vora {
namespace {

using tree_store::page_store::CommitProtocol;
using tree_store::page_store::CommitRoots;
using tree_store::page_store::SyncMode;
using tree_store::page_store::TransactionalMemory;
using tree_store::page_store::file_backend::MemoryBackend;
using tree_store::page_store::file_backend::MemoryFile;

// A failed expectation does not stop a test, so a failed open yields null and the callers assert
// on the pointer before using it.
std::shared_ptr<TransactionalMemory> open_memory(std::shared_ptr<MemoryFile> file) {
  auto mem = TransactionalMemory::open(std::move(*MemoryBackend::create(std::move(file))), {});
  EXPECT_TRUE(mem);
  return mem ? *mem : nullptr;
}

TEST(TransactionTracker, WritersTakeTheSlotInTurnWithIdsFromTwoPastTheLastCommit) {
  for (const TransactionId last : {TransactionId{0}, TransactionId{41}}) {
    auto tracker = std::make_shared<TransactionTracker>(last);
    auto first = TransactionLease::start_write(tracker);
    EXPECT_EQ(first.id(), last + 2);

    std::atomic<bool> second_started{false};
    std::optional<TransactionId> second_id;
    std::thread second([&] {
      auto lease = TransactionLease::start_write(tracker);
      second_id = lease.id();
      second_started = true;
    });
    // The second writer waits for the first lease; it cannot have an id before the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The sleep gives the second thread time to reach the wait. A slow start cannot fail this
    // check, as the flag is set after the lease is obtained.
    EXPECT_FALSE(second_started.load());
    first.release();
    // The release has to come before this join, or the second thread would wait forever. The join
    // also makes the plain `second_id` readable here.
    second.join();
    EXPECT_EQ(second_id, last + 3);
    // Both leases are gone: the slot is free again and ids keep counting.
    EXPECT_EQ(tracker->start_write_transaction(), last + 4);
    tracker->end_write_transaction(last + 4);
  }
}

TEST(TransactionTracker, ManyWritersNeverOverlap) {
  auto tracker = std::make_shared<TransactionTracker>(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  std::mutex ids_mutex;
  std::vector<TransactionId> ids;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lease = TransactionLease::start_write(tracker);
        // `fetch_add` returns the count before the addition, so anything but 0 means another
        // writer is still between its own add and subtract.
        if (inside.fetch_add(1) != 0) ++overlaps;
        {
          std::lock_guard lock(ids_mutex);
          ids.push_back(*lease.id());
        }
        // Counted down while the lease is still held; after its release the next writer could
        // already be inside and be taken for an overlap.
        inside.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Four threads with 50 writes each give 200 ids, which must run from 2 to 201 with no gap or
  // repeat.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 200u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 2);
}

TEST(TransactionTracker, EndingAWriteThatIsNotInProgressIsAnInternalFailure) {
  TransactionTracker tracker(5);
  // 7 is the id the first writer will get, but nothing has started yet, so the slot is empty and
  // the call fails.
  EXPECT_THROW(tracker.end_write_transaction(7), platform::Panic);
  const auto id = tracker.start_write_transaction();
  // The failed call must leave the slot taken, or ending the real id on the next line would fail
  // as well.
  EXPECT_THROW(tracker.end_write_transaction(id + 1), platform::Panic);
  tracker.end_write_transaction(id);
}

TEST(TransactionTracker, ReadersRegisterAtTheLastCommitUntilTheirLastRelease) {
  auto file = std::make_shared<MemoryFile>();
  auto mem = open_memory(file);
  ASSERT_TRUE(mem);
  ASSERT_TRUE(mem->commit(CommitRoots{}, 3, SyncMode::Full, CommitProtocol::OnePhase));
  auto tracker = std::make_shared<TransactionTracker>(3);
  EXPECT_EQ(tracker->oldest_read_transaction(), std::nullopt);

  auto a = TransactionLease::register_read(tracker, *mem);
  auto b = TransactionLease::register_read(tracker, *mem);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id(), 3u);
  // The later commit moves new readers to 5 while `a` and `b` keep 3, so the oldest id changes
  // when the second of them goes.
  ASSERT_TRUE(mem->commit(CommitRoots{}, 5, SyncMode::Full, CommitProtocol::OnePhase));
  auto c = TransactionLease::register_read(tracker, *mem);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id(), 5u);

  EXPECT_EQ(tracker->oldest_read_transaction(), 3u);
  a->release();
  EXPECT_EQ(tracker->oldest_read_transaction(), 3u); // b still holds 3
  b.value() = TransactionLease();                    // assigning releases the old registration
  EXPECT_EQ(tracker->oldest_read_transaction(), 5u);
  auto moved = std::move(*c);
  c->release(); // the moved-from lease holds nothing
  EXPECT_EQ(tracker->oldest_read_transaction(), 5u);
  moved.release();
  EXPECT_EQ(tracker->oldest_read_transaction(), std::nullopt);
}

TEST(TransactionTracker, ADoubleReadReleaseIsAFailureDirectlyAndReportedFromALease) {
  auto mem = open_memory(std::make_shared<MemoryFile>());
  ASSERT_TRUE(mem);
  auto tracker = std::make_shared<TransactionTracker>(0);

  const auto id = tracker->register_read_transaction(*mem);
  ASSERT_TRUE(id);
  tracker->release_read_transaction(*id);
  EXPECT_THROW(tracker->release_read_transaction(*id), platform::Panic);

  // Created ahead of the two blocks below so that it records what their leases report on
  // destruction.
  platform::testing::PanicRecorder recorder;
  {
    // A lease whose registration someone else already released: its destructor must not
    // throw, and reports the broken rule instead.
    auto lease = TransactionLease::register_read(tracker, *mem);
    ASSERT_TRUE(lease);
    tracker->release_read_transaction(*lease->id());
  }
  {
    TransactionLease stray(9, tracker, LeaseKind::Write); // no write transaction in progress
  }
  const auto reports = recorder.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "released a transaction registration that is not held");
  EXPECT_EQ(reports[1].message, "ended a write transaction that is not the one in progress");
  EXPECT_EQ(tracker->oldest_read_transaction(), std::nullopt);
}

TEST(TransactionTracker, NonDurableCommitsKeepThePreviousStateUntilCleared) {
  // Commits 6, 4 and 4 register 5, 3 and 3. Clearing has to take 3 away twice, which works because
  // registrations are counted rather than kept as a set.
  const struct {
    std::vector<TransactionId> commits;
    std::optional<TransactionId> oldest;
  } cases[] = {
      {{0}, std::nullopt}, // id 0 registers no reader but is still recorded
      {{4}, 3},
      {{6, 4, 4}, 3},
  };
  for (const auto& c : cases) {
    TransactionTracker tracker(0);
    for (const auto id : c.commits) tracker.register_non_durable_commit(id);
    EXPECT_EQ(tracker.oldest_read_transaction(), c.oldest);
    tracker.clear_non_durable_commits();
    EXPECT_EQ(tracker.oldest_read_transaction(), std::nullopt);
    // The list was emptied: a second clearing releases nothing (and so does not fail).
    tracker.clear_non_durable_commits();
  }
  // A reader at the same id as a non-durable commit's predecessor keeps its own count.
  TransactionTracker tracker(0);
  // Commit 8 and the savepoint both register 7, giving a count of 2. Clearing lowers it to 1, so 7
  // stays the oldest id.
  tracker.register_non_durable_commit(8);
  tracker.register_persistent_savepoint(1, 7);
  tracker.clear_non_durable_commits();
  EXPECT_EQ(tracker.oldest_read_transaction(), 7u);
}

TEST(TransactionTracker, SavepointsRegisterTheirTransactionAndFreezeTheCounter) {
  TransactionTracker tracker(0);
  EXPECT_EQ(tracker.next_savepoint_id(), 0u);
  tracker.restore_savepoint_counter(12);
  EXPECT_EQ(tracker.next_savepoint_id(), 12u);
  EXPECT_FALSE(tracker.has_savepoints());
  EXPECT_EQ(tracker.oldest_savepoint(), std::nullopt);

  // The higher savepoint id gets the older transaction, so the two queries must differ: the oldest
  // savepoint is 3, by its id, while the oldest held transaction is 20.
  tracker.register_persistent_savepoint(5, 20);
  tracker.register_persistent_savepoint(3, 30);
  EXPECT_TRUE(tracker.has_savepoints());
  EXPECT_EQ(tracker.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{3, 30}));
  EXPECT_EQ(tracker.oldest_read_transaction(), 20u);
  EXPECT_THROW(tracker.restore_savepoint_counter(1), platform::Panic);
  EXPECT_EQ(tracker.next_savepoint_id(), 12u);

  tracker.release_savepoint(5, 20);
  EXPECT_EQ(tracker.oldest_read_transaction(), 30u);
  tracker.release_savepoint(3, 30);
  EXPECT_FALSE(tracker.has_savepoints());
  EXPECT_EQ(tracker.oldest_read_transaction(), std::nullopt);
  // Savepoint 3 is already gone and so is the count for 30, which is what the second release fails
  // on.
  EXPECT_THROW(tracker.release_savepoint(3, 30), platform::Panic);
  // The counter is frozen by the savepoints registered at the moment, not by past ones, so it can
  // be set again now.
  tracker.restore_savepoint_counter(1);
  EXPECT_EQ(tracker.next_savepoint_id(), 1u);
}

} // namespace
} // namespace vora
