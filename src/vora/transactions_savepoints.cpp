// The savepoint operations of a write transaction, over the system tables "next_savepoint_id"
// and "persistent_savepoints".
#include "vora/page_bookkeeping.hpp"
#include "vora/transactions.hpp"

namespace vora {

namespace {

using tree_store::NEXT_SAVEPOINT_ID;
using tree_store::PERSISTENT_SAVEPOINTS;
using tree_store::page_store::savepoint_id_bytes;
using tree_store::page_store::savepoint_id_from_bytes;
using tree_store::page_store::SavepointKind;
using tree_store::page_store::SerializedSavepoint;

// Runs `body` on the opened system table under the system lock, staging the table's root after.
template <class K, class V, class Body>
auto with_system_table(WriteState& s, const tree_store::TableDefinition<K, V>& table, Body&& body)
    -> decltype(body(std::declval<BtreeMut&>())) {
  using Result = decltype(body(std::declval<BtreeMut&>()));
  // The lock is held from opening the table until its root is staged, so body must not call
  // with_system_table itself: one thread can't lock a std::mutex twice.
  std::lock_guard lock(s.system_lock);
  auto tree = open_system_table(s, table);
  if (!tree) {
    // Creating the table may have changed the system tree before it failed.
    s.fail(tree.error());
    // error_type comes from body's own result, so one helper serves bodies that fail with
    // StorageError and bodies that fail with SavepointError.
    return std::unexpected(typename Result::error_type{tree.error()});
  }
  auto result = body(**tree);
  close_system_table(s, table.name, **tree);
  return result;
}

SavepointError savepoint_error(StorageError e) {
  return SavepointError{std::move(e)};
}

} // namespace

std::expected<std::optional<SavepointId>, StorageError> WriteTransaction::read_next_savepoint_id() {
  return with_system_table(
      live(), NEXT_SAVEPOINT_ID,
      [](BtreeMut& tree) -> std::expected<std::optional<SavepointId>, StorageError> {
        // The id is stored under the empty key; a table without that entry gives an empty
        // optional, not an error.
        auto found = tree.get({});
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<SavepointId>();
        auto id = savepoint_id_from_bytes((*found)->value());
        if (!id) return std::unexpected(id.error());
        return std::optional(*id);
      });
}

std::expected<std::vector<SavepointId>, StorageError>
WriteTransaction::list_persistent_savepoints() {
  // Copies the ids out while the system lock is held, in the order of the tree's keys, so the
  // result needs no page once the lock is gone.
  return with_system_table(
      live(), PERSISTENT_SAVEPOINTS,
      [](BtreeMut& tree) -> std::expected<std::vector<SavepointId>, StorageError> {
        std::vector<SavepointId> ids;
        auto iter = tree.range(tree_store::KeyRange::all());
        if (!iter) return std::unexpected(iter.error());
        while (true) {
          auto e = iter->next();
          if (!e) return std::unexpected(e.error());
          if (!*e) break;
          auto id = savepoint_id_from_bytes((*e)->key());
          if (!id) return std::unexpected(id.error());
          ids.push_back(*id);
        }
        return ids;
      });
}

std::expected<Savepoint, SavepointError>
WriteTransaction::get_persistent_savepoint(SavepointId id) {
  auto& s = live();
  return with_system_table(
      s, PERSISTENT_SAVEPOINTS, [&](BtreeMut& tree) -> std::expected<Savepoint, SavepointError> {
        const auto key = savepoint_id_bytes(id);
        auto found = tree.get(key);
        if (!found) return std::unexpected(savepoint_error(found.error()));
        // An id with no record is an error here, whereas delete_persistent_savepoint answers false
        // for it.
        if (!*found) return std::unexpected(SavepointError{SavepointInvalid{}});
        auto record = SerializedSavepoint::from_bytes((*found)->value());
        if (!record) return std::unexpected(savepoint_error(record.error()));
        // The Persistent kind leaves the tracker unchanged when the caller drops this object, so
        // reading a savepoint does not give it up.
        return Savepoint(std::move(*record), s.tracker, SavepointKind::Persistent);
      });
}

std::expected<bool, SavepointError> WriteTransaction::delete_persistent_savepoint(SavepointId id) {
  auto& s = live();
  // Any durability below Full is refused before the table is opened, so a refused call changes
  // nothing.
  if (s.durability != Durability::Full) return std::unexpected(SavepointError{SavepointInvalid{}});
  return with_system_table(
      s, PERSISTENT_SAVEPOINTS, [&](BtreeMut& tree) -> std::expected<bool, SavepointError> {
        const auto key = savepoint_id_bytes(id);
        // The removed value is a view held by a guard, so its bytes are copied out and the guard
        // is released at the end of the inner scope, before the record is decoded and the table
        // closed.
        std::vector<std::uint8_t> bytes;
        {
          auto removed = tree.remove(key);
          if (!removed) {
            // A remove that fails may leave the tree partly changed, so the transaction is marked
            // failed and can only be rolled back.
            s.fail(removed.error());
            return std::unexpected(savepoint_error(removed.error()));
          }
          if (!*removed) return false;
          const auto value = (*removed)->value();
          bytes.assign(value.begin(), value.end());
        }
        auto record = SerializedSavepoint::from_bytes(bytes);
        if (!record) return std::unexpected(savepoint_error(record.error()));
        {
          // Taken while the system lock is already held, so code holding savepoints_lock must not
          // go on to take system_lock, or the two could deadlock.
          std::lock_guard lock(s.savepoints_lock);
          s.deleted_persistent_savepoints.emplace_back(record->id, record->transaction_id);
        }
        // Releasing the decoded (persistent) savepoint gives nothing back to the tracker: that
        // waits for the commit.
        Savepoint released(std::move(*record), s.tracker, SavepointKind::Persistent);
        return true;
      });
}

} // namespace vora
