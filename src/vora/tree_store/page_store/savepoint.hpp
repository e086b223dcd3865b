// A savepoint: a named committed state whose pages stay reserved while it exists. The stored
// record ("persistent_savepoints" values) holds the version, the ids and the saved roots, and in
// version 2 also the region allocator states. Records come from file pages: a malformed one is
// `Corrupted`. Plain values; a `Savepoint` belongs to one thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vora/transaction_tracker.hpp"
#include "vora/tree_store/tree_root.hpp"

namespace vora::tree_store::page_store {

// The record's fields as stored.
struct SerializedSavepoint {
  std::uint8_t version = 3;
  SavepointId id = 0;
  TransactionId transaction_id = 0;
  std::optional<TreeRoot> user_root;
  // Version 2 only.
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_root;
  std::vector<std::vector<std::uint8_t>> region_states;

  // Version 3 records are 50 bytes; version 2 records end after their last region state.
  static std::expected<SerializedSavepoint, StorageError>
  from_bytes(std::span<const std::uint8_t> bytes);
  // Absent roots leave their slots zero. Region states of unequal lengths are an internal
  // failure.
  std::vector<std::uint8_t> to_bytes() const;
};

// What an ephemeral savepoint's release gives back to the tracker.
enum class SavepointKind { Persistent, Ephemeral };

// A decoded savepoint. Releasing an ephemeral one releases its registration in the tracker; a
// persistent one releases nothing there (its registration ends with the commit that deletes it).
class Savepoint {
public:
  Savepoint(SerializedSavepoint record, std::shared_ptr<TransactionTracker> tracker,
            SavepointKind kind)
      : record_(std::move(record)), tracker_(std::move(tracker)), kind_(kind) {}
  Savepoint(Savepoint&& other) noexcept = default;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();

  SavepointId id() const { return record_.id; }
  TransactionId transaction_id() const { return record_.transaction_id; }
  std::uint8_t version() const { return record_.version; }
  bool ephemeral() const { return kind_ == SavepointKind::Ephemeral; }
  const std::optional<TreeRoot>& user_root() const { return record_.user_root; }
  const std::optional<TreeRoot>& system_root() const { return record_.system_root; }
  const std::optional<TreeRoot>& freed_root() const { return record_.freed_root; }
  const std::vector<std::vector<std::uint8_t>>& region_states() const {
    return record_.region_states;
  }

private:
  SerializedSavepoint record_;
  std::shared_ptr<TransactionTracker> tracker_;
  SavepointKind kind_;
};

// A savepoint id as stored (8 bytes, little-endian); other lengths are `Corrupted`.
std::expected<SavepointId, StorageError> savepoint_id_from_bytes(std::span<const std::uint8_t> b);
std::array<std::uint8_t, 8> savepoint_id_bytes(SavepointId id);

} // namespace vora::tree_store::page_store
