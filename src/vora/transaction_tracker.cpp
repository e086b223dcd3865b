/*
 * Hands out transaction ids to one writer at a time and counts, per id, the registrations that
 * keep it held. Readers, savepoints and non-durable commits share the counts in
 * `read_transactions_`, so an id leaves the map when its last holder lets go, whichever kind that
 * is. The private helpers take no lock and rely on the operation that calls them. A
 * `TransactionLease` wraps a write or a registration and undoes it through the tracker.
 */
#include "vora/transaction_tracker.hpp"

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/page_manager.hpp"

namespace vora {

TransactionTracker::TransactionTracker(TransactionId last_committed)
    : last_transaction_id_(last_committed + 1) {}

// The counter is raised before it is handed out: with a last commit of 41 the constructor stores
// 42, the first writer gets 43 and the next 44. Ending a transaction does not give its id back.
TransactionId TransactionTracker::start_write_transaction() {
  std::unique_lock lock(mutex_);
  writer_free_.wait(lock, [&] { return !write_transaction_.has_value(); });
  ++last_transaction_id_;
  write_transaction_ = last_transaction_id_;
  writer_thread_ = std::this_thread::get_id();
  return last_transaction_id_;
}

void TransactionTracker::end_write_transaction(TransactionId id) {
  {
    std::lock_guard lock(mutex_);
    // With no writer in progress the empty optional equals no id, so that case fails here too. A
    // failure leaves the slot as it was.
    KESTRUM_INVARIANT(write_transaction_ == id,
                      "ended a write transaction that is not the one in progress");
    write_transaction_.reset();
    writer_thread_.reset();
  }
  writer_free_.notify_one();
}

bool TransactionTracker::writer_slot_held_by_this_thread() const {
  std::lock_guard lock(mutex_);
  return writer_thread_ == std::this_thread::get_id();
}

std::expected<TransactionId, StorageError> TransactionTracker::register_read_transaction(
    const tree_store::page_store::TransactionalMemory& mem) {
  // Held over both reading the id and registering it, so `oldest_read_transaction` cannot answer
  // in between without this reader.
  std::lock_guard lock(mutex_);
  auto id = mem.get_last_committed_transaction_id();
  if (!id) return std::unexpected(id.error());
  add_registration(*id);
  return *id;
}

void TransactionTracker::release_read_transaction(TransactionId id) {
  std::lock_guard lock(mutex_);
  remove_registration(id);
}

void TransactionTracker::register_non_durable_commit(TransactionId id) {
  std::lock_guard lock(mutex_);
  // Commit 8 holds 7, the state before it. Id 0 has no predecessor and the subtraction would wrap;
  // it is listed all the same, and the clearing skips it by the same test.
  if (id > 0) add_registration(id - 1);
  non_durable_commits_.push_back(id);
}

void TransactionTracker::clear_non_durable_commits() {
  std::lock_guard lock(mutex_);
  auto ids = std::exchange(non_durable_commits_, {});
  for (const auto id : ids)
    if (id > 0) remove_registration(id - 1);
}

void TransactionTracker::restore_savepoint_counter(SavepointId value) {
  std::lock_guard lock(mutex_);
  KESTRUM_INVARIANT(valid_savepoints_.empty(),
                    "savepoint counter restored after a savepoint was registered");
  next_savepoint_id_ = value;
}

SavepointId TransactionTracker::next_savepoint_id() const {
  std::lock_guard lock(mutex_);
  return next_savepoint_id_;
}

void TransactionTracker::register_persistent_savepoint(SavepointId savepoint,
                                                       TransactionId transaction) {
  std::lock_guard lock(mutex_);
  add_registration(transaction);
  valid_savepoints_[savepoint] = transaction;
}

void TransactionTracker::release_savepoint(SavepointId savepoint, TransactionId transaction) {
  std::lock_guard lock(mutex_);
  valid_savepoints_.erase(savepoint);
  // Lowers the count of the id passed in, not of the one stored for the savepoint, so callers must
  // pass the transaction it was registered with.
  remove_registration(transaction);
}

bool TransactionTracker::has_savepoints() const {
  std::lock_guard lock(mutex_);
  return !valid_savepoints_.empty();
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::oldest_savepoint() const {
  std::lock_guard lock(mutex_);
  if (valid_savepoints_.empty()) return std::nullopt;
  return *valid_savepoints_.begin();
}

std::optional<TransactionId> TransactionTracker::oldest_read_transaction() const {
  std::lock_guard lock(mutex_);
  if (read_transactions_.empty()) return std::nullopt;
  return read_transactions_.begin()->first;
}

void TransactionTracker::add_registration(TransactionId id) {
  ++read_transactions_[id];
}

void TransactionTracker::remove_registration(TransactionId id) {
  const auto it = read_transactions_.find(id);
  KESTRUM_INVARIANT(it != read_transactions_.end(),
                    "released a transaction registration that is not held");
  if (--it->second == 0) read_transactions_.erase(it);
}

// Moving an optional would leave the source's id set; the exchange empties it, so a moved-from
// lease reports no id.
TransactionLease::TransactionLease(TransactionLease&& other) noexcept
    : id_(std::exchange(other.id_, std::nullopt)), tracker_(std::move(other.tracker_)),
      kind_(other.kind_) {}

TransactionLease& TransactionLease::operator=(TransactionLease&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, std::nullopt);
    tracker_ = std::move(other.tracker_);
    kind_ = other.kind_;
  }
  return *this;
}

TransactionLease TransactionLease::start_write(std::shared_ptr<TransactionTracker> tracker) {
  const auto id = tracker->start_write_transaction();
  return TransactionLease(id, std::move(tracker), LeaseKind::Write);
}

std::expected<TransactionLease, StorageError>
TransactionLease::register_read(std::shared_ptr<TransactionTracker> tracker,
                                const tree_store::page_store::TransactionalMemory& mem) {
  auto id = tracker->register_read_transaction(mem);
  if (!id) return std::unexpected(id.error());
  return TransactionLease(*id, std::move(tracker), LeaseKind::Read);
}

void TransactionLease::release() noexcept {
  // Both members are emptied before the tracker is called, so a repeated release does nothing even
  // after a failure, and the local pointer keeps the tracker alive through the call.
  const auto id = std::exchange(id_, std::nullopt);
  auto tracker = std::move(tracker_);
  tracker_.reset();
  if (!id || !tracker) return;
  try {
    if (kind_ == LeaseKind::Write)
      tracker->end_write_transaction(*id);
    else
      tracker->release_read_transaction(*id);
  } catch (const platform::Panic& p) {
    platform::report_panic(p);
  }
}

} // namespace vora
