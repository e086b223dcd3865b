/*
 * Exercises the transactional page manager from creating a file through allocation, commit,
 * growth, shrinking, reopening and repair. Most tests go through Db, whose in-memory file outlives
 * each manager, so closing one manager and opening another shows what really reached the bytes.
 * Tests that count syncs and resizes, or cut a commit short, use CrashDisk instead, and the
 * locking test needs a real file. Trees are built with build_tagged_tree and read back through
 * TaggedTreeWalker. Each test that commits calls mark_recovery_required beforehand.
 */
#include "vora/tree_store/page_store/page_manager.hpp"

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "testing/vora/memory_backend.hpp"
#include "testing/vora/tagged_tree.hpp"
#include "vora/tree_store/page_store/file_backend/unix.hpp"
#include "testing/vora/tagged_tree.hpp"

namespace vora::tree_store::page_store {
namespace {

using file_backend::CrashBackend;
using file_backend::CrashDisk;
using file_backend::LossMode;
using file_backend::MemoryBackend;
using file_backend::MemoryFile;

constexpr std::uint32_t kPage = 4096;

// The file is held by shared pointer and each open wraps it in a new backend, so a later manager
// starts from the bytes the earlier one left. Tests drop the first manager before reopening,
// because closing also writes to the file.
struct Db {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  // An opening error is recorded as a test failure with its message and becomes a null pointer, so
  // a test can assert the result before using it.
  std::shared_ptr<TransactionalMemory> open(PageManagerOptions options = {}) {
    auto backend = MemoryBackend::create(file);
    EXPECT_TRUE(backend);
    auto mem = TransactionalMemory::open(std::move(*backend), options);
    if (!mem) ADD_FAILURE() << Error(mem.error()).message();
    return mem ? *mem : nullptr;
  }
  // Hands the error to the caller instead of failing the test, for cases where the opening is
  // expected to be refused.
  std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError>
  try_open(PageManagerOptions options = {}) {
    return TransactionalMemory::open(std::move(*MemoryBackend::create(file)), options);
  }
  std::vector<std::uint8_t>& bytes() { return file->bytes; }
};

PageManagerOptions small_regions() {
  PageManagerOptions o;
  o.region_size = 64 * kPage; // 64-page regions, so that files have several
  return o;
}

TEST(PageManager, CreatesANewDatabaseInAnEmptyFile) {
  Db db;
  auto mem = db.open();
  ASSERT_TRUE(mem);
  const auto h = mem->header();
  EXPECT_EQ(h.full_region_count, 0u);
  // 256 pages for data plus one for the free index, which takes the last place, index 256.
  EXPECT_EQ(h.trailing_region_data_pages, 257u);
  EXPECT_EQ(h.free_index_page, (PageNumber{0, 256, 0}));
  EXPECT_EQ(h.layout().total_length(), db.bytes().size());
  EXPECT_TRUE(std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), db.bytes().begin()));
  EXPECT_EQ(db.bytes()[9], 0x04);
  for (const auto& slot : h.slots) {
    EXPECT_EQ(slot.version, 2);
    EXPECT_EQ(slot.transaction_id, 0u);
    EXPECT_FALSE(slot.data_root || slot.system_root || slot.freed_root);
  }
  EXPECT_FALSE(mem->needs_repair());
  EXPECT_FALSE(mem->needs_recovery());
  mem.reset();
  auto again = db.open();
  EXPECT_FALSE(again->needs_repair());
  // Closing keeps the free index in the same page while it fits.
  EXPECT_EQ(again->header().free_index_page, (PageNumber{0, 256, 0}));
}

TEST(PageManager, RefusesFilesThatAreNotDatabases) {
  // Five bytes are too short for a header, 4096 zero bytes are long enough but lack the magic
  // number, and an empty file is turned away when initializing is refused. The first two rows
  // allow initializing and still fail, so that permission does not extend to these files with
  // content of their own.
  const struct {
    std::vector<std::uint8_t> bytes;
    Initialize init;
  } cases[] = {{std::vector<std::uint8_t>(5, 1), Initialize::Allowed},
               {std::vector<std::uint8_t>(4096, 0), Initialize::Allowed},
               {{}, Initialize::Refused}};
  for (const auto& c : cases) {
    Db db;
    db.bytes() = c.bytes;
    PageManagerOptions o;
    o.allow_initialize = c.init;
    const auto mem = db.try_open(o);
    ASSERT_FALSE(mem);
    EXPECT_EQ(Error(mem.error()).message(), "I/O error: invalid data: not a vora database file");
    EXPECT_EQ(db.bytes(), c.bytes) << "nothing is written";
  }
}

