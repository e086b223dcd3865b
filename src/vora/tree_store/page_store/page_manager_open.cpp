// Creation, opening with repair detection, repair support and closing of the page manager.
#include <bit>
#include <cstring>
#include <exception>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"
#include "vora/tree_store/page_store/page_manager.hpp"

namespace vora::tree_store::page_store {

namespace {

// 4 GiB, used when the options name no region size; initialize still caps it by the page size.
constexpr std::uint64_t kDefaultRegionSize = std::uint64_t{1} << 32;
constexpr std::uint64_t kMinNewFileBytes = 1 << 20;
// Only used to estimate how much room the free index needs in a new file; the file does not get
// this many regions.
constexpr std::uint32_t kNewFileRegions = 1000;

std::unexpected<DatabaseError> not_a_database() {
  return std::unexpected(DatabaseError{
      StorageError::io(platform::IoError::other("invalid data: not a vora database file"))});
}

std::unexpected<DatabaseError> corrupted(std::string detail) {
  return std::unexpected(DatabaseError{StorageError::corrupted(std::move(detail))});
}

// Smallest order whose block of 2^order pages holds the given number of pages. For 5 pages,
// bit_width(4) is 3, a block of 8; for 4 pages, bit_width(3) is 2, a block of 4. Zero counts as
// one page, which keeps the subtraction from wrapping.
std::uint8_t order_of_pages(std::uint64_t pages) {
  return static_cast<std::uint8_t>(std::bit_width(std::max<std::uint64_t>(pages, 1) - 1));
}

// Whether the allocators hold every root page of the slot as allocated. A saved state that does
// not is stale or damaged (a file left open whose recovery flag was lost, say): trusting it would
// hand out committed pages again.
bool holds_roots(const RegionAllocators& allocators, const CommitSlot& slot,
                 const DatabaseLayout& layout) {
  for (const auto* root : {&slot.data_root, &slot.system_root, &slot.freed_root}) {
    // An empty root has no page to check, so a slot without trees passes.
    if (!*root) continue;
    const PageNumber page = (*root)->root_page;
    // The layout check comes first because the page number comes from the file, and it keeps the
    // region index inside the vector.
    if (!page_in_layout(page, layout) ||
        !allocators.regions[page.region].is_allocated(page.index, page.order))
      return false;
  }
  return true;
}

} // namespace

// Sets up the storage only. state_ stays empty until initialize reaches its end, and close() tests
// for that.
TransactionalMemory::TransactionalMemory(std::unique_ptr<StorageBackend> file,
                                         const PageManagerOptions& options)
    : storage_(std::move(file), options.page_size, options.read_cache_bytes,
               options.write_cache_bytes) {}

std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError>
TransactionalMemory::open(std::unique_ptr<StorageBackend> file, const PageManagerOptions& options) {
  // The upper bound keeps the page size within the 32-bit header field, and the lower bound lets
  // the whole file header fit into the first page.
  KESTRUM_INVARIANT(std::has_single_bit(options.page_size) && options.page_size >= DB_HEADER_SIZE &&
                        options.page_size <= (std::uint64_t{1} << 31),
                    "page size must be a power of two of at least 320 bytes");
  std::shared_ptr<TransactionalMemory> mem(new TransactionalMemory(std::move(file), options));
  if (auto ok = mem->initialize(options); !ok) {
    // Not opened: closing must write nothing.
    mem->needs_recovery_.store(true);
    return std::unexpected(ok.error());
  }
  return mem;
}

// Writes a new file in two durable steps: first the header without its magic number together with
// the allocators, then the complete header. A crash between the two leaves a file that opening
// rejects as no database, rather than one with half-written allocators.
std::expected<void, StorageError>
TransactionalMemory::create_database(const PageManagerOptions& options, std::uint64_t region_size) {
  const auto page_size = static_cast<std::uint32_t>(options.page_size);
  const auto capacity = static_cast<std::uint32_t>(region_size / page_size);
  const std::uint64_t index_len = RegionFreeIndex(kNewFileRegions, kOrders).to_bytes().size();
  const std::uint64_t index_pages = (index_len + page_size - 1) / page_size;
  // Asks for 1 MiB or ten pages, whichever is more, plus room for the index. With 4096-byte pages
  // ten pages are 40960 bytes, so 1 MiB wins; with 1 MiB pages it is 10 MiB.
  const std::uint64_t wished =
      std::max<std::uint64_t>(kMinNewFileBytes, 10ull * page_size) + index_pages * page_size;
  const auto layout = DatabaseLayout::for_usable_bytes(wished, capacity, page_size);
  auto len = storage_.file_len();
  if (!len) return std::unexpected(len.error());
  // The file is only ever grown here; a longer one keeps its length.
  if (*len < layout.total_length()) {
    if (auto r = storage_.resize_file(layout.total_length()); !r) return r;
  }
  auto allocators = RegionAllocators::create(layout);
  // Measured again on the index really built, since the length above was for an assumed number of
  // regions.
  const std::uint64_t pages = (allocators.free_index.to_bytes().size() + page_size - 1) / page_size;
  const std::uint8_t order = order_of_pages(pages);
  const auto index = allocators.regions[0].allocate(order);
  KESTRUM_INVARIANT(index.has_value(), "region 0 cannot hold the free-index page");

  FileHeader header;
  // Both slots get the version, because the format is read from whichever slot is primary.
  for (auto& slot : header.slots) slot.version = options.create_format;
  header.two_phase_used = true;
  header.page_size = page_size;
  header.region_header_pages = layout.full_region.header_pages;
  header.region_max_data_pages = capacity;
  header.set_layout(layout);
  header.free_index_page = PageNumber{0, *index, order};
  {
    auto page = storage_.write(0, DB_HEADER_SIZE, Overwrite::Yes);
    if (!page) return std::unexpected(page.error());
    const auto bytes = header.to_bytes(WithMagic::No);
    std::memcpy(page->mem_mut().data(), bytes.data(), bytes.size());
  }
  if (auto w = allocators.write_to_file(header.free_index_page, layout, storage_); !w) return w;
  // This flush must come before the header with the magic number is written. Otherwise the disk
  // could keep the magic and lose the allocators.
  if (auto f = storage_.flush(SyncMode::Full); !f) return f;
  if (auto w = write_header_of(header, {header.slots[0].to_bytes(), header.slots[1].to_bytes()});
      !w)
    return w;
  return storage_.flush(SyncMode::Full);
}

// Opens an existing or new file and decides whether it can be trusted. A clean format-3 file gets
// all-free allocators until load_allocator_state runs; a clean format-2 file gets those stored in
// its region headers; anything else is marked for repair on disk before this returns. state_ is
// filled only at the end, so an error on the way leaves nothing for close() to write.
std::expected<void, DatabaseError>
TransactionalMemory::initialize(const PageManagerOptions& options) {
  std::uint64_t region_size = options.region_size.value_or(kDefaultRegionSize);
  // Caps a region at one block of the highest order. The cap keeps the value a power of two,
  // because both operands are, which the check below requires.
  region_size = std::min(region_size, options.page_size << kMaxOrder);
  KESTRUM_INVARIANT(std::has_single_bit(region_size) && region_size >= options.page_size,
                    "region size must be a power of two");
  auto wrap = [](const StorageError& e) { return std::unexpected(DatabaseError{e}); };

  auto len = storage_.file_len();
  if (!len) return wrap(len.error());
  // Only a file of length zero is initialised. One with 1 byte is already rejected as foreign, so
  // existing content is not overwritten. After creation the new header is read back through the
  // same path as any other.
  if (*len == 0 && options.allow_initialize == Initialize::Allowed) {
    if (auto c = create_database(options, region_size); !c) return wrap(c.error());
    len = storage_.file_len();
    if (!len) return wrap(len.error());
  } else if (*len < MAGICNUMBER.size()) {
    return not_a_database();
  } else {
    auto magic = storage_.read_uncached(0, MAGICNUMBER.size());
    if (!magic) return wrap(magic.error());
    if (!std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), magic->begin()))
      return not_a_database();
  }
  // The page size is at least DB_HEADER_SIZE, so past this check the header read lies within the
  // file.
  if (*len < options.page_size) return corrupted("file shorter than its header page");
  auto raw = storage_.read_uncached(0, DB_HEADER_SIZE);
  if (!raw) return wrap(raw.error());
  auto decoded = FileHeader::from_bytes(std::span(*raw).first<DB_HEADER_SIZE>());
  if (!decoded) return std::unexpected(decoded.error());
  FileHeader header = decoded->header;
  if (header.page_size != options.page_size)
    return corrupted(fmt::format("page size {} differs from the configured {}", header.page_size,
                                 options.page_size));
  // Has to precede the first use of header.layout(), which works with these numbers.
  if (!header.geometry_valid()) return corrupted("header describes an impossible region geometry");

  const bool layout_usable =
      header.full_region_count != 0 || header.trailing_region_data_pages != 0;
  // A header describing no regions counts as a different length; the short circuit avoids
  // computing a layout from it.
  const bool length_differs = !layout_usable || header.layout().total_length() != *len;
  // A cleanly closed format-2 file keeps its allocators in the region headers and the free-index
  // page. Damage there does not reach the trees, which are the truth: such a file is repaired
  // from them rather than refused. A primary slot that fails its checksum is not trusted either,
  // clean or not: the choice of the primary slot below decides what the file holds.
  const bool closed_cleanly =
      !header.recovery_required && !length_differs && !decoded->repair.primary_damaged;
  std::optional<RegionAllocators> allocators;
  if (closed_cleanly && header.primary().version != FILE_FORMAT_VERSION3) {
    // Loaded only when the length matches the header, since the layout tells where the region
    // headers are.
    auto loaded =
        RegionAllocators::load_from_file(header.free_index_page, header.layout(), storage_);
    // Three outcomes: a plausible state is kept, a corrupted or implausible one leaves allocators
    // empty and so leads to repair, and any other error, such as failed I/O, ends the opening.
    if (loaded && holds_roots(*loaded, header.primary(), header.layout()))
      allocators = std::move(*loaded);
    else if (!loaded && !loaded.error().is<Corrupted>())
      return wrap(loaded.error());
  }
  const bool recovering =
      !closed_cleanly || (header.primary().version != FILE_FORMAT_VERSION3 && !allocators);
  if (recovering) {
    // Not closed cleanly, changed size, or damaged allocators: take the layout from the length.
    auto layout = DatabaseLayout::from_file_length(*len, header.region_header_pages,
                                                   header.region_max_data_pages, header.page_size);
    if (layout.num_regions() == 0) return corrupted("file holds no complete region");
    // With 4096-byte pages, 100 stray bytes at the end cannot form a page, so the file is cut back
    // by those 100.
    if (layout.total_length() < *len) {
      // The tail cannot hold a page: cut it so the file matches its layout.
      if (auto r = storage_.resize_file(layout.total_length()); !r) return wrap(r.error());
      *len = layout.total_length();
    }
    // From here on the header describes the file as it is, not as it was when last written.
    header.set_layout(layout);
    header.recovery_required = true;
    KESTRUM_INVARIANT(!decoded->repair.invalid_magic_number, "magic number changed");
    // Must come before the header is written and before the format is taken from the primary slot
    // below.
    if (auto c = header.choose_primary_slot(decoded->repair); !c) return wrap(c.error());
    if (auto w = write_header_of(header, decoded->slot_bytes); !w) return wrap(w.error());
    // The flag is durable before a repair can begin, so a crash during the repair leads to another
    // one.
    if (auto f = storage_.flush(SyncMode::Full); !f) return wrap(f.error());
  }
  const auto layout = header.layout();
  KESTRUM_INVARIANT(layout.total_length() == *len, "layout differs from the file after repair");
  file_format_ = header.primary().version;
  page_size_ = header.page_size;
  full_region_pages_ = header.region_max_data_pages;
  region_size_ = layout.full_region.len();
  region_header_size_ = layout.full_region.data_section_offset();
  // Format 3, or a file to repair: every page free until the state is loaded or rebuilt.
  if (!allocators) allocators = RegionAllocators::create(layout);
  // The raw slot records are kept beside the decoded header, so that swap_primary_slot can still
  // check the checksum of the other slot.
  state_.emplace(ManagerState{std::move(header), std::move(*allocators), decoded->slot_bytes});
  publish_layout(layout);
  // While this is true, close() writes nothing. A repair or a loaded allocator state clears it.
  needs_recovery_.store(recovering, std::memory_order_release);
  return {};
}

