/*
 * Reads and changes a key/value tree kept in pages. Btree reads from one fixed root, and BtreeMut
 * answers get and last by opening a Btree on its current root. Changes go through a short-lived
 * TreeMutator, which puts the pages it replaces on a freed list. retain and BtreeDrain remove
 * entries while an iterator still walks the old pages, so they collect replaced pages in a local
 * list and pass it to release_local_list once the iterator is gone. A writable value guard must be
 * released before the tree is used again.
 */
#include "vora/tree_store/btree.hpp"

#include <fmt/format.h>

#include "platform/panic.hpp"

namespace vora::tree_store {

namespace {

std::uint8_t type_of(const PageRef& page) {
  const auto bytes = page.memory();
  return bytes.empty() ? 0 : bytes[0];
}

StorageError unknown_type(const PageRef& page) {
  return corrupted_page(page.get_page_number(), fmt::format("unknown page type {}", type_of(page)));
}

// bytes must be a view into this page's memory, since its offset is the distance between the two
// pointers: a value that starts 40 bytes in gives offset 40.
ValueGuard guard_over(const PageRef& page, ByteSpan bytes) {
  return ValueGuard::in_page(page, static_cast<std::size_t>(bytes.data() - page.memory().data()),
                             bytes.size());
}

std::optional<PageNumber> root_page_of(const std::optional<TreeRoot>& root) {
  if (!root) return std::nullopt;
  return root->root_page;
}

} // namespace

std::expected<void, StorageError> check_table_insert_sizes(std::uint64_t key_length,
                                                           std::uint64_t value_length) {
  if (key_length > MAX_KEY_OR_VALUE_LENGTH)
    return std::unexpected(StorageError{ValueTooLarge{key_length}});
  if (value_length > MAX_KEY_OR_VALUE_LENGTH)
    return std::unexpected(StorageError{ValueTooLarge{value_length}});
  if (key_length + value_length > MAX_PAIR_LENGTH)
    return std::unexpected(StorageError{ValueTooLarge{key_length + value_length}});
  return {};
}

// ---- Btree

std::expected<Btree, StorageError> Btree::open(std::optional<TreeRoot> root, ReadHint hint,
                                               SharedLease lease,
                                               std::shared_ptr<TransactionalMemory> mem,
                                               const TreeType& type) {
  std::optional<PageRef> page;
  // No root means an empty tree and no page read. Otherwise the root page is read once here and
  // kept, and get and last start from it.
  if (root) {
    auto read = mem->get_page_extended(root->root_page, hint);
    if (!read) return std::unexpected(read.error());
    page = std::move(*read);
  }
  return Btree(root, std::move(page), std::move(lease), std::move(mem), hint, type);
}

std::expected<PageRef, StorageError> Btree::descend(const PageRef& page, ByteSpan key,
                                                    std::size_t depth) const {
  const auto branch = BranchAccessor::open(page.memory(), type_.desc, page.get_page_number());
  if (!branch) return std::unexpected(branch.error());
  const auto child = branch->child_for_key(key);
  if (!child) return std::unexpected(child.error());
  // The limit ends the walk in a damaged file whose branch points back to a page above it; without
  // it, get could loop forever. The root is depth 0, so its child counts as 1.
  if (depth + 1 > kMaxTreeDepth) return std::unexpected(too_deep(page.get_page_number()));
  return mem_->get_page_extended(child->second.page, hint_);
}

std::expected<std::optional<ValueGuard>, StorageError> Btree::get(ByteSpan key) const {
  KESTRUM_INVARIANT(type_.key_valid(key), "a key given to the tree is not a valid key of its "
                                          "type (a text key must be UTF-8)");
  if (!root_page_) return std::optional<ValueGuard>();
  PageRef page = *root_page_;
  for (std::size_t depth = 0;; ++depth) {
    const auto type = type_of(page);
    if (type == kLeafType) break;
    if (type != kBranchType) return std::unexpected(unknown_type(page));
    auto child = descend(page, key, depth);
    if (!child) return std::unexpected(child.error());
    page = std::move(*child);
  }
  const auto leaf = LeafAccessor::open(page.memory(), type_.desc, page.get_page_number());
  if (!leaf) return std::unexpected(leaf.error());
  const auto pos = leaf->position(key);
  if (!pos) return std::unexpected(pos.error());
  if (!pos->found) return std::optional<ValueGuard>();
  const auto entry = leaf->checked_entry(pos->index);
  if (!entry) return std::unexpected(entry.error());
  return std::optional(guard_over(page, entry->value));
}

std::expected<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> Btree::last() const {
  using Result = std::optional<std::pair<ValueGuard, ValueGuard>>;
  if (!root_page_) return Result();
  PageRef page = *root_page_;
  for (std::size_t depth = 0;; ++depth) {
    const auto type = type_of(page);
    if (type == kLeafType) break;
    if (type != kBranchType) return std::unexpected(unknown_type(page));
    const auto branch = BranchAccessor::open(page.memory(), type_.desc, page.get_page_number());
    if (!branch) return std::unexpected(branch.error());
    // A branch with n keys has n + 1 children, so the index num_keys() names the rightmost one:
    // with 3 keys, child 3 is the fourth.
    const auto child = branch->child(branch->num_keys());
    if (!child) return std::unexpected(child.error());
    if (depth + 1 > kMaxTreeDepth) return std::unexpected(too_deep(page.get_page_number()));
    auto next = mem_->get_page_extended(child->page, hint_);
    if (!next) return std::unexpected(next.error());
    page = std::move(*next);
  }
  const auto leaf = LeafAccessor::open(page.memory(), type_.desc, page.get_page_number());
  if (!leaf) return std::unexpected(leaf.error());
  const auto entry = leaf->last_entry();
  if (!entry) return std::unexpected(entry.error());
  return Result(std::pair(guard_over(page, entry->key), guard_over(page, entry->value)));
}

std::expected<BtreeRangeIter, StorageError> Btree::range(const KeyRange& range) const {
  for (const auto& bound : {range.start, range.end})
    if (bound)
      KESTRUM_INVARIANT(type_.key_valid(*bound), "a range bound is not a valid key of the tree's "
                                                 "type (a text key must be UTF-8)");
  // No guard counter is passed, unlike in BtreeMut::range: Btree has no operation that changes
  // pages under its iterator.
  return BtreeRangeIter::make(range, root_page_of(root_), mem_, type_.desc);
}

std::expected<bool, StorageError> Btree::verify_checksum() const {
  return RawTree{root_, type_.desc, *mem_}.verify_checksum();
}

// ---- BtreeMut

BtreeMut::BtreeMut(std::optional<TreeRoot> root, SharedLease lease,
                   std::shared_ptr<TransactionalMemory> mem,
                   std::shared_ptr<FreedPages> freed_pages,
                   std::shared_ptr<AllocatedPages> allocated_pages, const TreeType& type)
    : root_(root), mem_(std::move(mem)), lease_(std::move(lease)), freed_(std::move(freed_pages)),
      allocated_(std::move(allocated_pages)), type_(type) {}

void BtreeMut::check_key(ByteSpan key) const {
  KESTRUM_INVARIANT(type_.key_valid(key), "a key given to the tree is not a valid key of its "
                                          "type (a text key must be UTF-8)");
}

// A writable guard can change page bytes for as long as it lives, so a read or a checksum made
// meanwhile could catch a half-written value.
void BtreeMut::check_no_writable_guard() const {
  KESTRUM_INVARIANT(guards_->live == 0,
                    "a writable value guard of this tree is still alive: release it before the "
                    "next operation on the tree");
}

// Takes no lock itself: when freed is the shared list, the caller must already hold freed_->lock,
// as insert and remove do.
TreeMutator BtreeMut::mutator(std::vector<PageNumber>& freed, AllocatedPages& allocated,
                              ModifyUncommitted modify) {
  return TreeMutator(root_, *mem_, freed, allocated, modify, type_.desc, guards_);
}

std::expected<Btree, StorageError> BtreeMut::snapshot() const {
  check_no_writable_guard();
  // Changes move root_, so each read opens a fresh Btree. The hint is Normal and not Committed
  // because the root may be a page this transaction has not committed yet.
  return Btree::open(root_, ReadHint::Normal, lease_, mem_, type_);
}

std::expected<std::optional<ValueGuard>, StorageError> BtreeMut::get(ByteSpan key) const {
  check_key(key);
  auto snap = snapshot();
  if (!snap) return std::unexpected(snap.error());
  return snap->get(key);
}

std::expected<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError>
BtreeMut::last() const {
  auto snap = snapshot();
  if (!snap) return std::unexpected(snap.error());
  return snap->last();
}

std::expected<BtreeRangeIter, StorageError> BtreeMut::range(const KeyRange& range) const {
  check_no_writable_guard();
  for (const auto& bound : {range.start, range.end})
    if (bound) check_key(*bound);
  // Counted with the tree: while the iterator lives, this tree's changes copy pages instead of
  // changing them in place or freeing them, so the leaves ahead of it keep their bytes.
  return BtreeRangeIter::make(range, root_page_of(root_), mem_, type_.desc, guards_);
}

std::expected<std::optional<ValueGuard>, StorageError> BtreeMut::insert(ByteSpan key,
                                                                        ByteSpan value) {
  check_key(key);
  // Other tables of the transaction share this list, so threads changing different tables take
  // turns for the whole change.
  std::lock_guard lock(freed_->lock);
  auto done = mutator(freed_->pages, *allocated_, ModifyUncommitted::Yes).insert(key, value);
  if (!done) return std::unexpected(done.error());
  // The new value comes back as a writable guard; left alive, it would make the next operation
  // fail check_no_writable_guard.
  done->new_value.release();
  return std::move(done->old_value);
}

std::expected<std::optional<ValueGuard>, StorageError> BtreeMut::remove(ByteSpan key) {
  check_key(key);
  std::lock_guard lock(freed_->lock);
  return mutator(freed_->pages, *allocated_, ModifyUncommitted::Yes).remove(key);
}

std::expected<ValueGuardMut, StorageError> BtreeMut::insert_zero_filled(ByteSpan key,
                                                                        std::uint32_t length) {
  check_key(key);
  // The zero-filled values are page lists, whose first 8 bytes hold their count.
  KESTRUM_INVARIANT(length >= 8, "a zero-filled value needs at least 8 bytes");
  const std::vector<std::uint8_t> zeros(length, 0);
  std::lock_guard lock(freed_->lock);
  auto done = mutator(freed_->pages, *allocated_, ModifyUncommitted::Yes).insert(key, zeros);
  if (!done) return std::unexpected(done.error());
  done->old_value.reset();
  // The writable guard outlives the lock taken above. The caller fills it in and must release it
  // before using the tree again.
  return std::move(done->new_value);
}

std::expected<void, StorageError> BtreeMut::replace_in_place(ByteSpan key, ByteSpan value) {
  check_key(key);
  // Throwaway lists take the place of the shared ones, so no lock is taken here; the check after
  // the call makes sure that no freed page is lost with them.
  std::vector<PageNumber> fake_freed_pages;
  AllocatedPages closed;
  closed.tracker = PageTracker::closed();
  auto done =
      mutator(fake_freed_pages, closed, ModifyUncommitted::Yes).replace_value_in_place(key, value);
  if (!done) return done;
  KESTRUM_INVARIANT(fake_freed_pages.empty(), "an in-place replacement freed a page");
  return {};
}

// Expects that no iterator still reads the listed pages. With local {5, 9, 12}, an uncommitted 5
// is freed at once, a committed 9 joins the freed list, and if 12 fails, it joins that list too
// and the error is returned.
std::expected<void, StorageError> BtreeMut::release_local_list(std::vector<PageNumber>& local) {
  std::lock_guard freed_lock(freed_->lock);
  // Freed before allocated is the lock order for page lists; taking them the other way round could
  // deadlock with another thread.
  std::lock_guard allocated_lock(allocated_->lock);
  auto pages = std::exchange(local, {});
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto freed = mem_->free_if_uncommitted(pages[i], allocated_->tracker);
    if (!freed) {
      // What was not handled yet stays listed: the commit or the abort accounts for it.
      freed_->pages.insert(freed_->pages.end(), pages.begin() + static_cast<std::ptrdiff_t>(i),
                           pages.end());
      return std::unexpected(freed.error());
    }
    if (!*freed) freed_->pages.push_back(pages[i]);
  }
  return {};
}

