/*
 * Hands out, checks, frees and commits the pages of a database file. The allocators and the
 * in-memory header change together under the state lock, while readers check page numbers against
 * an atomic snapshot of the layout without taking it. Pages from allocate stay in the uncommitted
 * set until they are freed, rolled back or committed, and only while they are there may they be
 * written. A commit puts new roots in the secondary slot: the durable kind writes the header and
 * makes that slot primary, the non-durable kind only points the root accessors at it.
 */
#include "vora/tree_store/page_store/page_manager.hpp"

#include <bit>
#include <cstring>

#include "platform/panic.hpp"

namespace vora::tree_store::page_store {

namespace {

// The order of the smallest block of at least `size` bytes; sizes near 2^64 do not wrap.
unsigned order_for(std::uint64_t size, std::uint32_t page_size) {
  // Dividing first and adding the remainder as one page avoids the overflow that adding page_size
  // - 1 could cause. Size 0 still takes one page.
  const std::uint64_t pages =
      std::max<std::uint64_t>(1, size / page_size + (size % page_size != 0));
  // Rounds up to a power of two: 1 page gives order 0, 2 give 1, 3 give bit_width(2) = 2, a block
  // of 4 pages, and 5 give order 3.
  return static_cast<unsigned>(std::bit_width(pages - 1));
}

} // namespace

// Region count and last region size share one 64-bit word, so a reader cannot pair the count of
// one layout with the size of another. Three regions ending in one of 10 pages are stored as (3 <<
// 32) | 10.
void TransactionalMemory::publish_layout(const DatabaseLayout& layout) {
  const std::uint32_t n = layout.num_regions();
  const std::uint32_t last = n == 0 ? 0 : layout.region_geometry(n - 1).num_pages;
  layout_snapshot_.store((std::uint64_t{n} << 32) | last, std::memory_order_release);
}

// The allocators go first because they are the step that can fail; on failure the header and the
// snapshot still describe the old layout. Growth calls this after the file is longer and commit
// before the file is cut, so the snapshot does not admit pages past the end of the file.
std::expected<void, StorageError> TransactionalMemory::apply_layout(ManagerState& state,
                                                                    const DatabaseLayout& layout) {
  if (auto followed = state.allocators.follow_layout(layout); !followed) return followed;
  state.header.set_layout(layout);
  publish_layout(layout);
  return {};
}

// Every region before the last is full, so only the last needs its own size. The test compares the
// end of the block: index 2 of order 3 covers pages 16 to 23 and needs a region of at least 24
// pages. The index is widened to 64 bits so that the shift cannot drop high bits.
std::expected<void, StorageError> TransactionalMemory::check_readable(PageNumber page) const {
  const std::uint64_t snap = layout_snapshot_.load(std::memory_order_acquire);
  const auto regions = static_cast<std::uint32_t>(snap >> 32);
  const auto last = static_cast<std::uint32_t>(snap);
  if (page.in_range() && page.region < regions) {
    const std::uint32_t pages = page.region + 1 == regions ? last : full_region_pages_;
    if ((std::uint64_t{page.index} + 1) << page.order <= pages) return {};
  }
  return std::unexpected(
      StorageError::corrupted(fmt::format("page {} lies outside the file", page.text())));
}

std::expected<PageRef, StorageError> TransactionalMemory::get_page(PageNumber page) {
  return get_page_extended(page, ReadHint::Normal);
}

std::expected<PageRef, StorageError> TransactionalMemory::get_page_extended(PageNumber page,
                                                                            ReadHint hint) {
  if (auto ok = check_readable(page); !ok) return std::unexpected(ok.error());
  // A page the writer holds is reached only through a damaged page number. (A read that
  // promises a committed page skips the write buffer and cannot meet it.)
  if (hint == ReadHint::Normal && storage_.held_writable(offset_of(page)))
    return std::unexpected(StorageError::corrupted(
        fmt::format("page {} is held writable by the running transaction", page.text())));
  auto memory = storage_.read(offset_of(page), page.length(page_size_), hint);
  if (!memory) return std::unexpected(memory.error());
  return PageRef(std::move(*memory), page);
}

std::expected<PageMut, StorageError> TransactionalMemory::get_page_mut(PageNumber page) {
  if (auto ok = check_readable(page); !ok) return std::unexpected(ok.error());
  // Older snapshots and the other commit slot still read a committed page.
  KESTRUM_INVARIANT(uncommitted(page), "write access to a committed page");
  auto memory = storage_.write(offset_of(page), page.length(page_size_), Overwrite::No);
  if (!memory) return std::unexpected(memory.error());
  return PageMut(std::move(*memory), page);
}

bool TransactionalMemory::uncommitted(PageNumber page) const {
  std::lock_guard lock(uncommitted_mutex_);
  return uncommitted_pages_.contains(page);
}

// The free index is a hint: it can name a region whose allocator then finds no block.
// note_exhausted corrects that entry, and the loop relies on it to move on to another region. The
// file grows only once no region is left to try.
std::expected<PageNumber, StorageError> TransactionalMemory::allocate_block(ManagerState& state,
                                                                            std::uint8_t order) {
  auto search = [&]() -> std::optional<PageNumber> {
    while (const auto region = state.allocators.free_index.find_region(order)) {
      KESTRUM_INVARIANT(*region < state.allocators.regions.size(), "free index names no region");
      if (const auto index = state.allocators.regions[*region].allocate(order))
        return PageNumber{*region, *index, order};
      state.allocators.free_index.note_exhausted(order, *region);
    }
    return std::nullopt;
  };
  if (const auto found = search()) return *found;

  // Grow: double a lone partial region, else fill up the partial region and add whole ones.
  const std::uint64_t p = page_size_, m = full_region_pages_;
  // With p the page size, m a full region's data pages, f the full regions, t the trailing data
  // pages and r the block's bytes: for t = 4 and order 3 without full regions, the wish is max(8,
  // 4 + 16) = 20 pages. Adding 2 * r leaves room for an aligned block wherever the old end lies.
  // With f = 1, m = 1024 and t = 1000, 24 pages can be added: order 3 (24 > 16) gives two full
  // regions, order 4 (24 < 32) gives three.
  const std::uint64_t f = state.header.full_region_count;
  const std::uint64_t t = state.header.trailing_region_data_pages;
  const std::uint64_t r = p << order;
  std::uint64_t wished;
  if (f == 0) {
    wished = std::max(2 * t * p, t * p + 2 * r);
  } else if (t == 0 || (m - t) * p > 2 * r) {
    wished = (f + 1) * m * p;
  } else {
    wished = (f + 2) * m * p;
  }
  const auto layout = DatabaseLayout::for_usable_bytes(wished, full_region_pages_, page_size_);
  const auto current = state.header.layout();
  KESTRUM_INVARIANT(layout.total_length() >= current.total_length(), "growth shrank the file");
  // The file is resized before the allocators learn of the new pages, so no block is handed out
  // beyond its end. If resizing fails, the layout in memory stays as it was and the flag stops
  // later commits and rollbacks at their invariants.
  if (auto resized = storage_.resize_file(layout.total_length()); !resized) {
    needs_recovery_.store(true, std::memory_order_release);
    return std::unexpected(resized.error());
  }
  const auto followed = apply_layout(state, layout);
  KESTRUM_INVARIANT(followed.has_value(), "allocators cannot follow a grown layout");
  if (const auto found = search()) return *found;
  // The grown file always has room for a block that fits a region; only a damaged allocator
  // state can get here.
  return std::unexpected(StorageError::corrupted(
      fmt::format("no free block of order {} right after growing the file", order)));
}

std::expected<PageMut, StorageError> TransactionalMemory::allocate(std::uint64_t size,
                                                                   PageTracker& tracker) {
  KESTRUM_INVARIANT(tracker.state() != PageTracker::State::Closed, "Page tracker is closed");
  const unsigned wanted = order_for(size, page_size_);
  // No block is larger than a region's data pages: refuse before the file is grown for it.
  if (wanted > kMaxOrder || (std::uint64_t{1} << wanted) > full_region_pages_)
    return std::unexpected(StorageError{ValueTooLarge{size}});
  // bit_width of a 64-bit value is at most 64, so the narrowing loses nothing.
  const auto order = static_cast<std::uint8_t>(wanted);
  std::optional<PageMut> result;
  PageNumber page;
  {
    std::lock_guard lock(state_mutex_);
    auto block = allocate_block(*state_, order);
    if (!block) return std::unexpected(block.error());
    page = *block;
    {
      // The page is recorded before its buffer is requested: if that write fails, the page is
      // still in the set and a rollback gives the block back.
      std::lock_guard set_lock(uncommitted_mutex_);
      uncommitted_pages_.insert(page);
    }
    auto memory = storage_.write(offset_of(page), page.length(page_size_), Overwrite::Yes);
    if (!memory) return std::unexpected(memory.error());
    result.emplace(std::move(*memory), page);
  }
  tracker.on_allocate(page);
  return std::move(*result);
}

void TransactionalMemory::release(ManagerState& state, PageNumber page) {
  KESTRUM_INVARIANT(page.region < state.allocators.regions.size(), "page of no region");
  // Freeing can join neighbours: with pages 4 and 5 both free, they form block 2 of order 1, and
  // merged is then at least 1.
  const std::uint8_t merged = state.allocators.regions[page.region].free(page.index, page.order);
  // Note the order the merge ended at, so that larger requests find this region.
  state.allocators.free_index.note_free(merged, page.region);
  // The offset may soon belong to a new block, so neither a cached copy nor a buffered write of
  // the old page may outlive it.
  storage_.evict_cached_page(offset_of(page), page.length(page_size_));
  storage_.discard_pending_write(offset_of(page));
}

// The layout test must come first, because it guards the index into regions.
std::expected<void, StorageError> TransactionalMemory::check_allocated(const ManagerState& state,
                                                                       PageNumber page) const {
  if (!page_in_layout(page, state.header.layout()) ||
      !state.allocators.regions[page.region].is_allocated(page.index, page.order))
    return std::unexpected(
        StorageError::corrupted(fmt::format("free of page {} that is not in use", page.text())));
  return {};
}

// The check runs before anything changes, so a bad page number leaves the set, the tracker and the
// allocator untouched. The state lock is dropped between check and release, which relies on there
// being a single writing thread. Erasing the page keeps a rollback from releasing it a second
// time; for a committed page the erase does nothing.
std::expected<void, StorageError> TransactionalMemory::free(PageNumber page, PageTracker& tracker) {
  {
    std::lock_guard lock(state_mutex_);
    if (auto ok = check_allocated(*state_, page); !ok) return ok;
  }
  {
    std::lock_guard set_lock(uncommitted_mutex_);
    uncommitted_pages_.erase(page);
  }
  tracker.on_free(page);
  std::lock_guard lock(state_mutex_);
  release(*state_, page);
  return {};
}

// Returns false and changes nothing for a page outside the set, which older snapshots may still
// read; the caller has to deal with it in another way. The erase is both test and removal under
// one lock.
std::expected<bool, StorageError> TransactionalMemory::free_if_uncommitted(PageNumber page,
                                                                           PageTracker& tracker) {
  {
    std::lock_guard set_lock(uncommitted_mutex_);
    if (uncommitted_pages_.erase(page) == 0) return false;
  }
  tracker.on_free(page);
  std::lock_guard lock(state_mutex_);
  release(*state_, page);
  return true;
}

// Changes the region's allocator alone. The page does not join the uncommitted set, so a rollback
// leaves it allocated and get_page_mut refuses it.
std::expected<void, StorageError> TransactionalMemory::mark_page_allocated(PageNumber page) {
  std::lock_guard lock(state_mutex_);
  if (!page_in_layout(page, state_->header.layout()))
    return std::unexpected(
        StorageError::corrupted(fmt::format("page {} lies outside the file", page.text())));
  return state_->allocators.regions[page.region].mark_allocated(page.index, page.order);
}

// release does not touch the set, so iterating over it here is valid. Growth of the file is not
// undone; a later commit may trim the free tail.
void TransactionalMemory::rollback_uncommitted_writes() {
  KESTRUM_INVARIANT(!needs_recovery(), "rollback while the file needs recovery");
  std::lock_guard lock(state_mutex_);
  std::lock_guard set_lock(uncommitted_mutex_);
  for (const auto& page : uncommitted_pages_) release(*state_, page);
  uncommitted_pages_.clear();
}

// Flushing is left to the caller.
std::expected<void, StorageError>
TransactionalMemory::write_header_of(const FileHeader& header,
                                     const std::array<SlotBytes, 2>& slots) {
  auto page = storage_.write(0, DB_HEADER_SIZE, Overwrite::Yes);
  if (!page) return std::unexpected(page.error());
  const auto bytes = header.to_bytes(WithMagic::Yes, slots);
  std::memcpy(page->mem_mut().data(), bytes.data(), bytes.size());
  return {};
}

// Trims and copies the header under the state lock, writes the copy without it, then installs the
// copy. Until that last step the root accessors keep returning the previous commit.
std::expected<void, StorageError> TransactionalMemory::commit(const CommitRoots& roots,
                                                              std::uint64_t transaction_id,
                                                              SyncMode sync,
                                                              CommitProtocol protocol) {
  KESTRUM_INVARIANT(!needs_recovery(), "commit while the file needs recovery");
  FileHeader copy;
  std::array<SlotBytes, 2> slots;
  std::optional<std::uint64_t> shrunk_length;
  std::uint64_t secondary_id;
  {
    std::lock_guard lock(state_mutex_);
    auto& state = *state_;
    const auto layout = state.header.layout();
    const std::uint32_t last = layout.num_regions() - 1;
    const std::uint32_t last_pages = layout.region_geometry(last).num_pages;
    const std::uint32_t free_at_end = state.allocators.regions[last].free_pages_at_end();
    // With 100 pages in the last region and 60 free at its end, 30 are given back. If all 100 are
    // free, the whole region goes when there is another one; a lone region gives back 50, since a
    // layout must keep a region.
    if (free_at_end >= last_pages / 2) {
      const std::uint32_t give_back =
          layout.num_regions() >= 2 && free_at_end == last_pages ? last_pages : free_at_end / 2;
      // A shrink of no pages is no shrink: the file keeps its size.
      if (give_back != 0) {
        auto smaller = layout;
        smaller.trim_last_region(give_back);
        KESTRUM_INVARIANT(smaller.total_length() <= layout.total_length(), "shrink grew the file");
        const auto applied = apply_layout(state, smaller);
        KESTRUM_INVARIANT(applied.has_value(), "allocators cannot follow a trimmed layout");
        shrunk_length = smaller.total_length();
      }
    }
    copy = state.header;
    slots = state.slot_bytes;
    secondary_id = copy.secondary().transaction_id;
  }
  auto& slot = copy.secondary();
  slot.transaction_id = transaction_id;
  slot.data_root = roots.data;
  slot.system_root = roots.system;
  slot.freed_root = roots.freed;
  slot.version = file_format_;
  // Only the slot written now is encoded; the primary keeps its stored bytes.
  slots[copy.primary_slot ^ 1] = slot.to_bytes();

  auto durable = [&]() -> std::expected<void, StorageError> {
    if (auto w = write_header_of(copy, slots); !w) return w;
    // Two-phase flushes the new slot while the old one is still primary, so the switch below
    // cannot reach the disk ahead of the roots it selects. One-phase leaves slot and switch to a
    // single flush.
    if (protocol == CommitProtocol::TwoPhase) {
      if (auto f = storage_.flush(sync); !f) return f;
    }
    copy.swap_primary();
    copy.two_phase_used = protocol == CommitProtocol::TwoPhase;
    if (auto w = write_header_of(copy, slots); !w) return w;
    if (auto f = storage_.flush(sync); !f) return f;
    // The file is cut only after the header with the shorter layout is flushed; until then it is
    // long enough for the old and the new header alike.
    if (shrunk_length) return storage_.resize_file(*shrunk_length);
    return {};
  }();
  // The file may now hold either header. The copy is not installed, and the flag makes further
  // commits fail their invariant.
  if (!durable) {
    needs_recovery_.store(true, std::memory_order_release);
    return durable;
  }
  {
    std::lock_guard set_lock(uncommitted_mutex_);
    uncommitted_pages_.clear();
  }
  std::lock_guard lock(state_mutex_);
  KESTRUM_INVARIANT(state_->header.secondary().transaction_id == secondary_id,
                    "secondary slot changed during a commit");
  // Keep the layout the state has now (growth after step 3 cannot happen: one writer).
  state_->header = copy;
  state_->slot_bytes = slots;
  // The swap made the new slot primary, so this ends any redirection left by a non-durable commit.
  // It happens under the same lock as the header change, so accessors see both or neither.
  use_secondary_slot_.store(false, std::memory_order_release);
  return {};
}

// Changes the secondary slot in memory but not slot_bytes, and swaps nothing, so the file's header
// still names the last durable commit. The next durable commit overwrites this same slot. If
// write_back fails, the new roots are not published.
std::expected<void, StorageError>
TransactionalMemory::non_durable_commit(const CommitRoots& roots, std::uint64_t transaction_id) {
  KESTRUM_INVARIANT(!needs_recovery(), "commit while the file needs recovery");
  {
    std::lock_guard set_lock(uncommitted_mutex_);
    uncommitted_pages_.clear();
  }
  if (auto w = storage_.write_back(); !w) return w;
  std::lock_guard lock(state_mutex_);
  auto& slot = state_->header.secondary();
  slot.transaction_id = transaction_id;
  slot.data_root = roots.data;
  slot.system_root = roots.system;
  slot.freed_root = roots.freed;
  use_secondary_slot_.store(true, std::memory_order_release);
  return {};
}

// The reference points into the state, so callers hold the state lock until they have copied what
// they need.
const CommitSlot& TransactionalMemory::current_slot(const ManagerState& state) const {
  return use_secondary_slot_.load(std::memory_order_acquire) ? state.header.secondary()
                                                             : state.header.primary();
}

// Each root accessor locks separately, so two calls can return roots of different commits if one
// lands in between.
std::optional<TreeRoot> TransactionalMemory::get_data_root() const {
  std::lock_guard lock(state_mutex_);
  return current_slot(*state_).data_root;
}

std::optional<TreeRoot> TransactionalMemory::get_system_root() const {
  std::lock_guard lock(state_mutex_);
  return current_slot(*state_).system_root;
}

std::optional<TreeRoot> TransactionalMemory::get_freed_root() const {
  std::lock_guard lock(state_mutex_);
  return current_slot(*state_).freed_root;
}

// Includes non-durable commits, whose id the file's header does not have yet.
std::expected<std::uint64_t, StorageError>
TransactionalMemory::get_last_committed_transaction_id() const {
  std::lock_guard lock(state_mutex_);
  return current_slot(*state_).transaction_id;
}

FileHeader TransactionalMemory::header() const {
  std::lock_guard lock(state_mutex_);
  return state_->header;
}

// Free space is recorded at the order of the merged block, so each order is tried with the block
// that contains the page: page 13 is in block 13 of order 0, block 6 of order 1 and block 3 of
// order 2 (pages 12 to 15).
bool TransactionalMemory::base_page_free(std::uint32_t region, std::uint32_t index) const {
  std::lock_guard lock(state_mutex_);
  const auto& regions = state_->allocators.regions;
  if (region >= regions.size()) return false;
  const auto& allocator = regions[region];
  for (std::uint8_t order = 0; order <= allocator.max_order(); ++order)
    if (allocator.free_at(index >> order, order)) return true;
  return false;
}

// Counts the allocators, which apply_layout keeps in step with the header's layout.
std::uint64_t TransactionalMemory::region_count() const {
  std::lock_guard lock(state_mutex_);
  return state_->allocators.regions.size();
}

} // namespace vora::tree_store::page_store