// Reads the flag in the header, which is not the same as needs_recovery(): after end_repair the
// header flag is still set while needs_recovery_ is already false, so that closing can finish the
// job.
bool TransactionalMemory::needs_repair() const {
  std::lock_guard lock(state_mutex_);
  return state_->header.recovery_required;
}

// Copies header and slots under the mutex and writes after releasing it, so the write works on one
// consistent snapshot.
std::expected<void, StorageError> TransactionalMemory::write_header() {
  FileHeader copy;
  std::array<SlotBytes, 2> slots;
  {
    std::lock_guard lock(state_mutex_);
    copy = state_->header;
    slots = state_->slot_bytes;
  }
  return write_header_of(copy, slots);
}

// To be called before the first change of a session. The flush makes the flag durable ahead of
// later page writes, so a crash among them is noticed at the next opening.
std::expected<void, StorageError> TransactionalMemory::mark_recovery_required() {
  std::lock_guard lock(state_mutex_);
  // A repair leaves the flag set on disk, which makes this a no-op after it.
  if (state_->header.recovery_required) return {};
  state_->header.recovery_required = true;
  if (auto w = write_state_header(*state_); !w) return w;
  return storage_.flush(SyncMode::Full);
}

// Declares every page free. The caller must then mark each page in use and call end_repair; an
// allocation made before that could hand out a live page.
void TransactionalMemory::begin_repair() {
  std::lock_guard lock(state_mutex_);
  state_->allocators = RegionAllocators::create(state_->header.layout());
}