namespace {

// A stored key of the wrong form can only come from a damaged page.
StorageError undecodable_key(const RangeEntry& e) {
  return corrupted_page(e.page.get_page_number(), "a stored key does not decode as its type");
}

} // namespace

// Walks the tree as it was at the start while root_ moves on with each removal. Pages the removals
// replace gather in local, since the iterator may still need them.
std::expected<void, StorageError> BtreeMut::retain(const EntryPredicate& keep) {
  check_no_writable_guard();
  auto made = range(KeyRange::all());
  if (!made) return std::unexpected(made.error());
  std::optional<BtreeRangeIter> iter(std::move(*made));
  std::vector<PageNumber> local;
  // While the iterator holds pages of the tree as it was, nothing is changed in place or freed.
  while (true) {
    auto e = iter->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    // Checked before keep sees the key, so the predicate gets only well-formed keys and damage in
    // the file comes back as an error, not a panic.
    if (!type_.key_valid((*e)->key())) return std::unexpected(undecodable_key(**e));
    if (keep((*e)->key(), (*e)->value())) continue;
    auto removed = mutator(local, *allocated_, ModifyUncommitted::No).remove((*e)->key());
    if (!removed) return std::unexpected(removed.error());
    KESTRUM_INVARIANT(removed->has_value(), "retain did not find a key it had just read");
  }
  // The order matters: releasing may free pages at once, and the iterator must not hold them then.
  iter.reset();
  return release_local_list(local);
}

