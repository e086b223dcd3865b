/*
 * Keeps named tables as entries of a B-tree that maps a name to an encoded definition holding the
 * table's root, length, kind and widths. In a write transaction new table roots are first staged
 * in memory, then flushed into definitions, and only then is the table tree itself checksummed and
 * its page tracker closed. The table tree and the trees opened beside it share one freed-page list
 * and one allocated-page tracker, each behind its own lock. The last part supplies the walk that
 * finds and verifies the pages a database reaches from its roots.
 */
#include "vora/tree_store/table_tree.hpp"

#include "platform/panic.hpp"
#include "vora/multimap_table.hpp"

namespace vora::tree_store {

namespace {

using page_store::AllocatorStateKey;

ByteSpan name_bytes(std::string_view name) {
  return StrKey::as_bytes(name);
}

// Calls `each` with every entry of the range until it fails.
template <class Each>
std::expected<void, StorageError> for_each_entry(std::expected<BtreeRangeIter, StorageError> iter,
                                                 Each&& each) {
  // The iterator arrives as an expected so that callers can pass the result of range() directly; a
  // failure to open the range ends here, before `each` runs.
  if (!iter) return std::unexpected(iter.error());
  while (true) {
    auto e = iter->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return {};
    if (auto r = each(**e); !r) return r;
  }
}

// Reads every (name, definition) pair of a table tree in name order.
std::expected<std::vector<std::pair<std::string, InternalTableDefinition>>, StorageError>
read_all(std::expected<BtreeRangeIter, StorageError> iter) {
  std::vector<std::pair<std::string, InternalTableDefinition>> out;
  auto read = for_each_entry(std::move(iter),
                             [&](const RangeEntry& e) -> std::expected<void, StorageError> {
                               // One undecodable definition fails the whole listing, so callers
                               // get no partial result.
                               auto d = InternalTableDefinition::from_bytes(e.value());
                               if (!d) return std::unexpected(d.error());
                               // A name that is not UTF-8 comes from a damaged page; handed
                               // out, it would come back as a key the tree refuses.
                               const auto name = StrKey::from_bytes(e.key());
                               if (!name) return std::unexpected(name.error());
                               out.emplace_back(std::string(*name), std::move(*d));
                               return {};
                             });
  if (!read) return std::unexpected(read.error());
  return out;
}

// An absent width stays absent rather than turning into 0, which would be a real width.
TreeDescriptor widths_of(const InternalTableDefinition& d) {
  auto w = [](std::optional<std::uint64_t> v) -> std::optional<std::size_t> {
    if (!v) return std::nullopt;
    return static_cast<std::size_t>(*v);
  };
  return {w(d.key_width), w(d.value_width), nullptr};
}

// A multimap goes to its own verifier even without a root, while a normal table without a root
// passes with no page read.
std::expected<bool, StorageError> verify_table(const InternalTableDefinition& d,
                                               TransactionalMemory& mem) {
  const auto widths = widths_of(d);
  if (d.kind == TableKind::Multimap)
    return verify_multimap_checksums(d.root, widths.key_width, widths.value_width, mem);
  if (!d.root) return true;
  return RawTree{d.root, widths, mem}.verify_checksum();
}

// Used from a destructor, where an escaping exception would end the process. The panic is
// therefore thrown and caught here, and only reported.
void report(std::string text) noexcept {
  try {
    platform::panic(std::move(text));
  } catch (const platform::Panic& p) {
    platform::report_panic(p);
  }
}

} // namespace

TreeType table_tree_type() {
  return TreeType::of<StrKey, Bytes>();
}

TableParts table_parts(const InternalTableDefinition& d) {
  const auto widths = widths_of(d);
  return {d.root, widths.key_width, widths.value_width, d.kind};
}

// ---- TableTree

std::expected<TableTree, StorageError> TableTree::open(std::optional<TreeRoot> root, ReadHint hint,
                                                       SharedLease lease,
                                                       std::shared_ptr<TransactionalMemory> mem) {
  auto tree = Btree::open(root, hint, std::move(lease), std::move(mem), table_tree_type());
  if (!tree) return std::unexpected(tree.error());
  return TableTree(std::move(*tree));
}

// An empty optional means that no such name exists; a table that exists but does not match
// `expected` is an error, not an empty result.
std::expected<std::optional<InternalTableDefinition>, TableError>
TableTree::get_table_untyped(std::string_view name, TableKind expected) const {
  auto found = tree_.get(name_bytes(name));
  if (!found) return std::unexpected(TableError{found.error()});
  if (!*found) return std::optional<InternalTableDefinition>();
  auto d = InternalTableDefinition::from_bytes((*found)->value());
  if (!d) return std::unexpected(TableError{d.error()});
  if (auto ok = check_match_untyped(*d, expected, name); !ok) return std::unexpected(ok.error());
  return std::optional(std::move(*d));
}

std::expected<std::vector<std::pair<std::string, InternalTableDefinition>>, StorageError>
TableTree::list_tables() const {
  return read_all(tree_.range(KeyRange::all()));
}

// ---- TableTreeMut

TableTreeMut::TableTreeMut(std::optional<TreeRoot> root, SharedLease lease,
                           std::shared_ptr<TransactionalMemory> mem,
                           std::shared_ptr<FreedPages> freed_pages,
                           std::shared_ptr<AllocatedPages> allocated_pages)
    : tree_(root, lease, mem, freed_pages, allocated_pages, table_tree_type()),
      mem_(std::move(mem)), lease_(std::move(lease)), freed_(std::move(freed_pages)),
      allocated_(std::move(allocated_pages)), unwinding_at_creation_(std::uncaught_exceptions()) {}

// Comparing with the count taken at construction tells whether an exception raised since then is
// destroying this object. A tree created while another exception was already in flight starts at 1
// and, released normally, still sees 1, so the check runs. Closing the tracker through
// close_for_commit or discard_and_close is what satisfies the check once pages have been
// allocated.
TableTreeMut::~TableTreeMut() {
  if (std::uncaught_exceptions() > unwinding_at_creation_) return;
  std::lock_guard lock(allocated_->lock);
  const auto& tracker = allocated_->tracker;
  if (tracker.state() == PageTracker::State::Tracking && !tracker.pages().empty())
    report("a table tree was released while its allocated-pages tracker still held pages");
}

// Reads only what the table tree holds and ignores pending_. The flush depends on this, since it
// compares the stored root with the staged one.
std::expected<std::optional<InternalTableDefinition>, StorageError>
TableTreeMut::stored_definition(std::string_view name) const {
  auto found = tree_.get(name_bytes(name));
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<InternalTableDefinition>();
  auto d = InternalTableDefinition::from_bytes((*found)->value());
  if (!d) return std::unexpected(d.error());
  return std::optional(std::move(*d));
}

// Adds or overwrites the entry; the previous value that the insert hands back is dropped.
std::expected<void, StorageError> TableTreeMut::put_definition(std::string_view name,
                                                               const InternalTableDefinition& d) {
  const auto bytes = d.to_bytes();
  auto old = tree_.insert(name_bytes(name), bytes);
  if (!old) return std::unexpected(old.error());
  return {};
}

// Overlays a staged root and length on the stored definition, so the transaction sees its own
// updates before they are flushed. With 10 rows stored and 12 staged, the result says 12 while the
// tree still holds 10.
std::expected<std::optional<InternalTableDefinition>, TableError>
TableTreeMut::get_table_untyped(std::string_view name, TableKind expected) const {
  auto d = stored_definition(name);
  if (!d) return std::unexpected(TableError{d.error()});
  // A staged root alone does not make a table exist: without a stored definition the staged entry
  // is not looked at.
  if (!*d) return d.value();
  if (const auto staged = pending_.find(std::string(name)); staged != pending_.end()) {
    (*d)->root = staged->second.root;
    (*d)->table_length = staged->second.length;
  }
  if (auto ok = check_match_untyped(**d, expected, name); !ok) return std::unexpected(ok.error());
  return d.value();
}

// Touches memory only. Staging a name again replaces its earlier entry, so just the last root and
// length reach the flush.
void TableTreeMut::stage_update_table_root(std::string_view name, std::optional<TreeRoot> root,
                                           std::uint64_t length) {
  pending_.insert_or_assign(std::string(name), StagedTable{root, length});
}

// Starts from the definition with any staged root applied, so the pages collected are those of the
// table as this transaction left it. They must be collected before the entry is removed, because
// the entry is what leads to the root.
std::expected<bool, TableError> TableTreeMut::delete_table(std::string_view name,
                                                           TableKind expected) {
  auto d = get_table_untyped(name, expected);
  if (!d) return std::unexpected(d.error());
  if (!*d) return false;
  {
    // The lock covers the collection alone. tree_ was built on the same freed_ object, so the lock
    // is let go before tree_.remove runs.
    std::lock_guard lock(freed_->lock);
    if (auto c = collect_table_pages(table_parts(**d), *mem_, freed_->pages); !c)
      return std::unexpected(TableError{c.error()});
  }
  // A staged entry left behind would make the later flush look for a definition that is gone and
  // report the file as corrupted.
  pending_.erase(std::string(name));
  auto removed = tree_.remove(name_bytes(name));
  if (!removed) return std::unexpected(TableError{removed.error()});
  return true;
}

// Returns the staged root with its checksums recomputed. A multimap has its own routine, so the
// choice must follow the stored kind.
std::expected<std::optional<TreeRoot>, StorageError>
TableTreeMut::finalize_root(const InternalTableDefinition& d,
                            const std::optional<TreeRoot>& staged) {
  const auto widths = widths_of(d);
  if (d.kind == TableKind::Multimap)
    return recompute_multimap_checksums(staged, widths.key_width, widths.value_width, *mem_);
  return recompute_tree_checksums(staged, widths, *mem_);
}

// Writes staged roots into their definitions. Checksums inside a table are settled before its
// definition is written, because the definition embeds the root's checksum; the table tree's own
// checksums must be computed after this.
std::expected<void, StorageError> TableTreeMut::flush_pending_root_updates() {
  // The staged set is taken out at once, so pending_ is empty afterwards even if an entry fails
  // partway.
  auto pending = std::exchange(pending_, {});
  for (const auto& [name, staged] : pending) {
    auto d = stored_definition(name);
    if (!d) return std::unexpected(d.error());
    // Only a damaged table tree loses a definition staged in this transaction: its lookup does
    // not find what was put there. That is the file's fault, not the code's.
    if (!d->has_value())
      return std::unexpected(
          StorageError::corrupted(fmt::format("table {} is missing from the table tree", name)));
    auto& definition = **d;
    // A staged root equal to the stored one leaves the definition as it is, staged length
    // included.
    if (definition.root == staged.root) continue;
    auto root = finalize_root(definition, staged.root);
    if (!root) return std::unexpected(root.error());
    definition.root = *root;
    definition.table_length = staged.length;
    if (auto put = put_definition(name, definition); !put) return put;
  }
  return {};
}

// Hands back the tracked pages and leaves a closed tracker in their place. Since the tracker is
// shared, a second close through any holder breaks the invariant.
PageSet TableTreeMut::close_tracker() {
  std::lock_guard lock(allocated_->lock);
  KESTRUM_INVARIANT(allocated_->tracker.state() != PageTracker::State::Closed,
                    "Page tracker is closed");
  PageSet pages = allocated_->tracker.pages();
  allocated_->tracker = PageTracker::closed();
  return pages;
}

// Order matters: flushing changes pages of the table tree, so its checksums come next, and both
// steps may allocate, so the tracker is closed after them. The caller receives the new root, the
// allocated pages and the freed pages together.
std::expected<ClosedTableTree, StorageError> TableTreeMut::close_for_commit() {
  // The tracker is closed on failure too; otherwise the destructor would report the pages it still
  // held.
  auto fail = [&](StorageError e) -> std::expected<ClosedTableTree, StorageError> {
    close_tracker();
    return std::unexpected(std::move(e));
  };
  if (auto flushed = flush_pending_root_updates(); !flushed) return fail(flushed.error());
  auto root = tree_.recompute_dirty_checksums();
  if (!root) return fail(root.error());
  ClosedTableTree closed{*root, close_tracker(), {}};
  // close_tracker has already released the allocated-pages lock, so the two locks are not held
  // together here.
  std::lock_guard lock(freed_->lock);
  closed.freed = std::exchange(freed_->pages, {});
  return closed;
}

// Drops the staged roots and the returned page set. The freed-page list is left untouched.
void TableTreeMut::discard_and_close() {
  pending_.clear();
  close_tracker();
}

// Requires a flushed tree, because it checks the roots stored in definitions and would miss staged
// ones. The table tree is verified before its entries are used to reach the other tables, and the
// first mismatch or error ends the check.
std::expected<bool, StorageError> TableTreeMut::verify_checksums() {
  KESTRUM_INVARIANT(pending_.empty(), "checksums verified with staged table roots");
  auto own = tree_.verify_checksum();
  if (!own || !*own) return own;
  auto tables = list_tables();
  if (!tables) return mismatch_unless_io(tables.error());
  for (const auto& [name, d] : *tables) {
    auto ok = verify_table(d, *mem_);
    if (!ok || !*ok) return ok;
  }
  return true;
}

std::expected<std::vector<std::pair<std::string, InternalTableDefinition>>, StorageError>
TableTreeMut::list_tables() const {
  return read_all(tree_.range(KeyRange::all()));
}

// Builds the table in rounds of reserving entries, storing the page lists and saving the state. If
// the save returns false, the table is emptied and the round starts again. `store_lists` can thus
// run more than once and has to cope with being repeated.
std::expected<void, StorageError> TableTreeMut::create_allocator_state_table(
    std::string_view name, TransactionId transaction,
    const std::function<std::expected<void, StorageError>()>& store_lists) {
  KESTRUM_INVARIANT(pending_.empty(), "allocator state table created with staged table roots");
  auto existing = stored_definition(name);
  if (!existing) return std::unexpected(existing.error());
  KESTRUM_INVARIANT(!existing->has_value(), "the allocator state table already exists");
  // An empty definition is put in before the first reservation, so the put at the end replaces an
  // existing entry instead of adding one after the state was saved.
  auto definition =
      InternalTableDefinition::make<AllocatorStateKeyType, Bytes>(TableKind::Normal, {}, 0);
  if (auto put = put_definition(name, definition); !put) return put;
  BtreeMut table(std::nullopt, lease_, mem_, freed_, allocated_,
                 TreeType::of<AllocatorStateKeyType, Bytes>());
  BtreeAllocatorStateTable entries(table);
  while (true) {
    auto regions = mem_->reserve_allocator_state(entries, transaction);
    if (!regions) return std::unexpected(regions.error());
    if (auto stored = store_lists(); !stored) return stored;
    auto saved = mem_->try_save_allocator_state(entries, *regions);
    if (!saved) return std::unexpected(saved.error());
    if (*saved) break;
    // Empties the table from its last key backwards, so the next reservation starts with no
    // entries from the failed round.
    while (true) {
      auto last = table.last();
      if (!last) return std::unexpected(last.error());
      if (!*last) break;
      const auto key_view = (*last)->first.value();
      // The key is copied because the entry it was read from is released before the removal, and
      // key_view must not be used after that.
      const std::vector<std::uint8_t> key(key_view.begin(), key_view.end());
      last->reset();
      auto removed = table.remove(key);
      if (!removed) return std::unexpected(removed.error());
    }
  }
  // Reached only after a successful save. Until the put below, the stored definition still has no
  // root, so nothing can find these entries through it.
  auto root = table.recompute_dirty_checksums();
  if (!root) return std::unexpected(root.error());
  definition.root = *root;
  definition.table_length = table.len();
  return put_definition(name, definition);
}

// Moves the freed-page list into a table of page-list values keyed by transaction and counter.
// `counter` belongs to the caller and advances past each stored value, so a later call with the
// same transaction continues with unused keys.
std::expected<void, StorageError> TableTreeMut::store_freed_pages(std::string_view name,
                                                                  TransactionId transaction,
                                                                  std::uint64_t& counter) {
  KESTRUM_INVARIANT(pending_.empty(), "freed pages stored with staged table roots");
  auto existing = stored_definition(name);
  if (!existing) return std::unexpected(existing.error());
  // Putting the definition back makes the tree's path this transaction's own, so that writing
  // the final definition below frees no committed page.
  const auto definition =
      existing->value_or(InternalTableDefinition::make<PaginatedKey, PageListValue>(
          TableKind::Normal, std::nullopt, 0));
  if (auto put = put_definition(name, definition); !put) return put;
  // The definition is read back from the tree, and its root is the one the table is opened on.
  auto d = stored_definition(name);
  if (!d) return std::unexpected(d.error());
  KESTRUM_INVARIANT(d->has_value() && (*d)->kind == TableKind::Normal,
                    "a page list table is missing or a multimap");
  auto& stored = **d;
  BtreeMut table(stored.root, lease_, mem_, freed_, allocated_,
                 TreeType::of<PaginatedKey, PageListValue>());
  // The inserts below work on a table that shares freed_, so they may add to the list being
  // drained. The emptiness test is repeated for that reason, and the loop ends only because
  // filling a value takes pages out of the list.
  while (true) {
    {
      std::lock_guard lock(freed_->lock);
      if (freed_->pages.empty()) break;
    }
    const auto key = TransactionIdWithPagination{transaction, counter}.to_bytes();
    // The value is inserted at its full size before it is filled. Pages freed by this very insert
    // are then already in the list when fill_page_list reads it. The lock is not held across the
    // insert, as the table uses the same freed_ object.
    auto value = table.insert_zero_filled(key, kSystemPageChunk.value_length);
    if (!value) return std::unexpected(value.error());
    {
      std::lock_guard lock(freed_->lock);
      fill_page_list(value->value_mut(), freed_->pages, kSystemPageChunk.pages);
    }
    // The handle into the page is given up before the table is changed again or checksummed.
    value->release();
    ++counter;
  }
  auto root = table.recompute_dirty_checksums();
  if (!root) return std::unexpected(root.error());
  stored.root = *root;
  stored.table_length = table.len();
  return put_definition(name, stored);
}

// ---- The repair's walk

namespace {

using page_store::LeafValueHook;
using page_store::PageVisitor;
using page_store::RootWalk;

// Visits the pages named in one encoded list, stopping at the first failed visit. The listed pages
// are reported but not opened.
std::expected<void, StorageError> visit_listed_pages(ByteSpan list, const PageVisitor& visit) {
  auto pages = read_page_list(list);
  if (!pages) return std::unexpected(pages.error());
  for (const auto page : *pages)
    if (auto v = visit(page); !v) return v;
  return {};
}

// Every page listed in a page-list table's values.
std::expected<void, StorageError> visit_table_lists(const InternalTableDefinition& d,
                                                    TransactionalMemory& mem,
                                                    const PageVisitor& visit) {
  if (!d.root) return {};
  // Values live in leaves, so other pages, and empty ones, are passed over. path.back() is the
  // page being visited; the entries before it are not needed here.
  return for_each_page(mem, widths_of(d), {d.root->root_page},
                       [&](std::span<const PageNumber> path) -> std::expected<void, StorageError> {
                         auto page = mem.get_page(path.back());
                         if (!page) return std::unexpected(page.error());
                         const auto bytes = page->memory();
                         if (bytes.empty() || bytes[0] != kLeafType) return {};
                         const auto leaf = LeafAccessor::open(bytes, widths_of(d), path.back());
                         if (!leaf) return std::unexpected(leaf.error());
                         for (std::size_t i = 0; i < leaf->num_pairs(); ++i) {
                           // Entries are read through the checked accessor, so a damaged leaf
                           // gives an error that stops the walk.
                           const auto e = leaf->checked_entry(i);
                           if (!e) return std::unexpected(e.error());
                           if (auto v = visit_listed_pages(e->value, visit); !v) return v;
                         }
                         return {};
                       });
}

// Builds the callbacks that carry a walk from a table definition into the table it describes.
// `system` marks the tree in which two table names have a special meaning.
LeafValueHook table_tree_hook(bool system) {
  LeafValueHook hook;
  hook.verify = [](TransactionalMemory& mem, ByteSpan,
                   ByteSpan value) -> std::expected<bool, StorageError> {
    auto d = InternalTableDefinition::from_bytes(value);
    // An undecodable definition counts as a failed verification here, whereas the page walk below
    // returns it as an error, since it could not list the table's pages.
    if (!d) return false;
    return verify_table(*d, mem);
  };
  hook.for_each_page = [system](TransactionalMemory& mem, ByteSpan key, ByteSpan value,
                                const PageVisitor& visit) -> std::expected<void, StorageError> {
    auto d = InternalTableDefinition::from_bytes(value);
    if (!d) return std::unexpected(d.error());
    if (auto pages = for_each_table_page(table_parts(*d), mem, visit); !pages) return pages;
    const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
    // These tables hold page lists whose pages no tree root leads to, so they are visited as well
    // as the table's own pages. A table with the same name in the data tree is treated as an
    // ordinary one, because `system` is false there.
    if (system && (name == DATA_PAGES_UNREACHABLE.name || name == SYSTEM_PAGES_UNREACHABLE.name))
      return visit_table_lists(*d, mem, visit);
    return {};
  };
  return hook;
}

} // namespace

// Describes three walks: the data and system table trees, whose leaf values are definitions
// leading to further trees, and the freed tree, whose values are page lists.
page_store::TreeReachablePages database_reachable_pages() {
  LeafValueHook freed;
  // A freed-tree value names pages without any checksum for them, so there is nothing further to
  // verify behind it.
  freed.verify = [](TransactionalMemory&, ByteSpan, ByteSpan) -> std::expected<bool, StorageError> {
    return true;
  };
  freed.for_each_page = [](TransactionalMemory&, ByteSpan, ByteSpan value,
                           const PageVisitor& visit) { return visit_listed_pages(value, visit); };
  const auto tables = table_tree_type().desc;
  return page_store::TreeReachablePages(
      RootWalk{tables, table_tree_hook(false)}, RootWalk{tables, table_tree_hook(true)},
      RootWalk{TreeDescriptor::of<PaginatedKey, PageListValue>(), freed});
}

// ---- BtreeAllocatorStateTable

std::expected<void, StorageError>
BtreeAllocatorStateTable::insert(AllocatorStateKey key, std::span<const std::uint8_t> value) {
  const auto bytes = key.to_bytes();
  // An existing entry under this key is overwritten and its old value discarded.
  auto old = tree_.insert(bytes, value);
  if (!old) return std::unexpected(old.error());
  return {};
}

std::expected<void, StorageError>
BtreeAllocatorStateTable::replace_in_place(AllocatorStateKey key,
                                           std::span<const std::uint8_t> value) {
  const auto bytes = key.to_bytes();
  return tree_.replace_in_place(bytes, value);
}

// Returns a copy, so the caller's bytes do not depend on the tree entry, which is released on
// return. A missing key gives an empty optional, not an error.
std::expected<std::optional<std::vector<std::uint8_t>>, StorageError>
BtreeAllocatorStateTable::get(AllocatorStateKey key) const {
  const auto bytes = key.to_bytes();
  auto found = tree_.get(bytes);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::vector<std::uint8_t>>();
  const auto v = (*found)->value();
  return std::optional(std::vector<std::uint8_t>(v.begin(), v.end()));
}

// Scans the whole table in key order and keeps the Region entries. Keys with other tags are
// skipped, but a key that cannot be decoded fails the call.
std::expected<std::vector<std::pair<AllocatorStateKey, std::vector<std::uint8_t>>>, StorageError>
BtreeAllocatorStateTable::region_entries() const {
  std::vector<std::pair<AllocatorStateKey, std::vector<std::uint8_t>>> out;
  auto read = for_each_entry(
      tree_.range(KeyRange::all()), [&](const RangeEntry& e) -> std::expected<void, StorageError> {
        auto key = AllocatorStateKey::from_bytes(e.key());
        if (!key) return std::unexpected(key.error());
        if (key->tag != AllocatorStateKey::Tag::Region) return {};
        const auto v = e.value();
        out.emplace_back(*key, std::vector<std::uint8_t>(v.begin(), v.end()));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return out;
}

} // namespace vora::tree_store
