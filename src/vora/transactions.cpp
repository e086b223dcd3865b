/*
 * Carries a write transaction from its start to its commit or rollback, along with the changes
 * made through its tables. The transaction and its table handles share one `WriteState`, which
 * holds the trees, the page lists, the open table names and the first sign of trouble: a failed
 * mutation is noted there and turns a later commit into a rollback. A handle stages its table's
 * root when it is destroyed, so handles must go before `commit`, which closes the table tree,
 * records the data pages and then takes the durable or the non-durable path.
 */
#include "vora/transactions.hpp"

#include "platform/panic.hpp"
#include "vora/page_bookkeeping.hpp"

namespace vora {

namespace {

using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::PageTracker;

// Runs the work of a destructor, which must not throw: a `Panic` is handed to the crash hook and
// goes no further.
template <class F> void reporting(F&& body) noexcept {
  try {
    body();
  } catch (const platform::Panic& p) {
    platform::report_panic(p);
  }
}

bool is_storage(const TableError& e) {
  return e.is<StorageError>();
}

} // namespace

// ---- TableHandle

TableHandle::TableHandle(std::shared_ptr<WriteState> state, std::string name,
                         const tree_store::InternalTableDefinition& definition,
                         const tree_store::TreeType& type)
    : state_(std::move(state)), name_(std::move(name)) {
  // The tree gets the transaction's own page lists, so the pages it frees or allocates are there
  // for the commit to account for.
  tree_ = std::make_unique<BtreeMut>(definition.root, state_->lease, state_->mem,
                                     state_->freed_pages, state_->allocated_pages, type);
}

TableHandle::~TableHandle() {
  if (!state_) return; // moved from
  reporting([&] {
    std::lock_guard lock(state_->tables_lock);
    const auto open = state_->open_tables.find(name_);
    KESTRUM_INVARIANT(open != state_->open_tables.end(),
                      "a released table is missing from its transaction's open tables");
    // Dropping the name allows the table to be opened again and lets `commit` pass its check for
    // open tables.
    state_->open_tables.erase(open);
    // Once the transaction has completed, its table tree has been closed or discarded and must not
    // take another root.
    if (!state_->completed)
      state_->table_tree->stage_update_table_root(name_, tree_->root(), tree_->len());
  });
}

void TableHandle::check_live() const {
  KESTRUM_INVARIANT(!state_->completed, "a table was used after its transaction ended");
}

// Stricter than `check_live`, which is enough for reads: after a failed mutation `get` and `len`
// still work, while each further change returns the recorded error.
std::expected<void, StorageError> TableHandle::check_writable() const {
  check_live();
  if (auto failed = state_->failed()) return std::unexpected(*failed);
  return {};
}

template <class T> T TableHandle::noted(T result) {
  if (!result) state_->fail(result.error());
  return result;
}

std::uint64_t TableHandle::len() const {
  check_live();
  return tree_->len();
}

std::expected<std::optional<ValueGuard>, StorageError> TableHandle::get(ByteView key) const {
  check_live();
  return tree_->get(key);
}

std::expected<std::optional<ValueGuard>, StorageError> TableHandle::insert(ByteView key,
                                                                           ByteView value) {
  if (auto ok = check_writable(); !ok) return std::unexpected(ok.error());
  // Checked before the tree is touched and not passed through `noted`, so an oversized pair is
  // refused without spoiling the transaction.
  if (auto ok = tree_store::check_table_insert_sizes(key.size(), value.size()); !ok)
    return std::unexpected(ok.error());
  return noted(tree_->insert(key, value));
}

std::expected<std::optional<ValueGuard>, StorageError> TableHandle::remove(ByteView key) {
  if (auto ok = check_writable(); !ok) return std::unexpected(ok.error());
  auto removed = noted(tree_->remove(key));
  // A removal from a leaf this transaction wrote completes only when its guard goes; a caller
  // may keep the value past the table or the commit, so it gets a copy and the removal is done.
  if (removed && *removed && (*removed)->removes_on_release()) {
    auto copy = ValueGuard::owned((*removed)->value());
    // The copy has to be made before this, as the reset destroys the guard through which the value
    // is read.
    removed->reset();
    return std::optional(std::move(copy));
  }
  return removed;
}

std::expected<void, StorageError> TableHandle::retain(const tree_store::EntryPredicate& keep) {
  if (auto ok = check_writable(); !ok) return ok;
  try {
    return noted(tree_->retain(keep));
  } catch (...) {
    // A predicate that throws stops the walk half-way, before the pages it replaced are filed
    // or freed: the transaction can only be rolled back.
    state_->fail(StorageError::poisoned_lock());
    // The caller gets its own exception back; the failure recorded above is what a later `commit`
    // returns after rolling back.
    throw;
  }
}

// Collects the page numbers of the whole tree first, then frees or files them, and finally puts an
// empty tree in place of the old one. Errors before the freeing starts are returned without
// failing the transaction, since nothing has changed by then.
std::expected<void, StorageError> TableHandle::clear() {
  if (auto ok = check_writable(); !ok) return ok;
  // Also checks that no writable guard of the table is alive.
  if (auto snap = tree_->snapshot(); !snap) return std::unexpected(snap.error());
  const auto root = tree_->root();
  if (!root) return {};
  const auto type = tree_->type();
  std::vector<PageNumber> pages;
  const tree_store::TableParts parts{root, type.desc.key_width, type.desc.value_width,
                                     tree_store::TableKind::Normal};
  if (auto c = tree_store::collect_table_pages(parts, *state_->mem, pages); !c) return c;
  {
    std::lock_guard freed_lock(state_->freed_pages->lock);
    std::lock_guard allocated_lock(state_->allocated_pages->lock);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto freed =
          state_->mem->free_if_uncommitted(pages[i], state_->allocated_pages->tracker);
      if (!freed) {
        auto& list = state_->freed_pages->pages;
        list.insert(list.end(), pages.begin() + static_cast<std::ptrdiff_t>(i + 1), pages.end());
        state_->fail(freed.error());
        return std::unexpected(freed.error());
      }
      // A page that could not be freed on the spot is put on the transaction's freed list for the
      // commit to deal with.
      if (!*freed) state_->freed_pages->pages.push_back(pages[i]);
    }
  }
  tree_ = std::make_unique<BtreeMut>(std::nullopt, state_->lease, state_->mem, state_->freed_pages,
                                     state_->allocated_pages, type);
  return {};
}