std::expected<BtreeDrain, StorageError> BtreeMut::drain_where(const KeyRange& range,
                                                              EntryPredicate predicate) {
  // Nothing is removed yet; each call of next does that. The result keeps a pointer to this tree,
  // which must stay in place until the drain is released.
  auto iter = this->range(range);
  if (!iter) return std::unexpected(iter.error());
  return BtreeDrain(*this, std::move(*iter), std::move(predicate));
}

std::expected<std::optional<TreeRoot>, StorageError> BtreeMut::recompute_dirty_checksums() {
  check_no_writable_guard();
  auto next = recompute_tree_checksums(root_, type_.desc, *mem_);
  if (!next) return std::unexpected(next.error());
  root_ = *next;
  return root_;
}

std::expected<bool, StorageError> BtreeMut::verify_checksum() const {
  return RawTree{root_, type_.desc, *mem_}.verify_checksum();
}

// ---- BtreeDrain

BtreeDrain::BtreeDrain(BtreeDrain&& other) noexcept
    : tree_(std::exchange(other.tree_, nullptr)), iter_(std::move(other.iter_)),
      predicate_(std::move(other.predicate_)), local_(std::exchange(other.local_, {})) {
  // A moved-from optional still counts as holding a value, so it is reset by hand; with tree_ null
  // as well, release on the old object does nothing.
  other.iter_.reset();
}