// Finishes a rebuild started by begin_repair. All live pages must be marked by now, because a
// format-2 file claims its free-index page here from those still free.
std::expected<void, StorageError> TransactionalMemory::end_repair() {
  if (file_format_ != FILE_FORMAT_VERSION3) {
    // Called before the lock below, since it takes the same mutex itself.
    if (auto e = ensure_free_index_page(); !e) return e;
  }
  std::lock_guard lock(state_mutex_);
  if (file_format_ != FILE_FORMAT_VERSION3) {
    if (auto w = state_->allocators.write_to_file(state_->header.free_index_page,
                                                  state_->header.layout(), storage_);
        !w)
      return w;
  }
  // The flag stays set in the file until a clean close: the repair commit that follows may
  // shrink the file, and a crash then must repair again rather than trust stale region headers.
  state_->header.recovery_required = true;
  if (auto w = write_state_header(*state_); !w) return w;
  needs_recovery_.store(false, std::memory_order_release);
  return storage_.flush(SyncMode::Full);
}

// Makes the other slot primary, for when the tree of the current one turns out to be damaged. Only
// the header in memory changes; end_repair, for one, writes it out.
std::expected<void, StorageError> TransactionalMemory::swap_primary_slot() {
  std::lock_guard lock(state_mutex_);
  // XOR with 1 picks the other slot: 0 gives 1 and 1 gives 0.
  if (!CommitSlot::checksum_matches(state_->slot_bytes[state_->header.primary_slot ^ 1]))
    return std::unexpected(StorageError::corrupted("the other commit slot is damaged"));
  state_->header.swap_primary();
  return {};
}

