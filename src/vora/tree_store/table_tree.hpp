// Table trees: the B-tree from table names to stored table definitions. `TableTree` reads one
// as of a commit; `TableTreeMut` is a write transaction's side, which looks tables up, creates
// and deletes them, stages the roots of tables closed in the transaction and writes them at the
// commit, and holds the direct writers of the commit's system tables (page lists, allocator
// state).
// Threads: a `TableTree` may be used from any thread. A `TableTreeMut` belongs to its write
// transaction and is used under that transaction's table lock; its `freed_pages` and
// `allocated_pages` locks are shared with the transaction's tree handles (freed before
// allocated). Releasing one never throws: a broken rule found then goes to the crash hook.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "vora/tree_store/btree.hpp"
#include "vora/tree_store/page_store/allocator_state.hpp"
#include "vora/tree_store/page_store/repair_trees.hpp"
#include "vora/tree_store/table_tree_base.hpp"

namespace vora::tree_store {

using PageSet = std::unordered_set<PageNumber, page_store::PageNumberHash>;

// Text keys, stored definitions as values.
TreeType table_tree_type();
// What the page walks need of a definition.
TableParts table_parts(const InternalTableDefinition& d);

// A table tree's untyped lookup, then the typed check for K and V.
template <Key K, Value V, class Tree>
std::expected<std::optional<InternalTableDefinition>, TableError>
typed_lookup(const Tree& tree, std::string_view name, TableKind expected) {
  auto found = tree.get_table_untyped(name, expected);
  if (!found || !*found) return found;
  if (auto typed = check_match<K, V>(**found, expected, name); !typed)
    return std::unexpected(typed.error());
  return found;
}

class TableTree {
public:
  // Reads the root page with `hint`.
  static std::expected<TableTree, StorageError> open(std::optional<TreeRoot> root, ReadHint hint,
                                                     SharedLease lease,
                                                     std::shared_ptr<TransactionalMemory> mem);

  // Absent when the tree has no such name; a found definition passed the untyped check.
  std::expected<std::optional<InternalTableDefinition>, TableError>
  get_table_untyped(std::string_view name, TableKind expected) const;
  template <Key K, Value V>
  std::expected<std::optional<InternalTableDefinition>, TableError>
  get_table(std::string_view name, TableKind expected) const {
    return typed_lookup<K, V>(*this, name, expected);
  }
  // Every definition in name order.
  std::expected<std::vector<std::pair<std::string, InternalTableDefinition>>, StorageError>
  list_tables() const;
  const Btree& tree() const { return tree_; }

private:
  explicit TableTree(Btree tree) : tree_(std::move(tree)) {}
  Btree tree_;
};

struct StagedTable {
  std::optional<TreeRoot> root;
  std::uint64_t length = 0;
};

// What the commit takes from the user table tree.
struct ClosedTableTree {
  std::optional<TreeRoot> root;
  PageSet allocated;
  std::vector<PageNumber> freed;
};

class TableTreeMut {
public:
  TableTreeMut(std::optional<TreeRoot> root, SharedLease lease,
               std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<FreedPages> freed_pages,
               std::shared_ptr<AllocatedPages> allocated_pages);
  TableTreeMut(const TableTreeMut&) = delete;
  TableTreeMut& operator=(const TableTreeMut&) = delete;
  // Unless the thread is unwinding, the allocated-pages tracker must hold no page by now.
  ~TableTreeMut();

  // As the read side, over the current tree with the staged roots applied.
  std::expected<std::optional<InternalTableDefinition>, TableError>
  get_table_untyped(std::string_view name, TableKind expected) const;
  template <Key K, Value V>
  std::expected<std::optional<InternalTableDefinition>, TableError>
  get_table(std::string_view name, TableKind expected) const {
    return typed_lookup<K, V>(*this, name, expected);
  }
  // A missing table is created empty (normal kind) for K and V.
  template <Key K, Value V>
  std::expected<InternalTableDefinition, TableError> get_or_create_table(std::string_view name) {
    auto found = get_table<K, V>(name, TableKind::Normal);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
    auto made = InternalTableDefinition::make<K, V>(TableKind::Normal, std::nullopt, 0);
    if (auto put = put_definition(name, made); !put)
      return std::unexpected(TableError{put.error()});
    return made;
  }

