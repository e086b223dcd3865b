#include <map>

#include <gtest/gtest.h>

#include "vora/tree_store/page_store/crash_fixture.hpp"
#include "vora/tree_store/page_store/raw_tree.hpp"

namespace vora::tree_store::page_store {
namespace {

using file_backend::CrashBackend;
using file_backend::CrashDisk;
using file_backend::LossMode;

constexpr std::uint32_t kPage = 4096;

// Opens, repairs when needed, and checks the allocators against the reachable pages.
void expect_consistent(const std::shared_ptr<CrashDisk>& disk, std::set<std::uint64_t> tags,
                       const std::string& context) {
  auto mem = open_disk(disk);
  ASSERT_TRUE(mem) << context;
  RawTreeWalker walker;
  if (mem->needs_repair()) {
    const auto repaired = repair_allocators(*mem, walker);
    ASSERT_TRUE(repaired) << context << ": " << repaired.error().message();
  }
  ASSERT_TRUE(mem->mark_recovery_required());
  ASSERT_TRUE(*walker.verify(*mem)) << context;
  const auto tag = RawTreeWalker::data_tag(*mem);
  ASSERT_TRUE(tag) << context;
  EXPECT_TRUE(tags.contains(*tag)) << context << ": tag " << *tag;
  const auto reachable = RawTreeWalker::reachable(*mem);
  auto off = PageTracker::off();
  for (int i = 0; i < 300; ++i) {
    auto page = mem->allocate(kPage, off);
    ASSERT_TRUE(page) << context;
    ASSERT_FALSE(reachable.contains(page->get_page_number()))
        << context << ": live page " << page->get_page_number().text() << " handed out again";
  }
  mem->rollback_uncommitted_writes();
  mem.reset();
  // The repaired state was made durable: a clean reopen sees the same tree.
  auto again = open_disk(disk);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->needs_repair()) << context;
  EXPECT_EQ(*RawTreeWalker::data_tag(*again), *tag) << context;
}

// A clean file whose data root is a tree tagged 1.
std::vector<std::uint8_t> base_image(CommitProtocol protocol) {
  auto disk = std::make_shared<CrashDisk>();
  auto mem = open_disk(disk);
  EXPECT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  const auto t1 = build_raw_tree(*mem, off, 1, 3);
  EXPECT_TRUE(mem->commit({t1, {}, {}}, 1, SyncMode::Full, protocol));
  mem.reset();
  return disk->durable_image();
}

// A write transaction replacing the tree with one tagged 2, then a second commit releasing the
// old tree's pages; stops at the first failure.
void run_sequence(TransactionalMemory& mem, CommitProtocol protocol) {
  if (!mem.mark_recovery_required()) return;
  const auto old_pages = RawTreeWalker::reachable(mem);
  auto off = PageTracker::off();
  TreeRoot t2;
  try {
    t2 = build_raw_tree(mem, off, 2, 4);
  } catch (const std::runtime_error&) {
    return;
  }
  if (!mem.commit({t2, {}, {}}, 2, SyncMode::Full, protocol)) return;
  for (const auto& page : old_pages)
    if (!mem.free(page, off)) return;
  (void)mem.commit({t2, {}, {}}, 3, SyncMode::Full, protocol);
}

TEST(PageManagerCrash, PowerLossAtEveryWriteLeavesTheOldOrTheNewState) {
  for (const auto protocol : {CommitProtocol::OnePhase, CommitProtocol::TwoPhase}) {
    const auto base = base_image(protocol);
    std::uint64_t total;
    {
      auto disk = std::make_shared<CrashDisk>(base);
      auto mem = open_disk(disk);
      run_sequence(*mem, protocol);
      mem.reset();
      total = disk->operations();
      expect_consistent(disk, {2}, "complete sequence");
    }
    ASSERT_GT(total, 10u);
    for (std::uint64_t i = 0; i <= total; ++i) {
      for (const auto mode : {LossMode::KeepAll, LossMode::DropAll, LossMode::Random}) {
        auto disk = std::make_shared<CrashDisk>(base);
        {
          auto mem = open_disk(disk);
          disk->fail_after(i);
          run_sequence(*mem, protocol);
        }
        disk->power_loss(mode, i);
        expect_consistent(disk, {1, 2},
                          fmt::format("{}-phase, stop after {} of {} operations, loss mode {}",
                                      protocol == CommitProtocol::TwoPhase ? 2 : 1, i, total,
                                      static_cast<int>(mode)));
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
    RawTreeWalker walker;
    mem->begin_repair();
    ASSERT_TRUE(
        walker.for_each_page(*mem, [&](PageNumber p) { return mem->mark_page_allocated(p); }));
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
    const auto t2 = build_raw_tree(*mem, off, 2, 2);
    disk->fail_after(1);
    ASSERT_FALSE(mem->commit({t2, {}, {}}, 2, SyncMode::Full, CommitProtocol::OnePhase));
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
    const auto t2 = build_raw_tree(*mem, off, 2, 2);
    ASSERT_TRUE(mem->commit({t2, {}, {}}, 2, SyncMode::Full, CommitProtocol::OnePhase));
    disk->fail_after(0); // dies with the file open
  }
  disk->power_loss(LossMode::KeepAll);
  auto image = disk->durable_image();
  {
    // Damage the newest tree's root page, as a torn write would.
    auto probe = open_disk(std::make_shared<CrashDisk>(image));
    const auto root = probe->get_data_root();
    ASSERT_TRUE(root);
    const auto offset = root->root_page.address(kPage, (64 + 1) * kPage, kPage);
    image[offset + 100] ^= 0xFF;
  }
  auto damaged = std::make_shared<CrashDisk>(image);
  expect_consistent(damaged, {1}, "damaged primary tree");
}

// The allocator-state table of file format 3, kept in memory.
class MapTable final : public AllocatorStateTable {
public:
  std::map<AllocatorStateKey, std::vector<std::uint8_t>> entries;
  std::expected<void, StorageError> insert(AllocatorStateKey key,
                                           std::span<const std::uint8_t> value) override {
    entries[key].assign(value.begin(), value.end());
    return {};
  }
  std::expected<void, StorageError> replace_in_place(AllocatorStateKey key,
                                                     std::span<const std::uint8_t> value) override {
    auto it = entries.find(key);
    if (it == entries.end() || it->second.size() != value.size())
      return std::unexpected(StorageError::corrupted("no such entry"));
    it->second.assign(value.begin(), value.end());
    return {};
  }
  std::expected<std::optional<std::vector<std::uint8_t>>, StorageError>
  get(AllocatorStateKey key) const override {
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::vector<std::pair<AllocatorStateKey, std::vector<std::uint8_t>>>, StorageError>
  region_entries() const override {
    std::vector<std::pair<AllocatorStateKey, std::vector<std::uint8_t>>> out;
    for (const auto& [k, v] : entries)
      if (k.tag == AllocatorStateKey::Tag::Region) out.emplace_back(k, v);
    return out;
  }
};

PageManagerOptions format_3() {
  PageManagerOptions options = small_regions();
  options.create_format = FILE_FORMAT_VERSION3;
  return options;
}

// A format-3 file whose process died right after a commit that saved the allocator state into
// `table`; `live` receives the pages of its tree.
std::shared_ptr<CrashDisk> died_after_saving_state(MapTable& table, std::set<PageNumber>& live) {
  auto disk = std::make_shared<CrashDisk>();
  auto mem = *TransactionalMemory::open(std::move(*CrashBackend::create(disk)), format_3());
  EXPECT_EQ(mem->file_format(), 3);
  EXPECT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  const auto t = build_raw_tree(*mem, off, 5, 6);
  const auto regions = mem->reserve_allocator_state(table, 1);
  EXPECT_TRUE(regions);
  EXPECT_FALSE(*mem->try_save_allocator_state(table, *regions + 1));
  EXPECT_TRUE(*mem->try_save_allocator_state(table, *regions));
  EXPECT_TRUE(mem->commit({t, {}, {}}, 1, SyncMode::Full, CommitProtocol::TwoPhase));
  EXPECT_TRUE(*mem->is_valid_allocator_state(table));
  live = RawTreeWalker::reachable(*mem);
  die(disk, mem);
  return disk;
}

TEST(PageManagerAllocatorState, SavedStateIsLoadedInsteadOfARepair) {
  const auto options = format_3();
  MapTable table;
  std::set<PageNumber> live;
  const auto disk = died_after_saving_state(table, live);
  auto mem = *TransactionalMemory::open(std::move(*CrashBackend::create(disk)), options);
  ASSERT_TRUE(mem->needs_repair());
  ASSERT_TRUE(*mem->is_valid_allocator_state(table));
  ASSERT_TRUE(mem->load_allocator_state(table));
  EXPECT_FALSE(mem->needs_recovery());
  ASSERT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  for (int i = 0; i < 300; ++i)
    ASSERT_FALSE(live.contains(mem->allocate(kPage, off)->get_page_number()));

  // A state saved by another transaction is not current; a damaged one is refused.
  MapTable stale = table;
  stale.entries[AllocatorStateKey::transaction_id()] = std::vector<std::uint8_t>(8, 9);
  EXPECT_FALSE(*mem->is_valid_allocator_state(stale));
  MapTable broken = table;
  broken.entries[AllocatorStateKey::for_region(0)][20] ^= 0xFF;
  EXPECT_FALSE(mem->load_allocator_state(broken));
}

TEST(PageManagerAllocatorState, RegionEntryOfTheWrongPageCountIsCorrupted) {
  MapTable table;
  std::set<PageNumber> live;
  const auto image = died_after_saving_state(table, live)->durable_image();
  const auto last = static_cast<std::uint32_t>(table.region_entries()->size() - 1);
  ASSERT_GE(last, 1u);
  const struct {
    const char* what;
    std::uint32_t region;
    std::uint32_t pages;
  } cases[] = {{"a full region saved with 10 pages", 0, 10},
               {"the last region saved without pages", last, 0}};
  for (const auto& c : cases) {
    MapTable damaged = table;
    damaged.entries[AllocatorStateKey::for_region(c.region)] =
        BuddyAllocator(c.pages, 64).to_bytes();
    auto disk = std::make_shared<CrashDisk>(image);
    auto mem = *TransactionalMemory::open(std::move(*CrashBackend::create(disk)), format_3());
    const auto loaded = mem->load_allocator_state(damaged);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_TRUE(loaded.error().is<Corrupted>()) << c.what;
    // Nothing was taken over: the full repair still works from the trees.
    RawTreeWalker walker;
    ASSERT_TRUE(repair_allocators(*mem, walker)) << c.what;
    EXPECT_EQ(RawTreeWalker::reachable(*mem), live) << c.what;
  }
}

TEST(AllocatorStateKey, StoredFormAndOrder) {
  EXPECT_EQ(AllocatorStateKey::for_region(0x01020304).to_bytes(),
            (std::array<std::uint8_t, 5>{0, 4, 3, 2, 1}));
  EXPECT_LT(AllocatorStateKey::for_region(7), AllocatorStateKey::free_index());
  EXPECT_LT(AllocatorStateKey::free_index(), AllocatorStateKey::transaction_id());
  EXPECT_EQ(*AllocatorStateKey::from_bytes(AllocatorStateKey::for_region(9).to_bytes()),
            AllocatorStateKey::for_region(9));
  const std::uint8_t bad_tag[] = {3, 0, 0, 0, 0};
  EXPECT_TRUE(AllocatorStateKey::from_bytes(bad_tag).error().is<Corrupted>());
  EXPECT_TRUE(AllocatorStateKey::from_bytes(std::span(bad_tag).first(4)).error().is<Corrupted>());
}

} // namespace
} // namespace vora::tree_store::page_store