bool TransactionalMemory::used_two_phase() const {
  std::lock_guard lock(state_mutex_);
  return state_->header.two_phase_used;
}

// Makes sure the free index has an allocated block large enough for its present size. It first
// tries to claim the block named in the header and otherwise allocates a new one and records it
// durably. Callers must not hold the mutex.
std::expected<void, StorageError> TransactionalMemory::ensure_free_index_page() {
  KESTRUM_INVARIANT(file_format_ != FILE_FORMAT_VERSION3, "free-index page of a format-3 file");
  std::uint64_t needed;
  {
    std::lock_guard lock(state_mutex_);
    auto& state = *state_;
    needed = state.allocators.free_index.to_bytes().size();
    const PageNumber page = state.header.free_index_page;
    // The layout check must pass before the region number is used as an index below.
    if (page_in_layout(page, state.header.layout()) && page.length(page_size_) >= needed) {
      // The stored page number is untrusted: reuse it only when its block is really free. A
      // block already in use belongs to something else (a tree page after a repair), and the
      // free index written into it would overwrite that.
      if (state.allocators.regions[page.region].mark_allocated(page.index, page.order)) return {};
    }
  }
  // For 9000 bytes and 4096-byte pages this gives 3 pages and so order 2, a block of 4 pages.
  const std::uint8_t order = order_of_pages((needed + page_size_ - 1) / page_size_);
  std::lock_guard lock(state_mutex_);
  auto page = allocate_block(*state_, order);
  if (!page) return std::unexpected(page.error());
  state_->header.free_index_page = *page;
  if (auto w = write_state_header(*state_); !w) return w;
  return storage_.flush(SyncMode::Full);
}

