/*
 * Records which pages a write transaction freed and allocated, and carries its commit through to
 * the new roots. Page lists are stored in chunks under the transaction's id: in system tables for
 * format 3, with older files using the freed tree. A durable commit releases the lists that
 * readers no longer hold back, records its own system pages, closes the system and freed trees,
 * commits the roots and only then frees what was kept for afterwards. A non-durable commit
 * releases nothing and defers its frees. Locks are taken in the order system, freed tree, page
 * list.
 */
#include "vora/page_bookkeeping.hpp"

#include <limits>

#include "platform/panic.hpp"

namespace vora {

namespace {

using tree_store::ALLOCATOR_STATE;
using tree_store::DATA_PAGES_ALLOCATED;
using tree_store::DATA_PAGES_UNREACHABLE;
using tree_store::KeyRange;
using tree_store::PageNumber;
using tree_store::SYSTEM_PAGES_UNREACHABLE;
using tree_store::page_store::CommitRoots;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::PageTracker;
using tree_store::page_store::SyncMode;

std::array<std::uint8_t, TransactionIdWithPagination::kSize> list_key(TransactionId t,
                                                                      std::uint64_t chunk) {
  return TransactionIdWithPagination{t, chunk}.to_bytes();
}

// Moves every page of `from` to the end of `to`.
void move_all(FreedPages& from, FreedPages& to) {
  // The pages pass through a local vector so that the two list locks are not held together, and
  // callers may move in either direction without a lock order between lists.
  std::vector<PageNumber> pages;
  {
    std::lock_guard lock(from.lock);
    pages = std::exchange(from.pages, {});
  }
  std::lock_guard lock(to.lock);
  to.pages.insert(to.pages.end(), pages.begin(), pages.end());
}

// Files `list` (emptied from its end) under (t, chunk), (t, chunk + 1), ...
std::expected<void, StorageError> write_chunks(BtreeMut& table, TransactionId t,
                                               std::vector<PageNumber>& list, ChunkShape shape) {
  // Each pass takes pages from the list until the chunk is full or the list is empty. With chunks
  // of 2, five pages make chunks 0, 1 and 2 of 2, 2 and 1 pages; an empty list writes no entry.
  for (std::uint64_t chunk = 0; !list.empty(); ++chunk) {
    const auto key = list_key(t, chunk);
    auto value = table.insert_zero_filled(key, shape.value_length);
    if (!value) return std::unexpected(value.error());
    fill_page_list(value->value_mut(), list, shape.pages);
  }
  return {};
}

// Releases every page listed under a transaction below `bound`, then removes those lists.
std::expected<void, StorageError> release_lists_below(BtreeMut& table, TransactionId bound,
                                                      TransactionalMemory& mem) {
  // Keys are copied and removed in a second pass, once the iterator is gone, so the table does not
  // change while it is being iterated.
  std::vector<std::vector<std::uint8_t>> keys;
  {
    // The end is exclusive. For a bound of 7 the list (6, 3) is included and (7, 0) is not.
    const auto end = list_key(bound, 0);
    auto iter = table.range(KeyRange::half_open(std::nullopt, end));
    if (!iter) return std::unexpected(iter.error());
    auto off = PageTracker::off();
    while (true) {
      auto e = iter->next();
      if (!e) return std::unexpected(e.error());
      if (!*e) break;
      const auto key = (*e)->key();
      // Decoded only to reject a malformed key before the pages listed under it are released.
      if (auto k = TransactionIdWithPagination::from_bytes(key); !k)
        return std::unexpected(k.error());
      keys.emplace_back(key.begin(), key.end());
      auto pages = read_page_list((*e)->value());
      if (!pages) return std::unexpected(pages.error());
      for (const auto page : *pages)
        if (auto f = mem.free(page, off); !f) return f;
    }
  }
  for (const auto& key : keys)
    if (auto r = table.remove(key); !r) return std::unexpected(r.error());
  return {};
}

// Chunk counters of step E; the repeated calls of one allocator-state save continue them.
struct SystemChunkCounters {
  // Separate counts, because the two lists go to different trees. Starting again from 0 on a
  // repeated call would reuse the keys of chunks that this transaction has already written.
  std::uint64_t freed_tree = 0;
  std::uint64_t system_pages = 0;
};

// Step E: the system pages the transaction freed. The system lock is held.
std::expected<void, StorageError> record_system_pages(WriteState& s, bool defer,
                                                      SystemChunkCounters& counters) {
  // In format 3 the pages are freed right after the commit or, when deferred, listed for a later
  // transaction. In older files they join the list that the loop below writes to the freed tree.
  if (s.file_format() == FILE_FORMAT_VERSION3) {
    if (!defer) {
      move_all(*s.system_freed_pages, *s.post_commit_frees);
    } else if (auto stored = s.system_tree->store_freed_pages(SYSTEM_PAGES_UNREACHABLE.name, s.id,
                                                              counters.system_pages);
               !stored) {
      return stored;
    }
  } else {
    move_all(*s.system_freed_pages, *s.legacy_freed_pages);
  }
  std::lock_guard lock(s.freed_tree_lock);
  // Deferring leaves nothing to be freed after the commit: pages waiting for that are listed in
  // the freed tree instead.
  if (defer) move_all(*s.post_commit_frees, *s.legacy_freed_pages);
  while (true) {
    {
      // The list's lock is held only for this check and for the fill below, not across the
      // insertion between them, which can free pages itself.
      std::lock_guard legacy(s.legacy_freed_pages->lock);
      if (s.legacy_freed_pages->pages.empty()) break;
    }
    const auto key = list_key(s.id, counters.freed_tree);
    auto value = s.freed_tree->insert_zero_filled(key, kFreedTreeChunk.value_length);
    if (!value) return std::unexpected(value.error());
    {
      std::lock_guard legacy(s.legacy_freed_pages->lock);
      fill_page_list(value->value_mut(), s.legacy_freed_pages->pages, kFreedTreeChunk.pages);
    }
    value->release();
    ++counters.freed_tree;
    // Writing the freed tree frees pages of its own.
    if (defer) move_all(*s.post_commit_frees, *s.legacy_freed_pages);
  }
  return {};
}

// The new system root; the system tree's freed list must be empty by now.
std::expected<std::optional<TreeRoot>, StorageError> close_system_tree(WriteState& s) {
  auto closed = s.system_tree->close_for_commit();
  if (!closed) return std::unexpected(closed.error());
  // A page freed after step E would be in no list, so nothing would release it later.
  KESTRUM_INVARIANT(closed->freed.empty(), "system pages were freed after they were recorded");
  return closed->root;
}

// Call after the last insertion into the freed tree; a later one would leave the root returned
// here out of date.
std::expected<std::optional<TreeRoot>, StorageError> finish_freed_tree(WriteState& s) {
  std::lock_guard lock(s.freed_tree_lock);
  return s.freed_tree->recompute_dirty_checksums();
}

// The caller holds the system lock, which guards the opening and closing of system tables.
std::expected<void, StorageError> release_unreachable(WriteState& s, TransactionId bound) {
  for (const auto* table : {&DATA_PAGES_UNREACHABLE, &SYSTEM_PAGES_UNREACHABLE}) {
    auto tree = open_system_table(s, *table);
    if (!tree) return std::unexpected(tree.error());
    auto released = release_lists_below(**tree, bound, *s.mem);
    // Closed before the result is examined, so a failed release does not leave the table open.
    close_system_table(s, table->name, **tree);
    if (!released) return released;
  }
  return {};
}

std::expected<void, StorageError> durable_steps(WriteState& s,
                                                const std::optional<TreeRoot>& data_root) {
  const auto oldest = s.tracker->oldest_read_transaction();
  // The bound is exclusive. If the oldest reader is at transaction 7 the bound is 8: pages freed
  // by 7 were already out of use in that snapshot, while those freed by 8 may still be read.
  // Without readers, every list older than this transaction goes.
  const TransactionId bound = oldest ? *oldest + 1 : s.id;
  {
    std::lock_guard system(s.system_lock);
    {
      std::lock_guard freed(s.freed_tree_lock);
      if (auto r = release_lists_below(*s.freed_tree, bound, *s.mem); !r) return r;
    }
    if (auto r = release_unreachable(s, bound); !r) return r;
  }
  std::lock_guard system(s.system_lock);
  if (auto r = s.system_tree->flush_pending_root_updates(); !r) return r;
  // Deleting the old state frees system pages, so it has to happen before `record_system_pages`
  // files them.
  if (auto deleted =
          s.system_tree->delete_table(ALLOCATOR_STATE.name, tree_store::TableKind::Normal);
      !deleted)
    return std::unexpected(deleted.error().into_storage_error("Unexpected TableError"));
  SystemChunkCounters counters;
  if (!s.save_allocator_state) {
    // Only savepoints force deferral here; without them the freed system pages can be reused as
    // soon as the commit is done.
    if (auto r = record_system_pages(s, s.tracker->has_savepoints(), counters); !r) return r;
  } else {
    // Saving the state can free more system pages, so the recording runs as a callback with shared
    // counters. It defers, so that these pages are not freed after the allocator's state was
    // saved.
    auto saved = s.system_tree->create_allocator_state_table(
        ALLOCATOR_STATE.name, s.id, [&] { return record_system_pages(s, true, counters); });
    if (!saved) return saved;
  }
  auto system_root = close_system_tree(s);
  if (!system_root) return std::unexpected(system_root.error());
  auto freed_root = finish_freed_tree(s);
  if (!freed_root) return std::unexpected(freed_root.error());
  // Every durability other than `Barrier` that gets here is committed with a full sync.
  const auto sync = s.durability == Durability::Barrier ? SyncMode::Barrier : SyncMode::Full;
  if (auto c =
          s.mem->commit(CommitRoots{data_root, *system_root, *freed_root}, s.id, sync, s.protocol);
      !c)
    return c;
  s.tracker->clear_non_durable_commits();
  std::vector<PageNumber> frees;
  {
    std::lock_guard lock(s.post_commit_frees->lock);
    // Taken only after the commit has succeeded: until then the previously committed trees still
    // refer to these pages, and reusing them would damage the state to fall back on.
    frees = std::exchange(s.post_commit_frees->pages, {});
  }
  auto off = PageTracker::off();
  for (const auto page : frees)
    if (auto f = s.mem->free(page, off); !f) return f;
  return {};
}

} // namespace

// Run before the commit, which writes out the system tree and drains the legacy list filled here.
// Besides filing both lists, it trims the allocation records that no savepoint needs any longer.
std::expected<void, StorageError> record_data_pages(WriteState& s, std::vector<PageNumber> freed,
                                                    const tree_store::PageSet& allocated) {
  std::lock_guard system(s.system_lock);
  if (s.file_format() == FILE_FORMAT_VERSION3) {
    auto table = open_system_table(s, DATA_PAGES_UNREACHABLE);
    if (!table) return std::unexpected(table.error());
    auto written = write_chunks(**table, s.id, freed, kDataPageChunk);
    close_system_table(s, DATA_PAGES_UNREACHABLE.name, **table);
    if (!written) return written;
  } else {
    std::lock_guard lock(s.legacy_freed_pages->lock);
    s.legacy_freed_pages->pages.insert(s.legacy_freed_pages->pages.end(), freed.begin(),
                                       freed.end());
  }
  auto table = open_system_table(s, DATA_PAGES_ALLOCATED);
  if (!table) return std::unexpected(table.error());
  // Copied because `write_chunks` empties the list it is given, while the set belongs to the
  // caller.
  std::vector<PageNumber> pages(allocated.begin(), allocated.end());
  auto result = write_chunks(**table, s.id, pages, kDataPageChunk);
  if (result) {
    const auto savepoint = s.tracker->oldest_savepoint();
    // Allocation lists are kept from the oldest savepoint's transaction on: for transaction 9,
    // those of 8 and below go. With no savepoint the bound is the largest id, so even the list
    // just written is dropped.
    const auto end =
        list_key(savepoint ? savepoint->second : std::numeric_limits<TransactionId>::max(), 0);
    auto drain =
        (*table)->drain_where(KeyRange::half_open(std::nullopt, end),
                              [](tree_store::ByteSpan, tree_store::ByteSpan) { return true; });
    if (!drain) {
      result = std::unexpected(drain.error());
    } else {
      // The removal is driven by stepping through the drain until it reports no further entry. An
      // error leaves only the loop, so the drain is still released and the table still closed.
      while (true) {
        auto e = drain->next();
        if (!e) {
          result = std::unexpected(e.error());
          break;
        }
        if (!*e) break;
      }
      drain->release();
    }
  }
  close_system_table(s, DATA_PAGES_ALLOCATED.name, **table);
  return result;
}

std::expected<void, StorageError> durable_commit(WriteState& s,
                                                 const std::optional<TreeRoot>& data_root) {
  // Pages are released from the first step on, while their lists are dropped only in this
  // transaction's trees: a commit that fails now must not leave them listed for the next one.
  try {
    auto done = durable_steps(s, data_root);
    if (!done) s.mem->set_needs_recovery();
    return done;
  } catch (...) {
    // An exception marks the store just as a returned error does, then goes on to the caller.
    s.mem->set_needs_recovery();
    throw;
  }
}

// No older lists are released here, because the last durable roots may still refer to the pages on
// them. This transaction's own freed system pages are deferred for the same reason.
std::expected<void, StorageError> non_durable_commit(WriteState& s,
                                                     const std::optional<TreeRoot>& data_root) {
  std::optional<TreeRoot> system_root;
  {
    std::lock_guard system(s.system_lock);
    if (auto r = s.system_tree->flush_pending_root_updates(); !r) return r;
    SystemChunkCounters counters;
    if (auto r = record_system_pages(s, true, counters); !r) return r;
    auto root = close_system_tree(s);
    if (!root) return std::unexpected(root.error());
    system_root = *root;
  }
  auto freed_root = finish_freed_tree(s);
  if (!freed_root) return std::unexpected(freed_root.error());
  if (auto c = s.mem->non_durable_commit(CommitRoots{data_root, system_root, *freed_root}, s.id);
      !c)
    return c;
  // Registered only once the commit has succeeded; the next durable commit clears the register.
  s.tracker->register_non_durable_commit(s.id);
  return {};
}

// Each format has its own place for page lists, and the place belonging to the other format must
// be empty. A violation is reported as `Corrupted` for older files, but is a broken invariant for
// format 3.
std::expected<void, StorageError> check_page_lists(WriteState& s) {
  if (s.file_format() != FILE_FORMAT_VERSION3) {
    std::lock_guard system(s.system_lock);
    for (const auto* table :
         {&DATA_PAGES_ALLOCATED, &DATA_PAGES_UNREACHABLE, &SYSTEM_PAGES_UNREACHABLE}) {
      auto d = s.system_tree->get_table<PaginatedKey, PageListValue>(table->name,
                                                                     tree_store::TableKind::Normal);
      if (!d) return std::unexpected(d.error().into_storage_error(kSystemTableCorrupted));
      // A table that does not exist counts as empty. An existing one must have neither entries nor
      // a root.
      if (*d && ((*d)->table_length != 0 || (*d)->root))
        return std::unexpected(StorageError::corrupted(
            fmt::format("page list table {} is not empty in a format-2 file", table->name)));
    }
    return {};
  }
  std::lock_guard lock(s.freed_tree_lock);
  auto tree = s.freed_tree->snapshot();
  if (!tree) return std::unexpected(tree.error());
  KESTRUM_INVARIANT(tree->len() == 0, "the freed tree of a format-3 file is not empty");
  return {};
}

} // namespace vora