// ---- WriteTransaction

std::expected<WriteTransaction, StorageError>
WriteTransaction::begin(std::shared_ptr<TransactionTracker> tracker,
                        std::shared_ptr<TransactionalMemory> mem, TransactionLease lease) {
  // Returning here destroys `lease`, which gives the writer slot back.
  if (mem->needs_recovery()) return std::unexpected(StorageError::previous_io());
  KESTRUM_INVARIANT(lease.id().has_value() && lease.kind() == LeaseKind::Write,
                    "a write transaction needs the writer slot");
  auto s = std::make_shared<WriteState>();
  // Read before the next line moves the lease away and leaves it without an id.
  s->id = *lease.id();
  s->lease = std::make_shared<TransactionLease>(std::move(lease));
  s->mem = std::move(mem);
  s->tracker = std::move(tracker);
  // Allocation tracking starts switched on for the data tables alone, and there only in files of
  // format version 3.
  s->allocated_pages->tracker =
      s->file_format() == FILE_FORMAT_VERSION3 ? PageTracker::tracking() : PageTracker::off();
  s->system_allocated->tracker = PageTracker::off();
  s->freed_tree_allocated->tracker = PageTracker::off();
  // The three trees start from their committed roots and file freed pages on separate lists:
  // `freed_pages` for data, `post_commit_frees` for the freed tree and `system_freed_pages` for
  // the system tree.
  s->table_tree.emplace(s->mem->get_data_root(), s->lease, s->mem, s->freed_pages,
                        s->allocated_pages);
  s->freed_tree.emplace(s->mem->get_freed_root(), s->lease, s->mem, s->post_commit_frees,
                        s->freed_tree_allocated,
                        tree_store::TreeType::of<PaginatedKey, PageListValue>());
  s->system_tree.emplace(s->mem->get_system_root(), s->lease, s->mem, s->system_freed_pages,
                         s->system_allocated);
  return WriteTransaction(std::move(s));
}

WriteState& WriteTransaction::live() {
  KESTRUM_INVARIANT(state_ && !state_->completed, "a write transaction was used after it ended");
  return *state_;
}

std::expected<TableHandle, TableError>
WriteTransaction::open_table_untyped(std::string_view name, std::source_location where,
                                     const Lookup& lookup, const tree_store::TreeType& type) {
  auto& s = live();
  // Held from the check to the entry in `open_tables`, so two threads cannot both open the same
  // name.
  std::lock_guard lock(s.tables_lock);
  if (const auto open = s.open_tables.find(name); open != s.open_tables.end())
    return std::unexpected(TableError{TableAlreadyOpened{std::string(name), open->second}});
  auto definition = lookup(*s.table_tree);
  // A mismatch of types or kind leaves the transaction usable and the name unopened; a storage
  // error makes it fail for good.
  if (!definition) {
    // Creating the table may have changed the table tree before it failed.
    if (is_storage(definition.error())) s.fail(std::get<StorageError>(definition.error().value));
    return std::unexpected(definition.error());
  }
  s.open_tables.emplace(std::string(name), SourceLocation::from(where));
  if (!s.tracker->has_savepoints()) {
    std::lock_guard allocated(s.allocated_pages->lock);
    s.allocated_pages->tracker = PageTracker::off();
  }
  return TableHandle(state_, std::string(name), *definition, type);
}