TEST(PageManager, RefusesDamagedGeometry) {
  Db db;
  db.open().reset();
  // A copy, not a reference: each pass restores the undamaged file from it, so that only one
  // header byte is wrong at a time.
  auto bytes = db.bytes();
  for (const std::size_t at : {12u, 16u, 20u}) {
    db.bytes() = bytes;
    // Flipping a bit changes the byte whatever it held, whereas storing a fixed value could happen
    // to leave it as it was.
    db.bytes()[at] ^= 0x01;
    const auto mem = db.try_open();
    ASSERT_FALSE(mem) << at;
    EXPECT_TRUE(Error(mem.error()).is<Corrupted>()) << at;
  }
}

TEST(PageManager, AllocationOrders) {
  Db db;
  auto mem = db.open();
  auto tracker = PageTracker::tracking();
  // Sizes round up to a power of two pages: 3 * kPage needs three pages, gets order 2 and so 4
  // pages, 16384 bytes. One byte past a page already costs order 1, and a request for zero bytes
  // still yields one page.
  const struct {
    std::uint64_t size;
    std::uint8_t order;
  } cases[] = {{1, 0}, {kPage, 0}, {kPage + 1, 1}, {3 * kPage, 2}, {0, 0}};
  for (const auto& c : cases) {
    auto page = mem->allocate(c.size, tracker);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_page_number().order, c.order) << c.size;
    EXPECT_EQ(page->memory().size(), std::uint64_t{kPage} << c.order);
  }
  EXPECT_EQ(tracker.pages().size(), 5u);
}

// The request is rounded up before it is compared with a region: 65 pages become a 128-page block,
// which a 64-page region can't hold. With the default region size the limit is 2^20 pages, which
// is 512 MiB in 512-byte pages and 4096 MiB in 4096-byte pages. The check has to come before any
// growth, since no number of added regions would make such a block fit.
TEST(PageManager, AllocationLargerThanARegionIsRefusedBeforeTheFileGrows) {
  const struct {
    const char* what;
    std::uint64_t page_size;
    std::optional<std::uint64_t> region_size;
    std::uint64_t refused;  // bytes
    std::uint64_t accepted; // bytes, the largest block a region holds
  } cases[] = {
      {"65 pages in 64-page regions", kPage, 64 * kPage, 65 * kPage, 64 * kPage},
      {"600 MiB with 512-byte pages", 512, std::nullopt, 600ull << 20, 512ull << 20},
      {"a size that would wrap", kPage, std::nullopt, ~0ull, 4096ull << 20},
  };
  for (const auto& c : cases) {
    auto disk = std::make_shared<CrashDisk>();
    PageManagerOptions o;
    o.page_size = c.page_size;
    o.region_size = c.region_size;
    auto mem = *TransactionalMemory::open(std::move(*CrashBackend::create(disk)), o);
    ASSERT_TRUE(mem->mark_recovery_required());
    // Measured after the setup, so that any difference found below comes from the refused
    // allocation alone.
    const auto length = disk->volatile_image().size();
    const auto resizes = disk->resizes();
    auto off = PageTracker::off();
    const auto refused = mem->allocate(c.refused, off);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(refused.error().is<ValueTooLarge>()) << c.what;
    EXPECT_EQ(disk->resizes(), resizes) << c.what;
    EXPECT_EQ(disk->volatile_image().size(), length) << c.what;
    // Only the first row goes on from here, with a block of 64 pages or 256 KiB; it shows that a
    // block filling a whole region is still accepted.
    if (c.accepted > (64ull << 20)) continue; // not worth growing a file that far in a test
    const auto page = mem->allocate(c.accepted, off);
    ASSERT_TRUE(page) << c.what;
    EXPECT_EQ(page->memory().size(), c.accepted) << c.what;
  }
}

