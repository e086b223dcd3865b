#include "vora/db.hpp"

#include "platform/panic.hpp"
#include "vora/page_lists.hpp"
#include "vora/tree_store/page_store/file_backend/unix.hpp"
#include "vora/tree_store/page_store/repair.hpp"

namespace vora {

namespace {

using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::PageManagerOptions;
using tree_store::page_store::RepairStep;

constexpr std::string_view kUnexpectedTableError = "Unexpected TableError";

DatabaseError storage(StorageError e) {
  return DatabaseError{std::move(e)};
}

// A read-only view of "allocator_state" in the system tree of the slot in use; nothing is
// written through it.
struct AllocatorStateView {
  std::shared_ptr<tree_store::FreedPages> freed = std::make_shared<tree_store::FreedPages>();
  std::shared_ptr<tree_store::AllocatedPages> allocated =
      std::make_shared<tree_store::AllocatedPages>();
  std::unique_ptr<BtreeMut> tree;
  std::unique_ptr<tree_store::BtreeAllocatorStateTable> table;
};

// The allocator-state table when it holds the state of the last commit; none when the last
// commit was not two-phase, the system tree fails its checksums, the table is missing or its
// state is older.
std::expected<std::unique_ptr<AllocatorStateView>, StorageError>
valid_allocator_state_table(const std::shared_ptr<TransactionalMemory>& mem) {
  if (!mem->used_two_phase()) return nullptr;
  auto view = std::make_unique<AllocatorStateView>();
  view->allocated->tracker = tree_store::page_store::PageTracker::closed();
  TableTreeMut system(mem->get_system_root(), nullptr, mem, view->freed, view->allocated);
  // Nothing has verified these pages since they were written: a damaged allocator state or page
  // list loaded from them would mark pages in use as free. A full repair checks them instead.
  auto intact = system.verify_checksums();
  if (!intact) return std::unexpected(intact.error());
  if (!*intact) return nullptr;
  auto d = system.get_table<AllocatorStateKeyType, Bytes>(tree_store::ALLOCATOR_STATE.name,
                                                          tree_store::TableKind::Normal);
  if (!d) return std::unexpected(d.error().into_storage_error(kUnexpectedTableError));
  if (!*d) return nullptr;
  view->tree = std::make_unique<BtreeMut>((*d)->root, nullptr, mem, view->freed, view->allocated,
                                          tree_store::TreeType::of<AllocatorStateKeyType, Bytes>());
  view->table = std::make_unique<tree_store::BtreeAllocatorStateTable>(*view->tree);
  auto valid = mem->is_valid_allocator_state(*view->table);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return nullptr;
  return view;
}

// The quick recovery from a saved allocator state. False when there is none to load (or it is
// damaged): the full repair rebuilds the allocators from the trees instead.
std::expected<bool, StorageError>
load_saved_allocators(const std::shared_ptr<TransactionalMemory>& mem) {
  auto view = valid_allocator_state_table(mem);
  if (!view) {
    if (view.error().is<Corrupted>()) return false;
    return std::unexpected(view.error());
  }
  if (!*view) return false;
  if (auto loaded = mem->load_allocator_state(*(*view)->table); !loaded) {
    if (loaded.error().is<Corrupted>()) return false;
    return std::unexpected(loaded.error());
  }
  return true;
}

// Rebuilds the allocators from every reachable page and commits the result, reporting progress
// 0.0, 0.3 (falling back to the other slot), 0.6 and 0.9.
std::expected<void, DatabaseError> full_repair(TransactionalMemory& mem,
                                               const RepairCallback& callback) {
  RepairProgress progress;
  auto report = [&](double at) {
    progress.progress = at;
    if (callback) callback(progress);
    return !progress.aborted;
  };
  if (!report(0.0)) return std::unexpected(DatabaseError{RepairAborted{}});
  auto walker = tree_store::database_reachable_pages();
  auto repaired = tree_store::page_store::repair_allocators(mem, walker, [&](RepairStep step) {
    switch (step) {
    case RepairStep::SwapSlot:
      return report(0.3);
    case RepairStep::MarkPages:
      return report(0.6);
    case RepairStep::MarkSystemPages:
      return report(0.9);
    }
    return true;
  });
  if (!repaired) return std::unexpected(storage(repaired.error()));
  if (!*repaired) return std::unexpected(DatabaseError{RepairAborted{}});
  return {};
}

// Reads the savepoint counter and registers every stored savepoint, then checks the page lists,
// in a write transaction that is aborted.
std::expected<void, StorageError>
restore_savepoints(const std::shared_ptr<TransactionalMemory>& mem,
                   const std::shared_ptr<TransactionTracker>& tracker) {
  auto tx = WriteTransaction::begin(tracker, mem, TransactionLease::start_write(tracker));
  if (!tx) return std::unexpected(tx.error());
  auto next = tx->read_next_savepoint_id();
  if (!next) return std::unexpected(next.error());
  if (*next) tracker->restore_savepoint_counter(**next);
  auto ids = tx->list_persistent_savepoints();
  if (!ids) return std::unexpected(ids.error());
  for (const auto id : *ids) {
    auto savepoint = tx->get_persistent_savepoint(id);
    if (!savepoint) {
      KESTRUM_INVARIANT(!std::holds_alternative<SavepointInvalid>(savepoint.error().value),
                        "a listed savepoint is missing from its table");
      return std::unexpected(std::get<StorageError>(savepoint.error().value));
    }
    tracker->register_persistent_savepoint(savepoint->id(), savepoint->transaction_id());
  }
  if (auto checked = tx->check_page_lists(); !checked) return checked;
  return tx->abort();
}

} // namespace

std::expected<Database, DatabaseError> Builder::create(const std::filesystem::path& path) const {
  auto file = tree_store::page_store::file_backend::FileBackend::open(path.string());
  if (!file) return std::unexpected(file.error());
  return open(std::make_unique<tree_store::page_store::file_backend::FileBackend>(std::move(*file)),
              Initialize::Allowed);
}

std::expected<Database, DatabaseError> Builder::open(std::unique_ptr<StorageBackend> backend,
                                                     Initialize allow_initialize) const {
  PageManagerOptions options;
  options.allow_initialize = allow_initialize;
  options.page_size = page_size;
  options.region_size = region_size;
  options.read_cache_bytes = read_cache_bytes;
  options.write_cache_bytes = write_cache_bytes;
  options.create_format = static_cast<std::uint8_t>(create_format);
  auto opened = TransactionalMemory::open(std::move(backend), options);
  if (!opened) return std::unexpected(opened.error());
  auto mem = std::move(*opened);

  if (mem->needs_repair() || mem->file_format() == FILE_FORMAT_VERSION3) {
    auto loaded = load_saved_allocators(mem);
    if (!loaded) return std::unexpected(storage(loaded.error()));
    if (!*loaded)
      if (auto repaired = full_repair(*mem, repair_callback); !repaired)
        return std::unexpected(repaired.error());
  }
  if (auto marked = mem->mark_recovery_required(); !marked)
    return std::unexpected(storage(marked.error()));
  auto last = mem->get_last_committed_transaction_id();
  if (!last) return std::unexpected(storage(last.error()));
  auto tracker = std::make_shared<TransactionTracker>(*last);
  if (auto restored = restore_savepoints(mem, tracker); !restored)
    return std::unexpected(storage(restored.error()));
  return Database(std::move(mem), std::move(tracker));
}

std::expected<Database, DatabaseError> Database::create(const std::filesystem::path& path) {
  return Builder{}.create(path);
}

std::expected<Database, DatabaseError> Database::open(std::unique_ptr<StorageBackend> backend,
                                                      Initialize allow_initialize,
                                                      const Builder& settings) {
  return settings.open(std::move(backend), allow_initialize);
}

std::expected<ReadTransaction, TransactionError> Database::begin_read() const {
  auto lease = TransactionLease::register_read(tracker_, *mem_);
  if (!lease) return std::unexpected(TransactionError{lease.error()});
  auto tx = ReadTransaction::begin(mem_, std::move(*lease));
  if (!tx) return std::unexpected(TransactionError{tx.error()});
  return std::move(*tx);
}

std::expected<WriteTransaction, TransactionError> Database::begin_write() const {
  if (mem_->needs_recovery()) return std::unexpected(TransactionError{StorageError::previous_io()});
  auto tx = WriteTransaction::begin(tracker_, mem_, TransactionLease::start_write(tracker_));
  if (!tx) return std::unexpected(TransactionError{tx.error()});
  return std::move(*tx);
}

Database::~Database() {
  release();
}

void Database::release() noexcept {
  if (!mem_) return; // moved from
  try {
    if (std::uncaught_exceptions() > 0) return;
    if (tracker_->writer_slot_held_by_this_thread()) {
      // Waiting for the slot would wait for this thread itself. The file is left for repair.
      mem_->set_needs_recovery();
      platform::panic("a database was released on a thread that holds its write transaction");
    }
    // The writer slot first: no commit can change the state decided on below.
    auto lease = TransactionLease::start_write(tracker_);
    if (mem_->needs_recovery()) return;
    if (auto valid = valid_allocator_state_table(mem_); !valid || *valid) return;
    auto tx = WriteTransaction::begin(tracker_, mem_, std::move(lease));
    if (!tx) return;
    tx->set_save_allocator_state();
    (void)tx->commit();
  } catch (const platform::Panic& p) {
    platform::report_panic(p);
  }
}

} // namespace vora
