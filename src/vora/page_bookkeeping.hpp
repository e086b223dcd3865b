// The commit's bookkeeping of pages: the data pages a transaction freed and allocated are filed
// in the page-list system tables (or, in file format 2, the freed tree); a durable commit
// releases the lists no reader can see any more, saves the allocator state when asked, and
// writes the new system and freed roots through the page manager's commit; a non-durable commit
// defers every release. Also the check of the page lists when a database is opened.
// Runs inside one commit (or one opening) on the thread that called it, under the transaction's
// locks as each step says.
#pragma once

#include "vora/transactions_state.hpp"

namespace vora {

inline constexpr std::string_view kSystemTableCorrupted =
    "Internal error. System table is corrupted";

// Opens a system table (creating it when missing) for its key and value types. A table error
// other than a storage error is `Corrupted` ("Internal error. System table is corrupted: ...").
// The system lock is held by the caller.
template <Key K, Value V>
std::expected<std::unique_ptr<BtreeMut>, StorageError>
open_system_table(WriteState& s, const tree_store::TableDefinition<K, V>& table) {
  auto d = s.system_tree->get_or_create_table<K, V>(table.name);
  if (!d) return std::unexpected(d.error().into_storage_error(kSystemTableCorrupted));
  return std::make_unique<BtreeMut>(d->root, s.lease, s.mem, s.system_freed_pages,
                                    s.system_allocated, tree_store::TreeType::of<K, V>());
}
inline void close_system_table(WriteState& s, std::string_view name, const BtreeMut& tree) {
  s.system_tree->stage_update_table_root(name, tree.root(), tree.len());
}

// Steps A and B: files the data pages the transaction freed and the ones it allocated.
std::expected<void, StorageError> record_data_pages(WriteState& s,
                                                    std::vector<tree_store::PageNumber> freed,
                                                    const tree_store::PageSet& allocated);

// Step C, including the page manager's durable commit and the release of `post_commit_frees`.
// From its first release of a page on, any failure leaving it marks the file for recovery.
std::expected<void, StorageError> durable_commit(WriteState& s,
                                                 const std::optional<TreeRoot>& data_root);

// Step D, including the page manager's non-durable commit and its registration.
std::expected<void, StorageError> non_durable_commit(WriteState& s,
                                                     const std::optional<TreeRoot>& data_root);

// Step F: format 2 keeps its page-list tables empty (`Corrupted` otherwise); format 3 an empty
// freed tree.
std::expected<void, StorageError> check_page_lists(WriteState& s);

} // namespace vora
