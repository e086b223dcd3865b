// The state one write transaction shares with the tables it opened: the user table tree with its
// open tables, the freed tree, the system table tree, the page lists the commit consumes and the
// commit settings. Each part sits behind its own lock; lock order: `tables`, then `system`, then
// `freed_tree`, then a page list's own lock (freed pages before allocated pages).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "vora/transaction_tracker.hpp"
#include "vora/tree_store/table_tree.hpp"

namespace vora {

using tree_store::AllocatedPages;
using tree_store::BtreeMut;
using tree_store::FreedPages;
using tree_store::TableTreeMut;
using tree_store::TreeRoot;
using tree_store::page_store::TransactionalMemory;

enum class Durability : std::uint8_t { NoSync = 0, Barrier = 1, Full = 2 };

struct WriteState {
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;
  std::shared_ptr<TransactionLease> lease;
  TransactionId id = 0;

  // User tables: the names open now with where each was opened.
  std::mutex tables_lock;
  std::map<std::string, SourceLocation, std::less<>> open_tables;
  std::shared_ptr<FreedPages> freed_pages = std::make_shared<FreedPages>();
  std::shared_ptr<AllocatedPages> allocated_pages = std::make_shared<AllocatedPages>();
  std::optional<TableTreeMut> table_tree;

  // The freed tree; the pages its own changes free go to `post_commit_frees`.
  std::mutex freed_tree_lock;
  std::shared_ptr<FreedPages> post_commit_frees = std::make_shared<FreedPages>();
  std::shared_ptr<AllocatedPages> freed_tree_allocated = std::make_shared<AllocatedPages>();
  std::optional<BtreeMut> freed_tree;

  // System tables (their page tracker is off).
  std::mutex system_lock;
  std::shared_ptr<FreedPages> system_freed_pages = std::make_shared<FreedPages>();
  std::shared_ptr<AllocatedPages> system_allocated = std::make_shared<AllocatedPages>();
  std::optional<TableTreeMut> system_tree;

  std::mutex savepoints_lock;
  std::vector<std::pair<SavepointId, TransactionId>> deleted_persistent_savepoints;

  std::shared_ptr<FreedPages> legacy_freed_pages = std::make_shared<FreedPages>();

  Durability durability = Durability::Full;
  tree_store::page_store::CommitProtocol protocol =
      tree_store::page_store::CommitProtocol::OnePhase;
  bool save_allocator_state = false;
  std::atomic<bool> completed{false};

  // The first failed tree mutation: the transaction can then only be rolled back.
  mutable std::mutex failure_lock;
  std::optional<StorageError> failure;

  void fail(const StorageError& e) {
    std::lock_guard lock(failure_lock);
    if (!failure) failure = e;
  }
  std::optional<StorageError> failed() const {
    std::lock_guard lock(failure_lock);
    return failure;
  }
  std::uint8_t file_format() const { return mem->file_format(); }
};

} // namespace vora