// Replaces the allocators with those saved in the table, which spares a format-3 file the walk
// through its trees. Everything is decoded and checked in local variables first, so a corrupt
// table leaves the current allocators as they were. The table must belong to the last committed
// transaction; is_valid_allocator_state tells whether it does.
std::expected<void, StorageError>
TransactionalMemory::load_allocator_state(const AllocatorStateTable& table) {
  auto valid = is_valid_allocator_state(table);
  if (!valid) return std::unexpected(valid.error());
  KESTRUM_INVARIANT(*valid, "loading an allocator state that is not current");
  auto entries = table.region_entries();
  if (!entries) return std::unexpected(entries.error());
  std::vector<BuddyAllocator> regions;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto& [key, value] = (*entries)[i];
    // Entries must be regions 0, 1, 2 and so on without a gap, because the position in the vector
    // serves as the region number.
    if (key.tag != AllocatorStateKey::Tag::Region || key.region != i)
      return std::unexpected(StorageError::corrupted("allocator state regions out of order"));
    auto allocator = BuddyAllocator::from_bytes(value);
    if (!allocator) return std::unexpected(allocator.error());
    if (allocator->page_capacity() != full_region_pages_)
      return std::unexpected(StorageError::corrupted("allocator state of another region size"));
    regions.push_back(std::move(*allocator));
  }
  // When the state was saved every region but the last was full; the last one may since have
  // grown or shrunk with the file, which `follow_layout` below takes care of.
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::uint32_t pages = regions[i].len();
    // With 64-page regions, lengths 64, 64, 10 pass, while 64, 10, 64 fail at region 1; a last
    // region of 0 pages fails too.
    if (i + 1 < regions.size() ? pages != full_region_pages_ : pages == 0)
      return std::unexpected(StorageError::corrupted(
          fmt::format("allocator state of region {} manages {} pages", i, pages)));
  }
  auto index_bytes = table.get(AllocatorStateKey::free_index());
  if (!index_bytes) return std::unexpected(index_bytes.error());
  if (!*index_bytes || regions.empty())
    return std::unexpected(StorageError::corrupted("allocator state is incomplete"));
  auto index = RegionFreeIndex::from_bytes(**index_bytes);
  if (!index) return std::unexpected(index.error());
  if (index->capacity() < regions.size())
    return std::unexpected(StorageError::corrupted("allocator state free index too small"));
  {
    std::lock_guard lock(state_mutex_);
    // Drops what the index knows of regions that have no allocator. With 3 saved regions, that is
    // everything from region 3 on.
    index->forget_regions_from(static_cast<std::uint32_t>(regions.size()));
    RegionAllocators loaded{std::move(*index), std::move(regions)};
    const auto layout = state_->header.layout();
    if (auto f = loaded.follow_layout(layout); !f) return f;
    for (std::uint32_t i = 0; i < layout.num_regions(); ++i)
      KESTRUM_INVARIANT(loaded.regions[i].len() == layout.region_geometry(i).num_pages,
                        "loaded allocators do not follow the layout");
    state_->allocators = std::move(loaded);
  }
  if (file_format_ != FILE_FORMAT_VERSION3) {
    if (auto e = ensure_free_index_page(); !e) return e;
  }
  std::lock_guard lock(state_mutex_);
  // Cleared in memory only. Because of that, the next mark_recovery_required writes the flag again
  // instead of returning early.
  state_->header.recovery_required = false;
  needs_recovery_.store(false, std::memory_order_release);
  return {};
}

