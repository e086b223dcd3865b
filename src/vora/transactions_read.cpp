/*
 * Opens a committed table tree for reading and hands out handles to the tables in it. begin wraps
 * the lease in a shared pointer, and open_found and range pass that same pointer on to every
 * handle and range they build. The lease therefore lasts until the last of them is gone.
 */
#include "vora/transactions.hpp"

#include "platform/panic.hpp"

namespace vora {

using tree_store::page_store::ReadHint;

std::expected<ReadRange, StorageError> ReadTableHandle::range(const KeyRange& range) const {
  auto iter = tree_.range(range);
  if (!iter) return std::unexpected(iter.error());
  return ReadRange(std::move(*iter), lease_);
}

std::expected<ReadTransaction, StorageError>
ReadTransaction::begin(std::shared_ptr<TransactionalMemory> mem, TransactionLease lease) {
  auto shared = std::make_shared<TransactionLease>(std::move(lease));
  auto tables = tree_store::TableTree::open(mem->get_data_root(), ReadHint::Committed, shared, mem);
  if (!tables) return std::unexpected(tables.error());
  return ReadTransaction(std::move(*tables), std::move(mem), std::move(shared));
}

std::expected<ReadTableHandle, TableError>
ReadTransaction::open_found(std::string_view name,
                            const tree_store::InternalTableDefinition& definition,
                            const tree_store::TreeType& type) const {
  // The caller must have checked the table's kind; a mismatch here breaks an invariant rather than
  // returning a TableError.
  KESTRUM_INVARIANT(definition.kind == tree_store::TableKind::Normal,
                    "a multimap table passed the check of a normal table");
  auto tree = tree_store::Btree::open(definition.root, ReadHint::Committed, lease_, mem_, type);
  if (!tree) return std::unexpected(TableError{tree.error()});
  return ReadTableHandle(std::string(name), std::move(*tree), lease_);
}

} // namespace vora
