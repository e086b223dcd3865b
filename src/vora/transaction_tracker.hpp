// The registry of a database's transactions: the single writer slot, the transaction ids, and
// every id whose pages must stay readable (live readers, registered savepoints, non-durable
// commits). The commit asks it for the oldest such id to decide which freed pages may be reused.
// Thread-safety: every operation may be called from any thread; one lock serialises them and
// only `start_write_transaction` blocks. Lock order: this tracker's lock before the page
// manager's state lock, so no caller may hold the latter when it calls in here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vora/error.hpp"

namespace vora {

namespace tree_store::page_store {
class TransactionalMemory;
}

using TransactionId = std::uint64_t;
using SavepointId = std::uint64_t;

class TransactionTracker {
public:
  // `last_committed` is the id of the last committed transaction; the first writer gets it + 2.
  explicit TransactionTracker(TransactionId last_committed);
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // Waits while another write transaction is in progress, then hands out the next id.
  TransactionId start_write_transaction();
  // A write id that is not the one in progress is an internal failure.
  void end_write_transaction(TransactionId id);
  // Whether the writer slot is held by a write transaction started on the calling thread (which
  // would wait forever for the slot).
  bool writer_slot_held_by_this_thread() const;

  // Registers a reader at the last committed transaction id and returns that id.
  std::expected<TransactionId, StorageError>
  register_read_transaction(const tree_store::page_store::TransactionalMemory& mem);
  // Releasing an id that holds no registration is an internal failure.
  void release_read_transaction(TransactionId id);

  // Keeps the state before transaction `id` readable until the next clearing.
  void register_non_durable_commit(TransactionId id);
  void clear_non_durable_commits();

  // Only before any savepoint is registered (an internal failure otherwise).
  void restore_savepoint_counter(SavepointId value);
  SavepointId next_savepoint_id() const;
  void register_persistent_savepoint(SavepointId savepoint, TransactionId transaction);
  void release_savepoint(SavepointId savepoint, TransactionId transaction);
  bool has_savepoints() const;
  std::optional<std::pair<SavepointId, TransactionId>> oldest_savepoint() const;

  std::optional<TransactionId> oldest_read_transaction() const;

private:
  // Adds or removes one registration of `id`; the lock is held.
  void add_registration(TransactionId id);
  void remove_registration(TransactionId id);

  mutable std::mutex mutex_;
  std::condition_variable writer_free_;
  std::optional<TransactionId> write_transaction_;
  std::optional<std::thread::id> writer_thread_;
  std::vector<TransactionId> non_durable_commits_;
  SavepointId next_savepoint_id_ = 0;
  std::map<TransactionId, std::uint64_t> read_transactions_;
  TransactionId last_transaction_id_;
  std::map<SavepointId, TransactionId> valid_savepoints_;
};

enum class LeaseKind { Read, Write };

// A transaction's registration in the tracker, released exactly once when the lease is released
// or destroyed. Releasing never throws: a broken rule found on release (a write id that is not
// the one in progress, a read id not registered) goes to the crash hook. Move-only; one thread
// at a time.
class TransactionLease {
public:
  TransactionLease() = default;
  TransactionLease(std::optional<TransactionId> id, std::shared_ptr<TransactionTracker> tracker,
                   LeaseKind kind)
      : id_(id), tracker_(std::move(tracker)), kind_(kind) {}
  TransactionLease(TransactionLease&& other) noexcept;
  TransactionLease& operator=(TransactionLease&& other) noexcept;
  TransactionLease(const TransactionLease&) = delete;
  TransactionLease& operator=(const TransactionLease&) = delete;
  ~TransactionLease() { release(); }

  // Starts a write transaction (blocking while another is in progress) and holds its slot.
  static TransactionLease start_write(std::shared_ptr<TransactionTracker> tracker);
  // Registers a reader at the last committed transaction.
  static std::expected<TransactionLease, StorageError>
  register_read(std::shared_ptr<TransactionTracker> tracker,
                const tree_store::page_store::TransactionalMemory& mem);

  std::optional<TransactionId> id() const { return id_; }
  LeaseKind kind() const { return kind_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }
  // Ends the registration now; later releases do nothing.
  void release() noexcept;

private:
  std::optional<TransactionId> id_;
  std::shared_ptr<TransactionTracker> tracker_;
  LeaseKind kind_ = LeaseKind::Read;
};

} // namespace vora
