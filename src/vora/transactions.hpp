// Transactions and the tables opened in them. A `WriteTransaction` is the only way to change a
// database: it opens tables by name, and `commit` makes every change visible at once (durably
// unless asked otherwise) or `abort` drops them; released without either, it rolls back. A
// `Table` changes one table; releasing it stages its root for the commit. A `ReadTransaction` is
// a fixed view of the last commit before it began; its `ReadTable`s read committed pages only,
// and the reader stays registered (its pages kept) while the transaction, a table or a range of
// it lives.
// Rules (checked at run time, internal failures otherwise): a table is used only while its
// transaction is live; every table is released before `commit`; after a failed tree mutation
// the transaction refuses further changes and its `commit` rolls back and returns that error.
// Threads: a live write transaction may be shared between threads (each part has its own lock);
// a `Table` belongs to one thread at a time. Read transactions and their tables may be used from
// any thread at once; a `ReadRange` belongs to one thread. Releasing a transaction or a table never
// throws: a broken rule found then goes to the crash hook.
#pragma once

#include <source_location>

#include "vora/transactions_state.hpp"
#include "vora/tree_store/page_store/savepoint.hpp"
#include "vora/tree_store/table_tree_base.hpp"

namespace vora {

using tree_store::TableDefinition;
using tree_store::ValueGuard;
using tree_store::page_store::Savepoint;

// The untyped side of a table opened for writing, on the table's bytes.
class TableHandle {
public:
  TableHandle(std::shared_ptr<WriteState> state, std::string name,
              const tree_store::InternalTableDefinition& definition,
              const tree_store::TreeType& type);
  TableHandle(TableHandle&& other) noexcept = default;
  TableHandle& operator=(TableHandle&&) = delete;
  ~TableHandle();

  const std::string& name() const { return name_; }
  std::uint64_t len() const;
  std::expected<std::optional<ValueGuard>, StorageError> get(ByteView key) const;
  std::expected<std::optional<ValueGuard>, StorageError> insert(ByteView key, ByteView value);
  std::expected<std::optional<ValueGuard>, StorageError> remove(ByteView key);
  std::expected<void, StorageError> retain(const tree_store::EntryPredicate& keep);
  // Empties the table in one walk over its pages.
  std::expected<void, StorageError> clear();

private:
  void check_live() const;
  std::expected<void, StorageError> check_writable() const;
  // Records a failed mutation on the transaction.
  template <class T> T noted(T result);

  std::shared_ptr<WriteState> state_;
  std::string name_;
  std::unique_ptr<BtreeMut> tree_;
};

template <Key K, Value V> class Table {
public:
  explicit Table(TableHandle handle) : handle_(std::move(handle)) {}

  const std::string& name() const { return handle_.name(); }
  std::uint64_t len() const { return handle_.len(); }
  std::expected<std::optional<ValueGuard>, StorageError> get(const typename K::View& key) const {
    return handle_.get(K::as_bytes(key));
  }
  // Keys or values over 3 GiB, or pairs over 3.75 GiB, are `ValueTooLarge`.
  std::expected<std::optional<ValueGuard>, StorageError> insert(const typename K::View& key,
                                                                const typename V::View& value) {
    return handle_.insert(K::as_bytes(key), V::as_bytes(value));
  }
  std::expected<std::optional<ValueGuard>, StorageError> remove(const typename K::View& key) {
    return handle_.remove(K::as_bytes(key));
  }
  // Keeps the entries `keep` accepts, given their stored bytes.
  std::expected<void, StorageError> retain(const tree_store::EntryPredicate& keep) {
    return handle_.retain(keep);
  }
  std::expected<void, StorageError> clear() { return handle_.clear(); }

private:
  TableHandle handle_;
};

class WriteTransaction {
public:
  // Over the writer slot held by `lease`. A file marked for recovery gives `PreviousIo`.
  static std::expected<WriteTransaction, StorageError>
  begin(std::shared_ptr<TransactionTracker> tracker, std::shared_ptr<TransactionalMemory> mem,
        TransactionLease lease);
  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  // Without commit or abort: rolls back (only drops the staged roots when the file needs
  // recovery, nothing while an internal failure unwinds).
  ~WriteTransaction();

  TransactionId id() const { return state_->id; }
  void set_durability(Durability d) { live().durability = d; }
  void set_two_phase_commit() {
    live().protocol = tree_store::page_store::CommitProtocol::TwoPhase;
  }
  void set_save_allocator_state() { live().save_allocator_state = true; }

  // A table already open in this transaction is `TableAlreadyOpened` naming where it was
  // opened first; a stored table of other types or kind fails its definition check.
  template <Key K, Value V>
  std::expected<Table<K, V>, TableError>
  open_table(const TableDefinition<K, V>& table,
             std::source_location where = std::source_location::current()) {
    auto opened = open_table_untyped(
        table.name, where,
        [&](TableTreeMut& tree) { return tree.get_or_create_table<K, V>(table.name); },
        tree_store::TreeType::of<K, V>());
    if (!opened) return std::unexpected(opened.error());
    return Table<K, V>(std::move(*opened));
  }

  std::expected<void, CommitError> commit();
  std::expected<void, StorageError> abort();
  // The opening check of the page lists.
  std::expected<void, StorageError> check_page_lists();