// Marks the state completed first, so a handle destroyed later does not stage its root.
// Uncommitted pages are then given back, unless the file needs recovery.
void WriteTransaction::rollback() {
  auto& s = *state_;
  s.completed = true;
  {
    std::lock_guard lock(s.tables_lock);
    s.table_tree->discard_and_close();
  }
  if (!s.mem->needs_recovery()) s.mem->rollback_uncommitted_writes();
}

std::expected<void, CommitError> WriteTransaction::commit() {
  auto& s = live();
  {
    std::lock_guard lock(s.tables_lock);
    if (!s.open_tables.empty())
      platform::panic(
          fmt::format("commit while the table '{}' is still open", s.open_tables.begin()->first));
  }
  // Drops the state before returning, so the destructor finds nothing to roll back. `s` refers
  // into that state and must not be used afterwards.
  auto end = [&](const StorageError& e) {
    state_.reset();
    return std::unexpected(CommitError{e});
  };
  if (auto failed = s.failed()) {
    rollback();
    return end(*failed);
  }
  if (s.mem->needs_recovery()) {
    rollback();
    return end(StorageError::previous_io());
  }
  // From here `live` refuses any use and the destructor does nothing, so the error paths below
  // cannot rely on it to roll back.
  s.completed = true;
  // Saving the allocator state overrides whichever protocol was chosen before.
  if (s.save_allocator_state) s.protocol = tree_store::page_store::CommitProtocol::TwoPhase;
  auto closed = [&] {
    std::lock_guard lock(s.tables_lock);
    return s.table_tree->close_for_commit();
  }();
  // Until the bookkeeping releases a page, nothing committed has changed: a failure rolls the
  // transaction's pages back instead of leaving them allocated and unreachable.
  auto roll_back_unless_failed = [&](const StorageError& e) {
    if (!s.mem->needs_recovery()) s.mem->rollback_uncommitted_writes();
    return end(e);
  };
  if (!closed) return roll_back_unless_failed(closed.error());
  if (auto r = record_data_pages(s, std::move(closed->freed), closed->allocated); !r)
    return roll_back_unless_failed(r.error());
  if (s.durability == Durability::NoSync) {
    if (auto r = non_durable_commit(s, closed->root); !r) return roll_back_unless_failed(r.error());
  } else if (auto r = durable_commit(s, closed->root); !r) {
    return end(r.error());
  }
  {
    // Reached only after a successful commit: if it fails, the deleted savepoints stay registered
    // and their transactions stay held.
    std::lock_guard lock(s.savepoints_lock);
    for (const auto& [savepoint, transaction] : s.deleted_persistent_savepoints)
      s.tracker->release_savepoint(savepoint, transaction);
  }
  for (const auto* list :
       {&s.legacy_freed_pages, &s.system_freed_pages, &s.freed_pages, &s.post_commit_frees}) {
    std::lock_guard lock((*list)->lock);
    KESTRUM_INVARIANT((*list)->pages.empty(), "a page list was left over by the commit");
  }
  state_.reset();
  return {};
}

std::expected<void, StorageError> WriteTransaction::abort() {
  auto& s = live();
  // Read before the rollback, to report the condition the transaction was in when `abort` was
  // called.
  const bool recovering = s.mem->needs_recovery();
  rollback();
  state_.reset();
  if (recovering) return std::unexpected(StorageError::previous_io());
  return {};
}

std::expected<void, StorageError> WriteTransaction::check_page_lists() {
  // The qualified name is needed, as the plain one would find this member instead of the free
  // function.
  return vora::check_page_lists(live());
}

WriteTransaction::~WriteTransaction() {
  if (!state_ || state_->completed) return;
  reporting([&] {
    // Comparing with the count at creation tells a new exception from an older one. Created at 0
    // and destroyed at 1, the transaction is being unwound and is left alone; created at 1 inside
    // some cleanup and destroyed at 1, it still rolls back.
    const bool unwinding = std::uncaught_exceptions() > unwinding_at_creation_;
    if (state_->mem->needs_recovery()) {
      state_->completed = true;
      std::lock_guard lock(state_->tables_lock);
      state_->table_tree->discard_and_close();
    } else if (!unwinding) {
      rollback();
    }
  });
}

} // namespace vora
