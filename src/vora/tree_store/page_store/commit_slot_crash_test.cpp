// What the commit slots hold after crashes: a slot that failed its checksum is never made valid
// by a later header write, and a non-durable commit never reaches the file, not even through a
// clean close.
#include <gtest/gtest.h>

#include "vora/tree_store/page_store/crash_fixture.hpp"
#include "vora/tree_store/page_store/tagged_tree.hpp"

namespace vora::tree_store::page_store {
namespace {

using file_backend::CrashDisk;

constexpr std::size_t kSlotsAt = 64;

struct TwoCommits {
  std::vector<std::uint8_t> image;
  TreeRoot older; // transaction 1, tree tagged 1
  TreeRoot newer; // transaction 2, tree tagged 2
};

// Two commits whose trees share no page; the file is closed cleanly or left open.
TwoCommits two_commits(bool close_cleanly, CommitProtocol protocol = CommitProtocol::OnePhase) {
  auto disk = std::make_shared<CrashDisk>();
  auto mem = open_disk(disk);
  TwoCommits out;
  EXPECT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  out.older = build_tagged_tree(*mem, off, 1, 3);
  EXPECT_TRUE(mem->commit({out.older, {}, {}}, 1, SyncMode::Full, protocol));
  out.newer = build_tagged_tree(*mem, off, 2, 3);
  EXPECT_TRUE(mem->commit({out.newer, {}, {}}, 2, SyncMode::Full, protocol));
  if (close_cleanly)
    mem.reset();
  else
    die(disk, mem);
  out.image = disk->durable_image();
  return out;
}

std::size_t slot_offset(const std::vector<std::uint8_t>& image, bool primary) {
  const std::uint32_t p = image[9] & 1;
  return kSlotsAt + 128 * (primary ? p : p ^ 1);
}

// Pages allocated now never lie under a page the committed trees reach.
void expect_fresh_allocations(TransactionalMemory& mem, const char* what) {
  const auto live = TaggedTreeWalker::reachable(mem);
  auto off = PageTracker::off();
  for (int i = 0; i < 40; ++i) {
    const auto page = mem.allocate(4096, off);
    ASSERT_TRUE(page) << what;
    EXPECT_FALSE(live.contains(page->get_page_number()))
        << what << ": live page " << page->get_page_number().text() << " handed out";
  }
  mem.rollback_uncommitted_writes();
}

// Opens, and when the file needs it runs the repair up to, not including, its commit; then the
// process dies.
void open_and_die_before_the_repair_commit(const std::shared_ptr<CrashDisk>& disk) {
  auto mem = open_disk(disk);
  ASSERT_TRUE(mem);
  if (mem->needs_repair()) {
    TaggedTreeWalker walker;
    if (!*walker.verify(*mem)) {
      ASSERT_TRUE(mem->swap_primary_slot());
      mem->clear_read_cache();
    }
    mem->begin_repair();
    ASSERT_TRUE(
        walker.for_each_page(*mem, [&](PageNumber p) { return mem->mark_page_allocated(p); }));
    ASSERT_TRUE(mem->end_repair());
  } else {
    ASSERT_TRUE(mem->mark_recovery_required());
  }
  die(disk, mem);
}

TEST(CommitSlots, ADamagedSlotStaysDamagedAcrossAnInterruptedRepair) {
  const struct {
    const char* what;
    bool clean;
    bool in_primary;
    std::size_t byte; // inside the slot
    std::uint8_t bit;
    bool newer_survives;
  } cases[] = {
      // The newest slot's data-root length: the older, intact commit is what the repair keeps.
      {"flipped bit in the newest slot's root entry", false, true, 8 + 24, 3, false},
      // The top byte of the older slot's transaction id: it must not win by that id.
      {"flipped high bit in the older slot's id", true, false, 111, 0, true},
  };
  for (const auto& c : cases) {
    auto commits = two_commits(c.clean);
    commits.image[slot_offset(commits.image, c.in_primary) + c.byte] ^= std::uint8_t(1u << c.bit);
    auto disk = std::make_shared<CrashDisk>(commits.image);
    open_and_die_before_the_repair_commit(disk);
    if (HasFatalFailure()) return;

    auto mem = open_disk(disk);
    ASSERT_TRUE(mem) << c.what;
    ASSERT_TRUE(mem->needs_repair()) << c.what;
    TaggedTreeWalker walker;
    ASSERT_TRUE(repair_allocators(*mem, walker)) << c.what;
    const auto& kept = c.newer_survives ? commits.newer : commits.older;
    EXPECT_EQ(mem->get_data_root(), kept) << c.what;
    // The repair commits the kept roots as the next transaction.
    EXPECT_EQ(*mem->get_last_committed_transaction_id(), c.newer_survives ? 3u : 2u) << c.what;
  }
}

// Where a page of a file with 64-page regions of 4 KiB pages lies.
std::size_t page_at(PageNumber page) {
  return page.address(4096, (64 + 1) * 4096, 4096);
}

TEST(CommitSlots, TheRepairNeverFallsBackToASlotThatFailedItsChecksum) {
  const struct {
    const char* what;
    bool damage_primary_slot; // else the older slot
    std::size_t byte;         // inside the slot
    std::uint8_t mask;
  } cases[] = {
      // The newest tree fails verification; the older slot's data root reads as absent, which
      // would verify trivially and commit an empty database.
      {"older slot's data root marked absent", false, 1, 0x01},
      // The older tree fails verification after the primary was found damaged; going back to
      // the damaged newest slot would trust its root entry.
      {"newest slot's root entry", true, 8 + 24, 0x08},
  };
  for (const auto& c : cases) {
    auto commits = two_commits(false);
    // The tree of the slot the repair starts from fails verification.
    const auto& failing = c.damage_primary_slot ? commits.older : commits.newer;
    commits.image[page_at(failing.root_page) + 100] ^= 0xFF;
    commits.image[slot_offset(commits.image, c.damage_primary_slot) + c.byte] ^= c.mask;
    auto disk = std::make_shared<CrashDisk>(commits.image);
    auto mem = open_disk(disk);
    ASSERT_TRUE(mem) << c.what;
    ASSERT_TRUE(mem->needs_repair()) << c.what;
    TaggedTreeWalker walker;
    const auto repaired = repair_allocators(*mem, walker);
    if (repaired) {
      ADD_FAILURE() << c.what << ": repaired with data root "
                    << (repaired->data ? repaired->data->root_page.text() : "absent");
      continue;
    }
    EXPECT_EQ(repaired.error().message(),
              "DB corrupted: Failed to repair database. All roots are corrupted")
        << c.what;
  }
}

TEST(CommitSlots, ACleanFileWhosePrimarySlotFailsItsChecksumIsRepairedOrRefused) {
  const struct {
    const char* what;
    std::size_t byte; // inside the primary slot
    std::uint8_t mask;
  } cases[] = {
      {"data root marked absent", 1, 0x01},
      {"data root page number", 8, 0x04},
      // Version 3 would have the allocators start empty, with no repair to refill them.
      {"version byte", 0, 0x01},
  };
  for (const auto& c : cases) {
    for (const auto protocol : {CommitProtocol::OnePhase, CommitProtocol::TwoPhase}) {
      const bool two_phase = protocol == CommitProtocol::TwoPhase;
      auto commits = two_commits(true, protocol);
      commits.image[slot_offset(commits.image, true) + c.byte] ^= c.mask;
      auto disk = std::make_shared<CrashDisk>(commits.image);
      auto opened = TransactionalMemory::open(std::move(*file_backend::CrashBackend::create(disk)),
                                              small_regions());
      if (two_phase) {
        // The slot a two-phase commit made durable is damaged: nothing to fall back to.
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(Error(opened.error()).message(),
                  "DB corrupted: Primary is corrupted despite 2-phase commit")
            << c.what;
        continue;
      }
      ASSERT_TRUE(opened) << c.what;
      auto mem = *opened;
      ASSERT_TRUE(mem->needs_repair()) << c.what;
      TaggedTreeWalker walker;
      ASSERT_TRUE(repair_allocators(*mem, walker)) << c.what;
      EXPECT_EQ(mem->get_data_root(), commits.older) << c.what;
      EXPECT_EQ(mem->file_format(), FILE_FORMAT_VERSION2) << c.what;
      expect_fresh_allocations(*mem, c.what);
    }
  }
}

TEST(CommitSlots, AFileLeftOpenWhoseRecoveryFlagWasLostIsStillRepaired) {
  auto commits = two_commits(false);
  commits.image[9] &= std::uint8_t(~0x02); // the flags byte has no checksum
  auto disk = std::make_shared<CrashDisk>(commits.image);
  auto mem = open_disk(disk);
  ASSERT_TRUE(mem);
  // The region headers still hold the state of the file's creation, where the trees are free.
  ASSERT_TRUE(mem->needs_repair());
  TaggedTreeWalker walker;
  ASSERT_TRUE(repair_allocators(*mem, walker));
  EXPECT_EQ(mem->get_data_root(), commits.newer);
  expect_fresh_allocations(*mem, "flag lost");
}

TEST(CommitSlots, HeaderWritesKeepADamagedSlotsBytes) {
  auto commits = two_commits(true);
  const std::size_t older = slot_offset(commits.image, false);
  commits.image[older + 50] ^= 0x10;
  const std::vector<std::uint8_t> damaged(commits.image.begin() + older,
                                          commits.image.begin() + older + 128);
  auto disk = std::make_shared<CrashDisk>(commits.image);
  auto mem = open_disk(disk);
  ASSERT_TRUE(mem->mark_recovery_required());
  mem.reset(); // a clean close writes the header twice more
  const auto image = disk->durable_image();
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + older, image.begin() + older + 128), damaged);
}

