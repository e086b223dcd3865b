// The page manager of a database: the one object through which trees and transactions read,
// allocate, write and free pages, and through which a write transaction makes its new roots the
// committed state; also its creation, opening with repair detection, repair support and clean
// close. Shared by reference count between the database and every live transaction.
// Thread-safety: any number of reader threads may call page access, the root accessors and
// `get_last_committed_transaction_id`; one write-transaction thread at a time allocates, frees,
// commits and rolls back (the database enforces this). Opening, repair and closing run on one
// thread before or after all transactions. Lock order: the state lock, then the set of
// uncommitted pages, then the cached file's locks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "vora/tree_store/page_store/allocator_state.hpp"
#include "vora/tree_store/page_store/base.hpp"
#include "vora/tree_store/page_store/cached_file.hpp"
#include "vora/tree_store/page_store/header.hpp"
#include "vora/tree_store/page_store/region.hpp"
#include "vora/tree_store/tree_root.hpp"

namespace vora::tree_store::page_store {

enum class Initialize { Refused, Allowed };
enum class CommitProtocol { OnePhase, TwoPhase };

struct PageManagerOptions {
  Initialize allow_initialize = Initialize::Allowed;
  std::uint64_t page_size = 4096;
  std::optional<std::uint64_t> region_size;
  std::uint64_t read_cache_bytes = 966367638;
  std::uint64_t write_cache_bytes = 107374182;
  // Version of the commit slots of a newly created file.
  std::uint8_t create_format = FILE_FORMAT_VERSION2;
};

struct CommitRoots {
  std::optional<TreeRoot> data;
  std::optional<TreeRoot> system;
  std::optional<TreeRoot> freed;
};

class TransactionalMemory {
public:
  // Creates a database in an empty file (when allowed) or opens an existing one, detecting a
  // file that needs repair; a cleanly closed file whose stored allocator state is damaged needs
  // one too. A file that is not a database is an invalid-data I/O error.
  static std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError>
  open(std::unique_ptr<StorageBackend> file, const PageManagerOptions& options);
  TransactionalMemory(const TransactionalMemory&) = delete;
  // Closing: writes the allocator state and clears the recovery flag unless the file must be
  // repaired; reports nothing.
  ~TransactionalMemory();

  // Page access. A page that does not lie inside the current layout, or that the running
  // transaction holds writable, is `Corrupted`.
  std::expected<PageRef, StorageError> get_page(PageNumber page);
  std::expected<PageRef, StorageError> get_page_extended(PageNumber page, ReadHint hint);
  // Only for pages the running transaction allocated (`uncommitted`); asking for any other page
  // is an internal failure.
  std::expected<PageMut, StorageError> get_page_mut(PageNumber page);
  std::uint32_t get_page_size() const { return page_size_; }
  bool uncommitted(PageNumber page) const;

  // Allocation and freeing. A size beyond one region's data pages is `ValueTooLarge`, refused
  // before the file grows. Pages named by stored data (free lists, repair) are checked: one
  // outside the layout or not allocated is `Corrupted`.
  std::expected<PageMut, StorageError> allocate(std::uint64_t size, PageTracker& tracker);
  std::expected<void, StorageError> free(PageNumber page, PageTracker& tracker);
  std::expected<bool, StorageError> free_if_uncommitted(PageNumber page, PageTracker& tracker);
  std::expected<void, StorageError> mark_page_allocated(PageNumber page);
  void rollback_uncommitted_writes();

  // Commits.
  std::expected<void, StorageError> commit(const CommitRoots& roots, std::uint64_t transaction_id,
                                           SyncMode sync, CommitProtocol protocol);
  std::expected<void, StorageError> non_durable_commit(const CommitRoots& roots,
                                                       std::uint64_t transaction_id);
  std::optional<TreeRoot> get_data_root() const;
  std::optional<TreeRoot> get_system_root() const;
  std::optional<TreeRoot> get_freed_root() const;
  std::expected<std::uint64_t, StorageError> get_last_committed_transaction_id() const;

  // Allocator state of file format 3.
  std::expected<std::uint32_t, StorageError> reserve_allocator_state(AllocatorStateTable& table,
                                                                     std::uint64_t transaction_id);
  std::expected<bool, StorageError> try_save_allocator_state(AllocatorStateTable& table,
                                                             std::uint32_t regions);
  std::expected<bool, StorageError>
  is_valid_allocator_state(const AllocatorStateTable& table) const;