TEST(PageManager, UncommittedPagesAndFreeIfUncommitted) {
  Db db;
  auto mem = db.open();
  ASSERT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  const auto old = mem->allocate(kPage, off)->get_page_number();
  EXPECT_TRUE(mem->uncommitted(old));
  // The commit names no roots, yet the page stays allocated: a commit ends the uncommitted state
  // of every page handed out so far, whether or not a tree refers to it.
  ASSERT_TRUE(mem->commit({}, 1, SyncMode::Full, CommitProtocol::OnePhase));
  EXPECT_FALSE(mem->uncommitted(old));
  // The call itself succeeds and yields false, meaning that the page was left alone because it now
  // belongs to a commit.
  EXPECT_FALSE(*mem->free_if_uncommitted(old, off));
  auto fresh = mem->allocate(kPage, off)->get_page_number();
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(*mem->free_if_uncommitted(fresh, off));
  // The released page is handed out again; the committed one is not.
  EXPECT_EQ(mem->allocate(kPage, off)->get_page_number(), fresh);
  // Rolling back releases the page, so the next allocation returns the same number. That also
  // shows the rollback did not touch the committed page, which would otherwise be free as well.
  mem->rollback_uncommitted_writes();
  EXPECT_FALSE(mem->uncommitted(fresh));
  EXPECT_EQ(mem->allocate(kPage, off)->get_page_number(), fresh);
  // A commit that is not durable ends the uncommitted state just as a durable one does.
  ASSERT_TRUE(mem->non_durable_commit({}, 2));
  EXPECT_FALSE(mem->uncommitted(fresh));
}

// The numbers depend on the 257 pages of a new file. Page 100 exists but was not allocated, region
// 9 does not exist, and index 257 is the first one past the end. An order 20 block at index 0
// would cover 2^20 pages. Marking page 256 as allocated fails for the opposite reason, since it is
// already taken.
TEST(PageManager, FreeingAPageNotInUseIsCorrupted) {
  Db db;
  auto mem = db.open();
  auto off = PageTracker::off();
  EXPECT_TRUE(mem->free({0, 100, 0}, off).error().is<Corrupted>());
  EXPECT_TRUE(mem->free({9, 0, 0}, off).error().is<Corrupted>());
  EXPECT_TRUE(mem->mark_page_allocated({0, 256, 0}).error().is<Corrupted>()); // the free index
  EXPECT_TRUE(mem->get_page({0, 257, 0}).error().is<Corrupted>());
  EXPECT_TRUE(mem->get_page({0, 0, 20}).error().is<Corrupted>());
  EXPECT_TRUE(mem->get_page(PageNumber::from_u64(~0ull)).error().is<Corrupted>());
}