  // Persistent savepoints ("next_savepoint_id", "persistent_savepoints"; a damaged record is
  // `Corrupted`). The stored savepoint counter, none when never stored.
  std::expected<std::optional<SavepointId>, StorageError> read_next_savepoint_id();
  // Every stored savepoint id in ascending order.
  std::expected<std::vector<SavepointId>, StorageError> list_persistent_savepoints();
  // An id that is not stored is `SavepointInvalid`.
  std::expected<Savepoint, SavepointError> get_persistent_savepoint(SavepointId id);
  // Whether a savepoint was deleted; its pages are released for reuse once this transaction
  // commits. Only with `Full` durability (`SavepointInvalid` otherwise, nothing touched).
  std::expected<bool, SavepointError> delete_persistent_savepoint(SavepointId id);

  // For the engine's own steps (savepoints, the database's opening).
  WriteState& state() { return *state_; }

private:
  using Lookup =
      std::function<std::expected<tree_store::InternalTableDefinition, TableError>(TableTreeMut&)>;
  explicit WriteTransaction(std::shared_ptr<WriteState> state)
      : state_(std::move(state)), unwinding_at_creation_(std::uncaught_exceptions()) {}
  WriteState& live();
  std::expected<TableHandle, TableError> open_table_untyped(std::string_view name,
                                                            std::source_location where,
                                                            const Lookup& lookup,
                                                            const tree_store::TreeType& type);
  void rollback();

  std::shared_ptr<WriteState> state_;
  int unwinding_at_creation_ = 0;
};

// ---- Read side

using tree_store::KeyRange;
using tree_store::RangeEntry;

// The entries of a range of a read table in key order; keeps the reader registered.
class ReadRange {
public:
  ReadRange(tree_store::BtreeRangeIter iter, tree_store::SharedLease lease)
      : iter_(std::move(iter)), lease_(std::move(lease)) {}
  // The next entry, or none past the last.
  std::expected<std::optional<RangeEntry>, StorageError> next() { return iter_.next(); }

private:
  tree_store::BtreeRangeIter iter_;
  tree_store::SharedLease lease_;
};

// The untyped side of a table opened for reading.
class ReadTableHandle {
public:
  ReadTableHandle(std::string name, tree_store::Btree tree, tree_store::SharedLease lease)
      : name_(std::move(name)), tree_(std::move(tree)), lease_(std::move(lease)) {}
  const std::string& name() const { return name_; }
  std::uint64_t len() const { return tree_.len(); }
  std::expected<std::optional<ValueGuard>, StorageError> get(ByteView key) const {
    return tree_.get(key);
  }
  // The key bytes of `range` are borrowed only during the call.
  std::expected<ReadRange, StorageError> range(const KeyRange& range) const;

private:
  std::string name_;
  tree_store::Btree tree_;
  tree_store::SharedLease lease_;
};

template <Key K, Value V> class ReadTable {
public:
  explicit ReadTable(ReadTableHandle handle) : handle_(std::move(handle)) {}

  const std::string& name() const { return handle_.name(); }
  // The number of entries, from the table's root record.
  std::uint64_t len() const { return handle_.len(); }
  std::expected<std::optional<ValueGuard>, StorageError> get(const typename K::View& key) const {
    return handle_.get(K::as_bytes(key));
  }
  // Every entry in ascending key order.
  std::expected<ReadRange, StorageError> range() const { return handle_.range(KeyRange::all()); }
  std::expected<ReadRange, StorageError> range(const KeyRange& range) const {
    return handle_.range(range);
  }

private:
  ReadTableHandle handle_;
};

class ReadTransaction {
public:
  // Over the last commit, for a reader registered by `lease`; the root page is read at once
  // (an error releases the lease).
  static std::expected<ReadTransaction, StorageError>
  begin(std::shared_ptr<TransactionalMemory> mem, TransactionLease lease);

  std::optional<TransactionId> id() const { return lease_->id(); }
  // A table that is not in the snapshot is `TableDoesNotExist`; one stored with other types or
  // of the other kind fails its definition check. Opening a table twice gives two handles.
  template <Key K, Value V>
  std::expected<ReadTable<K, V>, TableError> open_table(const TableDefinition<K, V>& table) const {
    auto found = tables_.get_table<K, V>(table.name, tree_store::TableKind::Normal);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(TableError{TableDoesNotExist{std::string(table.name)}});
    auto handle = open_found(table.name, **found, tree_store::TreeType::of<K, V>());
    if (!handle) return std::unexpected(handle.error());
    return ReadTable<K, V>(std::move(*handle));
  }
  // Every user table's name and definition, in name order.
  std::expected<std::vector<std::pair<std::string, tree_store::InternalTableDefinition>>,
                StorageError>
  list_tables() const {
    return tables_.list_tables();
  }

private:
  ReadTransaction(tree_store::TableTree tables, std::shared_ptr<TransactionalMemory> mem,
                  tree_store::SharedLease lease)
      : tables_(std::move(tables)), mem_(std::move(mem)), lease_(std::move(lease)) {}
  std::expected<ReadTableHandle, TableError>
  open_found(std::string_view name, const tree_store::InternalTableDefinition& definition,
             const tree_store::TreeType& type) const;

  tree_store::TableTree tables_;
  std::shared_ptr<TransactionalMemory> mem_;
  tree_store::SharedLease lease_;
};

} // namespace vora
