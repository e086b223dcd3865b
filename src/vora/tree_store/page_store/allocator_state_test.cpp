// Saving and loading the allocator state of file format 3 through its table, and the keys of
// that table.
#include <map>

#include <gtest/gtest.h>

#include "vora/tree_store/page_store/crash_fixture.hpp"
#include "vora/tree_store/page_store/tagged_tree.hpp"

namespace vora::tree_store::page_store {
namespace {

using file_backend::CrashBackend;
using file_backend::CrashDisk;

constexpr std::uint32_t kPage = 4096;

// The allocator-state table of file format 3, kept in memory.
class MapTable final : public AllocatorStateTable {
public:
  // Ordered by key, and public so that a test can damage one entry without going through the
  // interface.
  std::map<AllocatorStateKey, std::vector<std::uint8_t>> entries;
  std::expected<void, StorageError> insert(AllocatorStateKey key,
                                           std::span<const std::uint8_t> value) override {
    entries[key].assign(value.begin(), value.end());
    return {};
  }
  // Overwrites only: the key must exist and the new value must have the old length, otherwise the
  // map stays as it was and the caller gets Corrupted. This is stricter than insert, which creates
  // or replaces an entry at any length, so a save into entries of the wrong size fails here.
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
    // A missing key is an empty optional, not an error.
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::vector<std::pair<AllocatorStateKey, std::vector<std::uint8_t>>>, StorageError>
  region_entries() const override {
    std::vector<std::pair<AllocatorStateKey, std::vector<std::uint8_t>>> out;
    // Copies in key order and leaves out entries with another tag, such as the free index and the
    // transaction id.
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
  // The order matters: the entries are reserved before they are filled, the state is saved before
  // the commit it belongs to, and the live pages are collected while the manager is still open.
  auto disk = std::make_shared<CrashDisk>();
  auto mem = *TransactionalMemory::open(std::move(*CrashBackend::create(disk)), format_3());
  EXPECT_EQ(mem->file_format(), 3);
  EXPECT_TRUE(mem->mark_recovery_required());
  auto off = PageTracker::off();
  const auto t = build_tagged_tree(*mem, off, 5, 6);
  // The 1 is the transaction id that the commit below uses too; a state stored under another id
  // does not count as valid.
  const auto regions = mem->reserve_allocator_state(table, 1);
  EXPECT_TRUE(regions);
  // A region count other than the reserved one is turned down with false rather than an error, and
  // the matching count still succeeds afterwards.
  EXPECT_FALSE(*mem->try_save_allocator_state(table, *regions + 1));
  EXPECT_TRUE(*mem->try_save_allocator_state(table, *regions));
  EXPECT_TRUE(mem->commit({t, {}, {}}, 1, SyncMode::Full, CommitProtocol::TwoPhase));
  EXPECT_TRUE(*mem->is_valid_allocator_state(table));
  live = TaggedTreeWalker::reachable(*mem);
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
  // None of 300 new pages may belong to the tree; a loaded state that had lost a page in use could
  // hand it out here.
  for (int i = 0; i < 300; ++i)
    ASSERT_FALSE(live.contains(mem->allocate(kPage, off)->get_page_number()));

  // A state saved by another transaction is not current; a damaged one is refused.
  MapTable stale = table;
  // Eight bytes of 9 form an id other than the 1 the state was saved under. The region entries
  // stay intact, so the id alone makes this copy stale.
  stale.entries[AllocatorStateKey::transaction_id()] = std::vector<std::uint8_t>(8, 9);
  EXPECT_FALSE(*mem->is_valid_allocator_state(stale));
  MapTable broken = table;
  // In a record laid out by BuddyAllocator::to_bytes, byte 20 is the low byte of the fourth end
  // offset (8 + 4 * 3), so the flip moves the boundary between two stored bitmaps.
  broken.entries[AllocatorStateKey::for_region(0)][20] ^= 0xFF;
  EXPECT_FALSE(mem->load_allocator_state(broken));
}

TEST(PageManagerAllocatorState, RegionEntryOfTheWrongPageCountIsCorrupted) {
  MapTable table;
  std::set<PageNumber> live;
  const auto image = died_after_saving_state(table, live)->durable_image();
  // Regions count from 0, so the last one is the number of entries less one. It must differ from
  // region 0, or both cases would damage the same entry.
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
    // Both records are well formed by themselves: 10 pages in a capacity of 64, or none, pass the
    // checks of BuddyAllocator::from_bytes. The refusal therefore has to come from comparing the
    // record with the file's own region.
    damaged.entries[AllocatorStateKey::for_region(c.region)] =
        BuddyAllocator(c.pages, 64).to_bytes();
    // Every case starts from its own copy of the image, so neither the load nor the repair of one
    // case reaches the next.
    auto disk = std::make_shared<CrashDisk>(image);
    auto mem = *TransactionalMemory::open(std::move(*CrashBackend::create(disk)), format_3());
    const auto loaded = mem->load_allocator_state(damaged);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_TRUE(loaded.error().is<Corrupted>()) << c.what;
    // Nothing was taken over: the full repair still works from the trees.
    TaggedTreeWalker walker;
    ASSERT_TRUE(repair_allocators(*mem, walker)) << c.what;
    EXPECT_EQ(TaggedTreeWalker::reachable(*mem), live) << c.what;
  }
}

TEST(AllocatorStateKey, StoredFormAndOrder) {
  // One tag byte, 0 for a region, then the region number with its low byte first.
  EXPECT_EQ(AllocatorStateKey::for_region(0x01020304).to_bytes(),
            (std::array<std::uint8_t, 5>{0, 4, 3, 2, 1}));
  EXPECT_LT(AllocatorStateKey::for_region(7), AllocatorStateKey::free_index());
  EXPECT_LT(AllocatorStateKey::free_index(), AllocatorStateKey::transaction_id());
  EXPECT_EQ(*AllocatorStateKey::from_bytes(AllocatorStateKey::for_region(9).to_bytes()),
            AllocatorStateKey::for_region(9));
  // Tag 3 is unknown, and four bytes are one short of a key.
  const std::uint8_t bad_tag[] = {3, 0, 0, 0, 0};
  EXPECT_TRUE(AllocatorStateKey::from_bytes(bad_tag).error().is<Corrupted>());
  EXPECT_TRUE(AllocatorStateKey::from_bytes(std::span(bad_tag).first(4)).error().is<Corrupted>());
}

} // namespace
} // namespace vora::tree_store::page_store