  // Repair support.
  bool needs_repair() const;
  std::expected<void, StorageError> mark_recovery_required();
  void begin_repair();
  std::expected<void, StorageError> end_repair();
  // Makes the other slot the one in use. A slot whose stored checksum failed is refused
  // (`Corrupted`): none of its roots can be trusted, not even an absent one.
  std::expected<void, StorageError> swap_primary_slot();
  bool used_two_phase() const;
  std::expected<void, StorageError> load_allocator_state(const AllocatorStateTable& table);
  std::expected<void, StorageError> ensure_free_index_page();
  std::expected<void, StorageError> write_header();
  void clear_read_cache() { storage_.clear_read_cache(); }

  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  // Marks the open file as needing repair: later writers get `PreviousIo`, closing leaves the
  // recovery flag set and the next opening rebuilds the allocators. For a commit that failed
  // after it already released pages, whose lists could otherwise be released a second time.
  void set_needs_recovery() { needs_recovery_.store(true, std::memory_order_release); }
  std::uint8_t file_format() const { return file_format_; }
  // The in-memory header (a copy), for diagnostics and tests.
  FileHeader header() const;
  std::uint64_t region_count() const;
  // Whether base page `index` of `region` lies inside a free block of the region's allocator;
  // for tests that account for every page of the file.
  bool base_page_free(std::uint32_t region, std::uint32_t index) const;

private:
  struct ManagerState {
    FileHeader header;
    RegionAllocators allocators;
    // Each slot's bytes as the file holds them: as read at opening, or as the last durable
    // commit wrote them. Header writes outside a commit store these, so that a slot which failed
    // its checksum stays failed and a non-durable commit never reaches the file.
    std::array<SlotBytes, 2> slot_bytes;
  };
  TransactionalMemory(std::unique_ptr<StorageBackend> file, const PageManagerOptions& options);
  // Creation and opening, on the object under construction.
  std::expected<void, DatabaseError> initialize(const PageManagerOptions& options);
  std::expected<void, StorageError> create_database(const PageManagerOptions& options,
                                                    std::uint64_t region_size);
  void close();

  std::uint64_t offset_of(PageNumber page) const {
    return page.address(page_size_, region_size_, region_header_size_);
  }
  std::expected<void, StorageError> check_readable(PageNumber page) const;
  // Layout changes go through here so that page-access checks see them.
  std::expected<void, StorageError> apply_layout(ManagerState& state, const DatabaseLayout& layout);
  void publish_layout(const DatabaseLayout& layout);
  // Finds or makes room for a block of `order`; the state lock is held.
  std::expected<PageNumber, StorageError> allocate_block(ManagerState& state, std::uint8_t order);
  // Frees the block, notes it in the free index and drops cached copies; state lock held.
  void release(ManagerState& state, PageNumber page);
  std::expected<void, StorageError> check_allocated(const ManagerState& state,
                                                    PageNumber page) const;
  std::expected<void, StorageError> write_header_of(const FileHeader& header,
                                                    const std::array<SlotBytes, 2>& slots);
  // The header as it is in memory, with the slots as the file holds them; state lock held.
  std::expected<void, StorageError> write_state_header(const ManagerState& state) {
    return write_header_of(state.header, state.slot_bytes);
  }
  const CommitSlot& current_slot(const ManagerState& state) const;
  std::expected<void, StorageError> save_allocator_state(AllocatorStateTable& table,
                                                         std::uint32_t regions);

  CachedFile storage_;
  mutable std::mutex uncommitted_mutex_;
  std::unordered_set<PageNumber, PageNumberHash> uncommitted_pages_;
  mutable std::mutex state_mutex_;
  std::optional<ManagerState> state_;
  std::uint64_t region_size_ = 0;
  std::uint64_t region_header_size_ = 0;
  std::uint32_t page_size_ = 0;
  std::uint32_t full_region_pages_ = 0;
  // Number of regions (high 32 bits) and data pages of the last one (low 32 bits).
  std::atomic<std::uint64_t> layout_snapshot_{0};
  std::atomic<bool> needs_recovery_{false};
  std::atomic<bool> use_secondary_slot_{false};
  std::uint8_t file_format_ = FILE_FORMAT_VERSION2;
};

} // namespace vora::tree_store::page_store