// First step of saving the allocators in a table: inserts zero-filled entries of the final sizes.
// Inserting can itself use pages and so change the allocators, which is why the real contents
// follow later, written in place by save_allocator_state. The region count returned is to be
// passed to try_save_allocator_state.
std::expected<std::uint32_t, StorageError>
TransactionalMemory::reserve_allocator_state(AllocatorStateTable& table,
                                             std::uint64_t transaction_id) {
  std::uint32_t regions;
  std::uint64_t index_len;
  std::vector<std::uint64_t> sizes;
  {
    std::lock_guard lock(state_mutex_);
    regions = state_->header.layout().num_regions();
    index_len = state_->allocators.free_index.to_bytes().size();
    sizes = state_->allocators.state_sizes();
  }
  for (std::uint32_t i = 0; i < regions; ++i) {
    const std::vector<std::uint8_t> zeros(sizes[i], 0);
    if (auto r = table.insert(AllocatorStateKey::for_region(i), zeros); !r)
      return std::unexpected(r.error());
  }
  const std::vector<std::uint8_t> zeros(index_len, 0);
  if (auto r = table.insert(AllocatorStateKey::free_index(), zeros); !r)
    return std::unexpected(r.error());
  std::array<std::uint8_t, 8> id{};
  // The id is stored with its real value at once. The state counts as current only if this very
  // transaction is the last one committed.
  store_u64(id, transaction_id);
  if (auto r = table.insert(AllocatorStateKey::transaction_id(), id); !r)
    return std::unexpected(r.error());
  return regions;
}

// Overwrites the reserved entries with the present allocators, without inserting anything. The
// mutex is held just while each piece is serialised, not during the table write, so the allocators
// should not change between the first region and the index.
std::expected<void, StorageError>
TransactionalMemory::save_allocator_state(AllocatorStateTable& table, std::uint32_t regions) {
  for (std::uint32_t i = 0; i < regions; ++i) {
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard lock(state_mutex_);
      bytes = state_->allocators.regions[i].to_bytes();
    }
    if (auto r = table.replace_in_place(AllocatorStateKey::for_region(i), bytes); !r) return r;
  }
  std::vector<std::uint8_t> index;
  {
    std::lock_guard lock(state_mutex_);
    index = state_->allocators.free_index.to_bytes();
  }
  return table.replace_in_place(AllocatorStateKey::free_index(), index);
}