// Hands out only entries the predicate accepts, each removed first. Over a, b and c with only b
// accepted, the first call skips a, removes b and returns it; the second passes c and returns an
// empty optional.
std::expected<std::optional<RangeEntry>, StorageError> BtreeDrain::next() {
  KESTRUM_INVARIANT(tree_ != nullptr && iter_.has_value(), "a released draining iterator was used");
  while (true) {
    auto e = iter_->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::optional<RangeEntry>();
    if (!tree_->type_.key_valid((*e)->key())) return std::unexpected(undecodable_key(**e));
    if (!predicate_((*e)->key(), (*e)->value())) continue;
    // Repeated for each removal, because the caller's own code runs between calls and could have
    // taken a writable guard.
    tree_->check_no_writable_guard();
    auto removed =
        tree_->mutator(local_, *tree_->allocated_, ModifyUncommitted::No).remove((*e)->key());
    if (!removed) return std::unexpected(removed.error());
    KESTRUM_INVARIANT(removed->has_value(), "a draining iterator did not find a key it had read");
    // The entry stays readable after its removal, since ModifyUncommitted::No left the page it
    // sits on untouched.
    return std::move(*e);
  }
}

void BtreeDrain::release() noexcept {
  // Clearing tree_ first makes a second call do nothing.
  BtreeMut* tree = std::exchange(tree_, nullptr);
  iter_.reset();
  if (!tree) return;
  // release is noexcept, so a panic leaving it would end the process; it is reported instead.
  try {
    if (auto moved = tree->release_local_list(local_); !moved)
      platform::panic("the pages a draining iterator replaced could not be released: " +
                      moved.error().message());
  } catch (const platform::Panic& p) {
    platform::report_panic(p);
  }
}

} // namespace vora::tree_store