TEST(PageManager, NonDurableCommitIsVisibleButNotWritten) {
  Db db;
  auto mem = db.open();
  ASSERT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  const auto t1 = build_tagged_tree(*mem, off, 1, 2);
  ASSERT_TRUE(mem->commit({t1, {}, {}}, 1, SyncMode::Full, CommitProtocol::TwoPhase));
  // A copy of the start of the file, holding the header as the durable commit left it. The
  // non-durable commit must change the roots in memory while these bytes stay equal.
  const auto header_before =
      std::vector<std::uint8_t>(db.bytes().begin(), db.bytes().begin() + 320);
  const auto t2 = build_tagged_tree(*mem, off, 2, 2);
  ASSERT_TRUE(mem->non_durable_commit({t2, {}, {}}, 2));
  EXPECT_EQ(mem->get_data_root(), t2);
  EXPECT_EQ(*mem->get_last_committed_transaction_id(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(db.bytes().begin(), db.bytes().begin() + 320), header_before);
  const auto t3 = build_tagged_tree(*mem, off, 3, 1);
  // A durable commit on top of a non-durable one has to carry the header from transaction 1
  // straight to 3.
  ASSERT_TRUE(mem->commit({t3, {}, {}}, 3, SyncMode::Full, CommitProtocol::OnePhase));
  EXPECT_EQ(mem->get_data_root(), t3);
  EXPECT_EQ(mem->header().primary().transaction_id, 3u);
}

TEST(PageManager, OnePhaseSyncsOnceTwoPhaseTwiceWithTheOldPrimaryFirst) {
  for (const auto protocol : {CommitProtocol::OnePhase, CommitProtocol::TwoPhase}) {
    auto disk = std::make_shared<CrashDisk>();
    auto mem = *TransactionalMemory::open(std::move(*CrashBackend::create(disk)), {});
    ASSERT_TRUE(mem->mark_recovery_required());
    auto off = PageTracker::off();
    const auto root = build_tagged_tree(*mem, off, 7, 3);
    // Opening and marking the file may sync too, so the count starts here and covers the commit
    // alone.
    const auto syncs = disk->syncs();
    ASSERT_TRUE(mem->commit({root, {}, {}}, 1, SyncMode::Full, protocol));
    EXPECT_EQ(disk->syncs() - syncs, protocol == CommitProtocol::TwoPhase ? 2u : 1u);
    EXPECT_EQ(mem->header().two_phase_used, protocol == CommitProtocol::TwoPhase);
  }
  auto disk = std::make_shared<CrashDisk>();
  auto mem = *TransactionalMemory::open(std::move(*CrashBackend::create(disk)), {});
  ASSERT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  const auto root = build_tagged_tree(*mem, off, 7, 3);
  // The failure is placed between the two phases: the new root is already in the header, but the
  // step that would make its slot the primary has not been reached.
  disk->fail_after(1 + 5); // the five pages and the header are written, then the first sync
  ASSERT_FALSE(mem->commit({root, {}, {}}, 1, SyncMode::Full, CommitProtocol::TwoPhase));
  // Keeping all writes, synced or not, makes the image show everything the commit wrote before it
  // stopped. Slot 1 then holds the new root while slot 0 is still the primary, so a crash at this
  // point leaves the old state in force.
  disk->power_loss(LossMode::KeepAll);
  const auto image = disk->durable_image();
  const auto decoded = FileHeader::from_bytes(std::span(image).first<DB_HEADER_SIZE>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.primary_slot, 0u); // still the old primary
  EXPECT_EQ(decoded->header.slots[1].data_root, root);
  EXPECT_EQ(decoded->header.slots[1].transaction_id, 1u);
  EXPECT_TRUE(mem->needs_recovery());
}

TEST(PageManager, GrowsByDoublingAndShrinksWhenTheEndIsFree) {
  Db db;
  auto mem = db.open();
  ASSERT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  std::vector<PageNumber> pages;
  for (int i = 0; i < 257; ++i) pages.push_back(mem->allocate(kPage, off)->get_page_number());
  // 256 pages fit next to the free-index page; the 257th doubled the partial region.
  EXPECT_EQ(mem->header().trailing_region_data_pages, 514u);
  EXPECT_EQ(db.bytes().size(), mem->header().layout().total_length());
  ASSERT_TRUE(mem->commit({}, 1, SyncMode::Full, CommitProtocol::OnePhase));
  // Frees 157 of the 257 pages, the later allocations, to leave room at the end of the file. The
  // file is not expected to shrink until the commit that follows.
  for (std::size_t i = 100; i < pages.size(); ++i) ASSERT_TRUE(mem->free(pages[i], off));
  const auto before = db.bytes().size();
  ASSERT_TRUE(mem->commit({}, 2, SyncMode::Full, CommitProtocol::OnePhase));
  EXPECT_LT(db.bytes().size(), before);
  EXPECT_EQ(db.bytes().size(), mem->header().layout().total_length());
  mem.reset();
  auto again = db.open();
  EXPECT_FALSE(again->needs_repair());
  EXPECT_EQ(again->header().layout().total_length(), db.bytes().size());
}

TEST(PageManager, WholeFreeLastRegionIsRemoved) {
  Db db;
  auto mem = db.open(small_regions());
  ASSERT_TRUE(mem->mark_recovery_required());
  const auto regions = mem->header().layout().num_regions();
  ASSERT_GE(regions, 2u);
  // Nothing has been allocated, so the last region is wholly free, and even an empty commit cuts
  // it off. One commit is expected to remove just that one region.
  ASSERT_TRUE(mem->commit({}, 1, SyncMode::Full, CommitProtocol::OnePhase));
  EXPECT_EQ(mem->header().layout().num_regions(), regions - 1);
  EXPECT_EQ(db.bytes().size(), mem->header().layout().total_length());
}

TEST(PageManager, ShrinkOfNoPagesDoesNotResize) {
  auto disk = std::make_shared<CrashDisk>();
  auto mem = *TransactionalMemory::open(std::move(*CrashBackend::create(disk)), small_regions());
  ASSERT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  const auto layout = mem->header().layout();
  // The loop below relies on this: the last region holds a single page, so the first allocation
  // landing there has also used up the file. It works because lower regions are handed out first,
  // and the loop body is empty because the condition does the allocating.
  ASSERT_EQ(layout.trailing_region->num_pages, 1u);
  // Fill every page, the single trailing page included.
  while (mem->allocate(kPage, off)->get_page_number().region != layout.num_regions() - 1) {
  }
  const auto resizes = disk->resizes();
  ASSERT_TRUE(mem->commit({}, 1, SyncMode::Full, CommitProtocol::OnePhase));
  EXPECT_EQ(disk->resizes(), resizes);
  EXPECT_EQ(mem->header().layout(), layout);
}

TEST(PageManager, FreedBuddiesAreFoundAtTheirMergedOrder) {
  Db db;
  auto mem = db.open(small_regions());
  ASSERT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  std::vector<PageNumber> region0;
  for (;;) {
    const auto p = mem->allocate(kPage, off)->get_page_number();
    if (p.region != 0) break; // region 0 is now known to be exhausted
    region0.push_back(p);
  }
  // Pages 2 and 3 are buddies, so freeing both merges them into one order 1 block at index 1, as 2
  // / 2 = 1. The free index must learn the merged order; if it recorded only order 0, region 0
  // would still count as exhausted for two-page requests and the allocation below would come from
  // another region.
  ASSERT_TRUE(mem->free({0, 2, 0}, off));
  ASSERT_TRUE(mem->free({0, 3, 0}, off));
  const auto pair = mem->allocate(2 * kPage, off);
  EXPECT_EQ(pair->get_page_number(), (PageNumber{0, 1, 1}));
}

TEST(PageManager, ReadsOwnWritesAndCommittedDataSurvivesReopen) {
  Db db;
  TreeRoot root;
  {
    auto mem = db.open();
    ASSERT_TRUE(mem->mark_recovery_required());
    auto off = PageTracker::off();
    root = build_tagged_tree(*mem, off, 42, 4);
    EXPECT_EQ(*TaggedTreeWalker::data_tag(*mem), 0u); // not committed yet
    // The same tree serves as data root and system root, so the reopened file can be checked for
    // both without building a second one.
    ASSERT_TRUE(mem->commit({root, root, {}}, 5, SyncMode::Barrier, CommitProtocol::OnePhase));
    EXPECT_EQ(*TaggedTreeWalker::data_tag(*mem), 42u);
  }
  auto mem = db.open();
  EXPECT_FALSE(mem->needs_repair());
  EXPECT_EQ(mem->get_data_root(), root);
  EXPECT_EQ(mem->get_system_root(), root);
  EXPECT_EQ(*mem->get_last_committed_transaction_id(), 5u);
  TaggedTreeWalker walker;
  EXPECT_TRUE(*walker.verify(*mem));
  // The loaded allocators know the tree's pages are taken.
  auto off = PageTracker::off();
  // If the saved allocator state had missed a tree page, one of the allocations below could return
  // it and later writes would destroy committed data.
  const auto reachable = TaggedTreeWalker::reachable(*mem);
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(reachable.contains(mem->allocate(kPage, off)->get_page_number()));
}

TEST(PageManager, AFileMarkedForRecoveryIsLeftForRepair) {
  Db db;
  {
    auto mem = db.open();
    ASSERT_TRUE(mem->mark_recovery_required());
    auto off = PageTracker::off();
    const auto root = build_tagged_tree(*mem, off, 3, 2);
    ASSERT_TRUE(mem->commit({root, {}, {}}, 1, SyncMode::Full, CommitProtocol::OnePhase));
    // The commit itself completed, so this flag is the only thing that tells the close not to
    // leave the file looking cleanly closed.
    mem->set_needs_recovery();
    EXPECT_TRUE(mem->needs_recovery());
  }
  // The close kept the recovery flag: the next opening rebuilds the allocators.
  EXPECT_TRUE(db.open()->needs_repair());
}

TEST(PageManager, RepairNeverWritesTheFreeIndexOverALivePage) {
  Db db;
  PageNumber leaf;
  {
    auto mem = db.open();
    ASSERT_TRUE(mem->mark_recovery_required());
    auto off = PageTracker::off();
    const auto root = build_tagged_tree(*mem, off, 7, 3);
    ASSERT_TRUE(mem->commit({root, {}, {}}, 1, SyncMode::Full, CommitProtocol::TwoPhase));
    // Any page the committed tree can reach will do; the first of the set is taken.
    leaf = *TaggedTreeWalker::reachable(*mem).begin();
  }
  // A damaged header names a tree page as the free-index page and asks for repair.
  store_u64(std::span(db.bytes()).subspan<32, 8>(), leaf.to_u64());
  // Sets the flag bit and keeps the others, so the rest of the header still reads as the commit
  // left it.
  db.bytes()[9] |= 2;
  {
    auto mem = db.open();
    ASSERT_TRUE(mem->needs_repair());
    TaggedTreeWalker walker;
    ASSERT_TRUE(repair_allocators(*mem, walker));
    // Repair has to pick a new place for the index. Keeping the one named in the header would
    // overwrite a tree page at the next save.
    EXPECT_NE(mem->header().free_index_page, leaf);
    EXPECT_TRUE(*walker.verify(*mem));
  }
  // The close above has written the allocator state, so this second opening checks that the tree
  // survived the write and not just the repair in memory.
  auto mem = db.open();
  TaggedTreeWalker walker;
  EXPECT_TRUE(*walker.verify(*mem));
  EXPECT_EQ(*TaggedTreeWalker::data_tag(*mem), 7u);
}

TEST(PageManager, SecondOpenOfAFileIsRefused) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vora-pm-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "index.vora").string();
  {
    auto first = TransactionalMemory::open(std::make_unique<file_backend::FileBackend>(
                                               std::move(*file_backend::FileBackend::open(path))),
                                           {});
    ASSERT_TRUE(first);
    // Refused even within the same process, while the first manager still holds the file. Leaving
    // the block closes that manager and releases the lock for the opening that follows.
    const auto second = file_backend::FileBackend::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(Error(second.error()).message(), "Database already open. Cannot acquire lock.");
  }
  auto reopened = TransactionalMemory::open(std::make_unique<file_backend::FileBackend>(
                                                std::move(*file_backend::FileBackend::open(path))),
                                            {});
  ASSERT_TRUE(reopened);
  EXPECT_FALSE((*reopened)->needs_repair());
  // Closes the database before its directory is removed, so that the close still finds its file.
  reopened->reset();
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vora::tree_store::page_store