std::expected<bool, StorageError>
TransactionalMemory::try_save_allocator_state(AllocatorStateTable& table, std::uint32_t regions) {
  PageNumber index_page;
  {
    std::lock_guard lock(state_mutex_);
    // False means the reservation no longer fits and nothing was written. If 3 regions were
    // reserved and the file has since grown to 4, there is no entry for region 3.
    if (state_->header.layout().num_regions() != regions) return false;
    index_page = state_->header.free_index_page;
  }
  if (file_format_ == FILE_FORMAT_VERSION3) {
    if (auto s = save_allocator_state(table, regions); !s) return std::unexpected(s.error());
    return true;
  }
  // A format-2 file saves its state with the free-index page shown as free: whoever loads it
  // claims that page again.
  auto off = PageTracker::off();
  if (auto f = free(index_page, off); !f) return std::unexpected(f.error());
  auto saved = save_allocator_state(table, regions);
  // Claimed again before the result of the save is looked at, so that a failed save does not leave
  // the page free in memory.
  if (auto m = mark_page_allocated(index_page); !m) return std::unexpected(m.error());
  if (!saved) return std::unexpected(saved.error());
  return true;
}

// False means the state is intact but belongs to another transaction than the last committed one.
// A missing id, or one that is not 8 bytes long, is reported as corruption instead.
std::expected<bool, StorageError>
TransactionalMemory::is_valid_allocator_state(const AllocatorStateTable& table) const {
  auto entry = table.get(AllocatorStateKey::transaction_id());
  if (!entry) return std::unexpected(entry.error());
  if (!*entry || (*entry)->size() != 8)
    return std::unexpected(StorageError::corrupted("allocator state without its transaction id"));
  auto last = get_last_committed_transaction_id();
  if (!last) return std::unexpected(last.error());
  return load_u64(std::span(**entry).first<8>()) == *last;
}

// Saves the allocators of a format-2 file and then clears the recovery flag. The flag goes last:
// when an earlier step fails, the function returns and a flag set on disk stays there, so the next
// opening repairs the file.
void TransactionalMemory::close() {
  // Leaves the file alone during exception unwinding, after a failure that set needs_recovery_, or
  // when opening did not finish.
  if (std::uncaught_exceptions() > 0 || needs_recovery() || !state_) return;
  if (file_format_ != FILE_FORMAT_VERSION3) {
    PageNumber index_page;
    {
      std::lock_guard lock(state_mutex_);
      index_page = state_->header.free_index_page;
    }
    auto off = PageTracker::off();
    // Freed first, so that ensure_free_index_page can claim the same block again or pick a larger
    // one if the index has outgrown it.
    if (!free(index_page, off)) return;
    if (!ensure_free_index_page()) return;
  }
  std::lock_guard lock(state_mutex_);
  if (file_format_ != FILE_FORMAT_VERSION3) {
    if (!state_->allocators.write_to_file(state_->header.free_index_page, state_->header.layout(),
                                          storage_))
      return;
  }
  // The allocators must be durable before the flag is cleared. In the other order, a crash could
  // leave a file that looks clean but has old region headers.
  if (!storage_.flush(SyncMode::Full)) return;
  // Asked again, because the state may have changed since the check at the top.
  if (needs_recovery()) return;
  state_->header.recovery_required = false;
  if (!write_state_header(*state_)) return;
  (void)storage_.flush(SyncMode::Full);
}

TransactionalMemory::~TransactionalMemory() {
  // Destructors are noexcept by default, so a Panic that escaped from here would end the process.
  try {
    close();
  } catch (const platform::Panic& p) {
    // Closing reports nothing; a broken invariant here leaves the file marked for repair.
    platform::report_panic(p);
  }
}

} // namespace vora::tree_store::page_store