  void stage_update_table_root(std::string_view name, std::optional<TreeRoot> root,
                               std::uint64_t length);
  // Whether the table existed; its pages (sub-trees included) go to `freed_pages`.
  std::expected<bool, TableError> delete_table(std::string_view name, TableKind expected);
  std::expected<void, StorageError> flush_pending_root_updates();
  std::expected<ClosedTableTree, StorageError> close_for_commit();
  void discard_and_close();
  // The tree and every table pass checksum verification.
  std::expected<bool, StorageError> verify_checksums();

  // The commit's writer of "allocator_state": reserves the page manager's entries, lets
  // `store_lists` file the freed pages (which may free more), and tries to save the state,
  // until it fits.
  std::expected<void, StorageError> create_allocator_state_table(
      std::string_view name, TransactionId transaction,
      const std::function<std::expected<void, StorageError>()>& store_lists);
  // Files this tree's freed pages (emptied, from the end; writing the table may free more) in
  // chunks of 200 pages under (transaction, counter), counting the counter up.
  std::expected<void, StorageError>
  store_freed_pages(std::string_view name, TransactionId transaction, std::uint64_t& counter);

  // The tree's current root (staged roots not yet written).
  const std::optional<TreeRoot>& root() const { return tree_.root(); }
  bool has_pending_updates() const { return !pending_.empty(); }
  std::expected<std::vector<std::pair<std::string, InternalTableDefinition>>, StorageError>
  list_tables() const;
  const std::shared_ptr<FreedPages>& freed_pages() const { return freed_; }
  const std::shared_ptr<AllocatedPages>& allocated_pages() const { return allocated_; }
  const SharedLease& lease() const { return lease_; }
  const std::shared_ptr<TransactionalMemory>& mem() const { return mem_; }

private:
  std::expected<std::optional<InternalTableDefinition>, StorageError>
  stored_definition(std::string_view name) const;
  std::expected<void, StorageError> put_definition(std::string_view name,
                                                   const InternalTableDefinition& d);
  // The final root of a changed table: dirty checksums recomputed.
  std::expected<std::optional<TreeRoot>, StorageError>
  finalize_root(const InternalTableDefinition& d, const std::optional<TreeRoot>& staged);
  // Takes the tracked set and closes the tracker.
  PageSet close_tracker();

  BtreeMut tree_;
  std::unordered_map<std::string, StagedTable> pending_;
  std::shared_ptr<TransactionalMemory> mem_;
  SharedLease lease_;
  std::shared_ptr<FreedPages> freed_;
  std::shared_ptr<AllocatedPages> allocated_;
  int unwinding_at_creation_ = 0;
};

// The repair's walk over a database's trees: the data and system table trees reach every
// table's tree (sub-trees included), and the freed tree and the unreachable-page tables reach
// the pages they list.
page_store::TreeReachablePages database_reachable_pages();

// The page manager's allocator-state table over a tree handle of "allocator_state".
class BtreeAllocatorStateTable final : public page_store::AllocatorStateTable {
public:
  explicit BtreeAllocatorStateTable(BtreeMut& tree) : tree_(tree) {}
  std::expected<void, StorageError> insert(page_store::AllocatorStateKey key,
                                           std::span<const std::uint8_t> value) override;
  std::expected<void, StorageError> replace_in_place(page_store::AllocatorStateKey key,
                                                     std::span<const std::uint8_t> value) override;
  std::expected<std::optional<std::vector<std::uint8_t>>, StorageError>
  get(page_store::AllocatorStateKey key) const override;
  std::expected<std::vector<std::pair<page_store::AllocatorStateKey, std::vector<std::uint8_t>>>,
                StorageError>
  region_entries() const override;

private:
  BtreeMut& tree_;
};

} // namespace vora::tree_store
