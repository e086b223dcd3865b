// What the commit slots hold after crashes: a slot that failed its checksum is never made valid
// by a later header write, and a non-durable commit never reaches the file, not even through a
// clean close.
#include <gtest/gtest.h>

#include "testing/vora/crash_fixture.hpp"
#include "testing/vora/raw_tree.hpp"

namespace vora::tree_store::page_store {
namespace {

using file_backend::CrashDisk;

constexpr std::size_t kSlotsAt = 64;

struct TwoCommits {
  std::vector<std::uint8_t> image;
  TreeRoot older; // transaction 1, tree tagged 1
  TreeRoot newer; // transaction 2, tree tagged 2
};

// Two one-phase commits whose trees share no page; the file is closed cleanly or left open.
TwoCommits two_commits(bool close_cleanly) {
  auto disk = std::make_shared<CrashDisk>();
  auto mem = open_disk(disk);
  TwoCommits out;
  EXPECT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  out.older = build_raw_tree(*mem, off, 1, 3);
  EXPECT_TRUE(mem->commit({out.older, {}, {}}, 1, SyncMode::Full, CommitProtocol::OnePhase));
  out.newer = build_raw_tree(*mem, off, 2, 3);
  EXPECT_TRUE(mem->commit({out.newer, {}, {}}, 2, SyncMode::Full, CommitProtocol::OnePhase));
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

// Opens, and when the file needs it runs the repair up to, not including, its commit; then the
// process dies.
void open_and_die_before_the_repair_commit(const std::shared_ptr<CrashDisk>& disk) {
  auto mem = open_disk(disk);
  ASSERT_TRUE(mem);
  if (mem->needs_repair()) {
    RawTreeWalker walker;
    if (!*walker.verify(*mem)) {
      mem->swap_primary_slot();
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
    RawTreeWalker walker;
    ASSERT_TRUE(repair_allocators(*mem, walker)) << c.what;
    const auto& kept = c.newer_survives ? commits.newer : commits.older;
    EXPECT_EQ(mem->get_data_root(), kept) << c.what;
    // The repair commits the kept roots as the next transaction.
    EXPECT_EQ(*mem->get_last_committed_transaction_id(), c.newer_survives ? 3u : 2u) << c.what;
  }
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
      durable = build_raw_tree(*mem, off, 1, 2);
      ASSERT_TRUE(mem->commit({durable, {}, {}}, 1, SyncMode::Full, protocol));
      const auto fleeting = build_raw_tree(*mem, off, 2, 2);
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
    RawTreeWalker walker;
    ASSERT_TRUE(repair_allocators(*mem, walker));
    EXPECT_EQ(mem->get_data_root(), durable);
    EXPECT_EQ(*mem->get_last_committed_transaction_id(), 2u);
  }
}

} // namespace
} // namespace vora::tree_store::page_store
