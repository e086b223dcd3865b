/*
 * Checks that a database file survives power loss, failed writes, a changed length and flipped
 * bits with one committed tree intact. The tests start from the image made by base_image, stop or
 * alter a CrashDisk at a chosen point, and open it again. Trees carry a numeric tag, so the tag
 * found after recovery tells which commit won. expect_consistent is the shared judge: it repairs
 * if needed, verifies the tree, probes the allocators for live pages held as free, then closes and
 * reopens the file.
 */
#include <gtest/gtest.h>

#include "vora/tree_store/page_store/crash_fixture.hpp"
#include "vora/tree_store/page_store/stored_bits.hpp"
#include "vora/tree_store/page_store/tagged_tree.hpp"

namespace vora::tree_store::page_store {
namespace {

using file_backend::CrashBackend;
using file_backend::CrashDisk;
using file_backend::LossMode;

// Offsets into raw images are computed from this value, so it must equal the page size of the
// files that open_disk creates.
constexpr std::uint32_t kPage = 4096;

// Opens, repairs when needed, and checks the allocators against the reachable pages.
void expect_consistent(const std::shared_ptr<CrashDisk>& disk, std::set<std::uint64_t> tags,
                       const std::string& context) {
  auto mem = open_disk(disk);
  ASSERT_TRUE(mem) << context;
  TaggedTreeWalker walker;
  if (mem->needs_repair()) {
    const auto repaired = repair_allocators(*mem, walker);
    ASSERT_TRUE(repaired) << context << ": " << repaired.error().message();
  }
  // After a repair this changes nothing, because the flag is still set. For a file that opened
  // clean it sets the flag on disk before the allocations below.
  ASSERT_TRUE(mem->mark_recovery_required());
  ASSERT_TRUE(*walker.verify(*mem)) << context;
  const auto tag = TaggedTreeWalker::data_tag(*mem);
  ASSERT_TRUE(tag) << context;
  EXPECT_TRUE(tags.contains(*tag)) << context << ": tag " << *tag;
  const auto reachable = TaggedTreeWalker::reachable(*mem);
  auto off = PageTracker::off();
  // Repeated single-page allocations probe for a tree page that the allocators wrongly hold as
  // free.
  for (int i = 0; i < 300; ++i) {
    auto page = mem->allocate(kPage, off);
    ASSERT_TRUE(page) << context;
    ASSERT_FALSE(reachable.contains(page->get_page_number()))
        << context << ": live page " << page->get_page_number().text() << " handed out again";
  }
  // The probe pages are given back first, so that the close on the next line does not save them as
  // in use.
  mem->rollback_uncommitted_writes();
  mem.reset();
  // The repaired state was made durable: a clean reopen sees the same tree.
  auto again = open_disk(disk);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->needs_repair()) << context;
  EXPECT_EQ(*TaggedTreeWalker::data_tag(*again), *tag) << context;
}

// A clean file whose data root is a tree tagged 1.
std::vector<std::uint8_t> base_image(CommitProtocol protocol) {
  auto disk = std::make_shared<CrashDisk>();
  auto mem = open_disk(disk);
  // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and this function
  // has to return an image.
  EXPECT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  const auto t1 = build_tagged_tree(*mem, off, 1, 3);
  EXPECT_TRUE(mem->commit({t1, {}, {}}, 1, SyncMode::Full, protocol));
  // Closing clears the recovery flag; an image taken before this point would open as needing
  // repair.
  mem.reset();
  return disk->durable_image();
}

// A write transaction replacing the tree with one tagged 2, then a second commit releasing the
// old tree's pages; stops at the first failure.
void run_sequence(TransactionalMemory& mem, CommitProtocol protocol) {
  if (!mem.mark_recovery_required()) return;
  // Collected before the commit, because the walk starts at the current root and would find the
  // new tree afterwards.
  const auto old_pages = TaggedTreeWalker::reachable(mem);
  auto off = PageTracker::off();
  TreeRoot t2;
  try {
    t2 = build_tagged_tree(mem, off, 2, 4);
  } catch (const std::runtime_error&) {
    return;
  }
  if (!mem.commit({t2, {}, {}}, 2, SyncMode::Full, protocol)) return;
  // The old tree is released only once commit 2 has succeeded. Freed in the same transaction, its
  // pages could be lost while the other slot still names them as the fallback.
  for (const auto& page : old_pages)
    if (!mem.free(page, off)) return;
  (void)mem.commit({t2, {}, {}}, 3, SyncMode::Full, protocol);
}

TEST(PageManagerCrash, PowerLossAtEveryWriteLeavesTheOldOrTheNewState) {
  for (const auto protocol : {CommitProtocol::OnePhase, CommitProtocol::TwoPhase}) {
    const auto base = base_image(protocol);
    std::uint64_t total;
    {
      // A run without failures counts the disk operations. The count is read after the reset, so
      // the writes made by closing are part of the sweep too.
      auto disk = std::make_shared<CrashDisk>(base);
      auto mem = open_disk(disk);
      run_sequence(*mem, protocol);
      mem.reset();
      total = disk->operations();
      expect_consistent(disk, {2}, "complete sequence");
    }
    // Guards against an empty sweep: with hardly any operations counted, the loops below would
    // pass without testing anything.
    ASSERT_GT(total, 10u);
    for (std::uint64_t i = 0; i <= total; ++i) {
      for (const auto mode : {LossMode::KeepAll, LossMode::DropAll, LossMode::Random}) {
        auto disk = std::make_shared<CrashDisk>(base);
        {
          auto mem = open_disk(disk);
          // Armed after opening, so the failure falls into the sequence or into the close at the
          // end of this block. With i equal to total, the sequence can run to its end.
          disk->fail_after(i);
          run_sequence(*mem, protocol);
        }
        disk->power_loss(mode, i);
        // Two tags are enough although the sequence commits up to twice: transaction 3 only frees
        // pages and keeps the tree tagged 2.
        expect_consistent(disk, {1, 2},
                          fmt::format("{}-phase, stop after {} of {} operations, loss mode {}",
                                      protocol == CommitProtocol::TwoPhase ? 2 : 1, i, total,
                                      static_cast<int>(mode)));
        // A failed ASSERT inside expect_consistent leaves only that function, so the loops have to
        // be stopped here.
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(PageManagerRepair, FlagStaysSetUntilTheRepairIsCommitted) {
  auto disk = std::make_shared<CrashDisk>(base_image(CommitProtocol::TwoPhase));
  {
    auto mem = open_disk(disk);
    ASSERT_TRUE(mem->mark_recovery_required());
    disk->fail_after(0); // the process dies with the file open
  }
  disk->power_loss(LossMode::KeepAll);
  {
    auto mem = open_disk(disk);
    ASSERT_TRUE(mem->needs_repair());
    EXPECT_TRUE(mem->needs_recovery());
    TaggedTreeWalker walker;
    mem->begin_repair();
    // begin_repair left every page free, so each page the walker reaches must be marked before
    // end_repair places the free index in what remains.
    ASSERT_TRUE(
        walker.for_each_page(*mem, [&](PageNumber p) { return mem->mark_page_allocated(p); }));
    // This clears the in-memory needs_recovery state but keeps the header flag set, which is why
    // the checks before and after the simulated crash differ.
    ASSERT_TRUE(mem->end_repair());
    EXPECT_FALSE(mem->needs_recovery());
    disk->fail_after(0); // dies before the repair commit
  }
  disk->power_loss(LossMode::KeepAll);
  auto mem = open_disk(disk);
  EXPECT_TRUE(mem->needs_repair()) << "the flag was still set on disk";
}

TEST(PageManagerRepair, ClosingAfterAFailedCommitLeavesTheFileMarked) {
  auto disk = std::make_shared<CrashDisk>(base_image(CommitProtocol::TwoPhase));
  {
    auto mem = open_disk(disk);
    ASSERT_TRUE(mem->mark_recovery_required());
    auto off = PageTracker::off();
    const auto t2 = build_tagged_tree(*mem, off, 2, 2);
    // One operation still succeeds, so the commit breaks off part way rather than before it
    // touches the disk.
    disk->fail_after(1);
    ASSERT_FALSE(mem->commit({t2, {}, {}}, 2, SyncMode::Full, CommitProtocol::OnePhase));
    // While this holds, close() returns at once, and the flag written by mark_recovery_required
    // stays in the file.
    EXPECT_TRUE(mem->needs_recovery());
    disk->fail_after(1000); // the disk works again; closing must still write nothing
  }
  disk->power_loss(LossMode::KeepAll);
  expect_consistent(disk, {1, 2}, "after a failed commit");
}

TEST(PageManagerRepair, FilesOfTheWrongLengthAreRepairedAtOpening) {
  const auto base = base_image(CommitProtocol::TwoPhase);
  const struct {
    const char* what;
    std::int64_t delta; // bytes added to (or removed from) the end
  } cases[] = {{"one page longer", kPage},
               {"not a whole number of pages", 100},
               {"one page shorter", -std::int64_t{kPage}}};
  for (const auto& c : cases) {
    auto image = base;
    image.resize(static_cast<std::size_t>(static_cast<std::int64_t>(image.size()) + c.delta));
    auto disk = std::make_shared<CrashDisk>(image);
    {
      auto mem = open_disk(disk);
      ASSERT_TRUE(mem) << c.what;
      EXPECT_TRUE(mem->needs_repair()) << c.what;
      EXPECT_TRUE(mem->needs_recovery()) << c.what;
      const auto h = mem->header();
      // Checked while the file is still open: a tail too short for a page must already be cut.
      // With 100 extra bytes, opening removes them again.
      EXPECT_EQ(h.layout().total_length(), disk->volatile_image().size()) << c.what;
      EXPECT_EQ(disk->volatile_image().size() % kPage, 0u) << c.what;
    }
    expect_consistent(disk, {1}, c.what);
  }
}

TEST(PageManagerRepair, FileWithoutACompleteRegionIsCorrupted) {
  auto image = base_image(CommitProtocol::TwoPhase);
  image.resize(2 * kPage); // the header page and one region header page
  auto disk = std::make_shared<CrashDisk>(image);
  // The header page is intact, so the magic, page size and geometry checks pass; the error comes
  // from the length, which leaves no room for a data page.
  auto mem = TransactionalMemory::open(std::move(*CrashBackend::create(disk)), small_regions());
  ASSERT_FALSE(mem);
  EXPECT_EQ(Error(mem.error()).message(), "DB corrupted: file holds no complete region");
}

TEST(PageManagerRepair, DamagedPrimaryTreeFallsBackToTheOtherSlot) {
  auto disk = std::make_shared<CrashDisk>(base_image(CommitProtocol::OnePhase));
  {
    auto mem = open_disk(disk);
    ASSERT_TRUE(mem->mark_recovery_required());
    auto off = PageTracker::off();
    const auto t2 = build_tagged_tree(*mem, off, 2, 2);
    ASSERT_TRUE(mem->commit({t2, {}, {}}, 2, SyncMode::Full, CommitProtocol::OnePhase));
    // Without this the close would clear the flag, and the file would count as cleanly closed.
    disk->fail_after(0); // dies with the file open
  }
  disk->power_loss(LossMode::KeepAll);
  auto image = disk->durable_image();
  {
    // Damage the newest tree's root page, as a torn write would.
    auto probe = open_disk(std::make_shared<CrashDisk>(image));
    const auto root = probe->get_data_root();
    ASSERT_TRUE(root);
    // A region spans 65 pages here, one header page and 64 data pages, so regions start 266240
    // bytes apart.
    const auto offset = root->root_page.address(kPage, (64 + 1) * kPage, kPage);
    image[offset + 100] ^= 0xFF;
  }
  auto damaged = std::make_shared<CrashDisk>(image);
  expect_consistent(damaged, {1}, "damaged primary tree");
}

TEST(PageManagerRepair, CleanFileWithDamagedAllocatorStateIsRepairedFromItsTrees) {
  const auto base = base_image(CommitProtocol::TwoPhase);
  const std::size_t region0 = kPage; // region 0's header page follows the file header
  // Bytes 32 to 39 of the file header hold the page number of the free index.
  const auto index_page = PageNumber::from_u64(load_u64(std::span(base).subspan<32, 8>()));
  const std::size_t index_at = index_page.address(kPage, (64 + 1) * kPage, kPage);
  PageNumber root;
  PageNumber leaf;
  {
    auto probe = open_disk(std::make_shared<CrashDisk>(base));
    root = probe->get_data_root()->root_page;
    for (const auto& page : TaggedTreeWalker::reachable(*probe))
      if (page != root) leaf = page;
    probe->clear_read_cache();
  }
  // The byte positions below are worked out for region 0 and order 0 only, so the chosen pages
  // must lie there.
  ASSERT_EQ(root.region, 0u);
  ASSERT_EQ(leaf.region, 0u);
  ASSERT_EQ(leaf.order, 0u);
  // The allocator record starts 8 bytes into the region header page; its length is the 32-bit
  // value at byte 4.
  const std::span<const std::uint8_t> record(base.data() + region0 + 8,
                                             load_u32(std::span(base).subspan<region0 + 4, 4>()));
  const auto root_free = stored_bit(record, StoredSet::Free, 0, root.index);
  const auto leaf_allocated = stored_bit(record, StoredSet::Allocated, 0, leaf.index);
  const struct {
    const char* what;
    std::size_t byte;
    std::uint8_t mask;
  } cases[] = {
      {"region header version", region0, 0x02},
      {"region header length", region0 + 7, 0x40},
      {"free index tracker count", index_at, 0x01},
      {"order-0 free bit over the committed root page", region0 + 8 + root_free.byte,
       root_free.mask},
      // Neither free nor in use: the first free of that tree page would fail as corrupted, in
      // every session, while the trees are intact.
      {"order-0 allocated bit of a committed leaf page", region0 + 8 + leaf_allocated.byte,
       leaf_allocated.mask},
  };
  for (const auto& c : cases) {
    auto image = base;
    // One flipped bit per case. The file still says it was closed cleanly, so only the checks on
    // the loaded allocators can notice the damage.
    image[c.byte] ^= c.mask;
    {
      auto mem = open_disk(std::make_shared<CrashDisk>(image));
      ASSERT_TRUE(mem) << c.what;
      EXPECT_TRUE(mem->needs_repair()) << c.what;
    }
    // Starts again from the damaged image, not from the disk on which the first opening has
    // already set the recovery flag.
    expect_consistent(std::make_shared<CrashDisk>(image), {1}, c.what);
    if (HasFatalFailure()) return;
  }
}

} // namespace
} // namespace vora::tree_store::page_store