namespace vora::tree_store::page_store {
namespace {

// The reader takes a root and then fetches its page, and the writer may commit between the two
// steps. That must be harmless: old trees are not freed here, so an earlier root still names an
// intact page. A failed read or a checksum that differs from the root's counts as bad.
TEST(PageManager, ReadersSeeWholeCommitsWhileAWriterCommits) {
  Db db;
  auto mem = db.open();
  ASSERT_TRUE(mem->mark_recovery_required());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto root = mem->get_data_root();
      // No root exists until the first commit, so the reader just tries again.
      if (!root) continue;
      const auto page = mem->get_page_extended(root->root_page, ReadHint::Committed);
      if (!page || xxh3_128(page->memory()) != root->checksum) ++bad;
    }
  });
  auto off = PageTracker::off();
  // Every kind of commit, each switching what readers see in its own way.
  for (std::uint64_t id = 1; id <= 60; ++id) {
    const auto root = build_tagged_tree(*mem, off, id, 2);
    // The remainder picks the kind of commit: 1 gives one phase, 2 gives two phases and 0 a
    // non-durable commit, so the 60 transactions hold 20 of each.
    if (id % 3 == 0) {
      ASSERT_TRUE(mem->non_durable_commit({root, {}, {}}, id));
      continue;
    }
    const auto protocol = id % 3 == 1 ? CommitProtocol::OnePhase : CommitProtocol::TwoPhase;
    ASSERT_TRUE(mem->commit({root, {}, {}}, id, SyncMode::Full, protocol));
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

} // namespace
} // namespace vora::tree_store::page_store