TEST(CommitSlots, ACleanCloseKeepsTheLastDurableCommit) {
  for (const auto protocol : {CommitProtocol::OnePhase, CommitProtocol::TwoPhase}) {
    auto disk = std::make_shared<CrashDisk>();
    TreeRoot durable;
    {
      auto mem = open_disk(disk);
      ASSERT_TRUE(mem->mark_recovery_required());
      auto off = PageTracker::off();
      durable = build_tagged_tree(*mem, off, 1, 2);
      ASSERT_TRUE(mem->commit({durable, {}, {}}, 1, SyncMode::Full, protocol));
      const auto fleeting = build_tagged_tree(*mem, off, 2, 2);
      ASSERT_TRUE(mem->non_durable_commit({fleeting, {}, {}}, 2));
    } // closed cleanly
    {
      auto mem = open_disk(disk);
      ASSERT_FALSE(mem->needs_repair());
      EXPECT_EQ(mem->get_data_root(), durable);
      EXPECT_EQ(*mem->get_last_committed_transaction_id(), 1u);
      ASSERT_TRUE(mem->mark_recovery_required());
      die(disk, mem); // a later session crashes
    }
    auto mem = open_disk(disk);
    ASSERT_TRUE(mem->needs_repair());
    TaggedTreeWalker walker;
    ASSERT_TRUE(repair_allocators(*mem, walker));
    EXPECT_EQ(mem->get_data_root(), durable);
    EXPECT_EQ(*mem->get_last_committed_transaction_id(), 2u);
  }
}

} // namespace
} // namespace vora::tree_store::page_store
