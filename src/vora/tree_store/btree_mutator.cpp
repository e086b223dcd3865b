/*
 * Inserts a pair into a copy-on-write B-tree, or overwrites a value where it lies. An insert
 * recurses down from the root record, changes or rebuilds the leaf, and hands its parent a
 * replacement child plus, after a split, a separator and a right sibling. On the way back up a
 * branch is patched in place or rebuilt, and a split that reaches the top gets a new root branch.
 * Replaced pages gather in `releases_` and are given up once nothing more can fail, just before
 * the root record is switched. The in-place replacement walks the same path but stops with an
 * internal failure where a copy would be needed.
 */
#include "vora/tree_store/btree_mutator.hpp"

#include <fmt/format.h>

#include "platform/panic.hpp"

namespace vora::tree_store {

namespace {

// Gives a separator storage of its own: the bytes can lie in a page whose reference ends with the
// function, while the parent still needs them afterwards.
std::vector<std::uint8_t> copy_of(ByteSpan bytes) {
  return {bytes.begin(), bytes.end()};
}

// Carries an error over to a result with a different value type. Call it on a failed result only,
// because `error()` on a success is undefined.
template <class T> std::unexpected<StorageError> error_of(const std::expected<T, StorageError>& e) {
  return std::unexpected(e.error());
}

} // namespace

// The root record, the memory, the freed list and the allocation record are held by reference, so
// they must outlive the mutator, and changes to them reach the caller directly.
TreeMutator::TreeMutator(std::optional<TreeRoot>& root, TransactionalMemory& mem,
                         std::vector<PageNumber>& freed_pages, AllocatedPages& allocated,
                         ModifyUncommitted modify, const TreeDescriptor& d,
                         std::shared_ptr<WritableGuards> guards)
    : root_(root), mem_(mem), freed_(freed_pages), allocated_(allocated), modify_(modify), desc_(d),
      guards_(std::move(guards)) {
  // `modify()` and `check_no_writable_guard()` dereference the pointer without testing it again.
  KESTRUM_INVARIANT(guards_ != nullptr, "a tree mutator needs its tree's guard count");
}

// Such a guard can hold a page and a byte offset into it, as the one from `insert` does; shifting
// pairs in that page would leave the offset pointing at other bytes.
void TreeMutator::check_no_writable_guard() const {
  KESTRUM_INVARIANT(guards_->live == 0,
                    "a writable value guard of this tree is still alive: release it before the "
                    "next operation on the tree");
}

std::expected<std::variant<PageMut, PageRef>, StorageError>
TreeMutator::take_writable(PageRef page) {
  // The number is saved first because the reference is given up next. Our own hold on the buffer
  // must be gone before the code asks whether anybody else shares it.
  const PageNumber number = page.get_page_number();
  { const PageRef dropped = std::move(page); }
  auto mut = mem_.get_page_mut(number);
  if (!mut) return error_of(mut);
  if (!mut->shared()) return std::variant<PageMut, PageRef>(std::move(*mut));
  // Someone still reads these bytes: leave them alone and copy the page instead.
  { const PageMut dropped = std::move(*mut); }
  // The caller's old reference is gone, so the page is read again by number. Callers must reopen
  // their accessor on this new reference before they go on.
  auto again = mem_.get_page(number);
  if (!again) return error_of(again);
  return std::variant<PageMut, PageRef>(std::move(*again));
}

std::expected<PageRef, StorageError> TreeMutator::read_child(PageNumber parent,
                                                             bool parent_uncommitted,
                                                             PageNumber child, std::size_t depth) {
  // Damaged records could link branches into a loop; the limit turns that into an error instead of
  // endless recursion. The root has depth 0, so its children arrive here with depth 1.
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep(parent));
  // A committed page only names committed pages: one of the running transaction is reached
  // through a damaged record, and changing it in place would change another tree's page.
  if (!parent_uncommitted && mem_.uncommitted(child))
    return std::unexpected(corrupted_page(
        parent,
        fmt::format("committed page names page {} of the running transaction", child.text())));
  return mem_.get_page(child);
}

// The returned `branch` reads the memory of `page`, so the caller has to keep `page` while it uses
// the accessor.
std::expected<TreeMutator::Descent, StorageError>
TreeMutator::descend(const PageRef& page, ByteSpan key, std::size_t depth) {
  const PageNumber number = page.get_page_number();
  const auto branch = BranchAccessor::open(page.memory(), desc_, number);
  if (!branch) return error_of(branch);
  const auto found = branch->child_for_key(key);
  if (!found) return error_of(found);
  // Asked once and kept in the `Descent`, where callers use it to choose between patching and
  // rebuilding, and `delete_from_branch` also when it reads a merge partner.
  const bool uncommitted = mem_.uncommitted(number);
  auto child_page = read_child(number, uncommitted, found->second.page, depth + 1);
  if (!child_page) return error_of(child_page);
  return Descent{*branch, found->first, found->second, std::move(*child_page), uncommitted};
}

void TreeMutator::apply_releases() {
  for (const PageNumber page : releases_) {
    if (modify() == ModifyUncommitted::Yes) {
      std::lock_guard lock(allocated_.lock);
      // It never fails; a page it could not free is queued, which is always safe.
      if (const auto freed = mem_.free_if_uncommitted(page, allocated_.tracker); freed && *freed)
        continue;
    }
    // Reached when freeing at once is not allowed, and also when the attempt reports an error or
    // that the page was not freed.
    freed_.push_back(page);
  }
  releases_.clear();
}

std::expected<ValueGuard, StorageError> TreeMutator::release_with_guard(PageRef leaf,
                                                                        std::size_t index) {
  const auto view = LeafAccessor::open(leaf.memory(), desc_, leaf.get_page_number());
  if (!view) return error_of(view);
  const auto e = view->checked_entry(index);
  if (!e) return error_of(e);
  // The guard takes over the page itself, so the value is passed as a position: one that starts
  // 300 bytes into the page and is 5 long is read from bytes 300 to 304.
  const auto offset = static_cast<std::size_t>(e->value.data() - leaf.memory().data());
  const std::size_t length = e->value.size();
  release_page(leaf.get_page_number());
  return ValueGuard::in_page(std::move(leaf), offset, length);
}

// A failure here is an internal one and not `Corrupted`, since the leaf was written moments ago by
// this same operation.
TreeMutator::ValueLocation TreeMutator::locate(PageMut page, std::size_t index) const {
  const auto view = LeafAccessor::open(page.memory(), desc_, page.get_page_number());
  KESTRUM_INVARIANT(view.has_value(), "the inserted value's leaf cannot be read back");
  const auto offset = view->offset_of_value(index);
  KESTRUM_INVARIANT(offset.has_value(), "the inserted value cannot be located again");
  return ValueLocation{std::move(page), *offset};
}

std::expected<InsertResult, StorageError> TreeMutator::insert(ByteSpan key, ByteSpan value) {
  check_no_writable_guard();
  // A failed operation returns before `apply_releases()` and leaves its notes behind. Those pages
  // still belong to the tree, so they must not be given up by this operation.
  releases_.clear();
  // An empty tree has no root record. The first pair gets a leaf of its own, and the record
  // appears only after that leaf was built; no old page exists to release.
  if (!root_) {
    LeafBuilder builder(mem_, allocated_, 1, desc_);
    builder.push(key, value);
    auto leaf = builder.build();
    if (!leaf) return error_of(leaf);
    const PageNumber number = leaf->get_page_number();
    auto at = locate(std::move(*leaf), 0);
    root_ = TreeRoot{number, PLACEHOLDER_CHECKSUM, 1};
    return InsertResult{std::nullopt,
                        ValueGuardMut(std::move(at.page), at.offset, value.size(), guards_)};
  }
  auto page = mem_.get_page(root_->root_page);
  if (!page) return error_of(page);
  auto out = insert_into_page(std::move(*page), root_->checksum, key, value, 0);
  if (!out) return error_of(out);
  TreeRoot next{out->new_root.page, out->new_root.checksum, root_->length};
  // The top page became two, so the tree grows by one level: halves L and R with separator s
  // become a root holding L, s, R. Until this branch is built, a failure leaves the old root
  // record in force.
  if (out->split) {
    BranchBuilder builder(mem_, allocated_, 2, desc_);
    builder.push_child(out->new_root.page, out->new_root.checksum);
    builder.push_key(out->split->separator);
    builder.push_child(out->split->right.page, out->split->right.checksum);
    auto branch = builder.build();
    if (!branch) return error_of(branch);
    next.root_page = branch->get_page_number();
    next.checksum = PLACEHOLDER_CHECKSUM;
  }
  // An old value means a replacement, which leaves the count alone: a tree of 7 pairs has 8 after
  // a new key and still 7 after an overwrite.
  if (!out->old_value) ++next.length;
  apply_releases();
  root_ = next;
  return InsertResult{
      std::move(out->old_value),
      ValueGuardMut(std::move(out->location.page), out->location.offset, value.size(), guards_)};
}

std::expected<TreeMutator::InsertOutcome, StorageError>
TreeMutator::insert_into_page(PageRef page, Checksum128 checksum, ByteSpan key, ByteSpan value,
                              std::size_t depth) {
  const auto bytes = page.memory();
  // Only the leaf path gets the stored checksum, because it may keep the old page unchanged,
  // whereas a branch above an insert gets a new child record. An empty buffer also goes to the
  // leaf path, where the result of opening it is tested.
  if (!bytes.empty() && bytes[0] == kBranchType)
    return insert_into_branch(std::move(page), key, value, depth);
  return insert_into_leaf(std::move(page), checksum, key, value);
}

std::expected<TreeMutator::InsertOutcome, StorageError>
TreeMutator::insert_into_leaf(PageRef page, Checksum128 checksum, ByteSpan key, ByteSpan value) {
  const PageNumber number = page.get_page_number();
  auto leaf = LeafAccessor::open(page.memory(), desc_, number);
  if (!leaf) return error_of(leaf);
  const auto pos = leaf->position(key);
  if (!pos) return error_of(pos);
  const std::size_t n = leaf->num_pairs();

  // A lone entry that fills a page is never copied: the new entry gets a leaf of its own.
  if (n == 1 && !pos->found) {
    const auto total = leaf->total_length();
    if (!total) return error_of(total);
    if (*total >= mem_.get_page_size()) {
      const auto old_key = leaf->key(0);
      if (!old_key) return error_of(old_key);
      LeafBuilder builder(mem_, allocated_, 1, desc_);
      builder.push(key, value);
      auto fresh = builder.build();
      if (!fresh) return error_of(fresh);
      const ChildRef made{fresh->get_page_number(), PLACEHOLDER_CHECKSUM};
      // The old leaf goes back with the checksum its parent held, as no byte of it changed, and it
      // is not noted for release because the tree still names it.
      const ChildRef kept{number, checksum};
      auto at = locate(std::move(*fresh), 0);
      // The separator is the key of the left leaf. With "m" stored, inserting "c" gives leaf c,
      // separator c, leaf m; inserting "t" gives leaf m, separator m, leaf t.
      if (pos->index == 0)
        return InsertOutcome{made, Split{copy_of(key), kept}, std::nullopt, std::move(at)};
      return InsertOutcome{kept, Split{copy_of(*old_key), made}, std::nullopt, std::move(at)};
    }
  }

  const PairSlot slot = pos->found ? PairSlot::Existing : PairSlot::New;
  if (may_modify(number)) {
    const auto fits = sufficient_insert_inplace_space(*leaf, pos->index, slot, key, value);
    if (!fits) return error_of(fits);
    if (*fits) {
      // The whole leaf is checked before the first write, and the entry below is dereferenced
      // without a test on the strength of this.
      if (auto ok = leaf->check_all(); !ok) return error_of(ok);
      std::optional<ValueGuard> old;
      // Taken before the write, which may overwrite these bytes. If the page turns out to be
      // shared, this guard is dropped and the rebuild below makes another.
      if (pos->found) old = ValueGuard::owned(leaf->checked_entry(pos->index)->value);
      auto taken = take_writable(std::move(page));
      if (!taken) return error_of(taken);
      if (auto* mut = std::get_if<PageMut>(&*taken)) {
        LeafMutator(*mut, desc_).insert(pos->index, slot, key, value);
        return InsertOutcome{{number, PLACEHOLDER_CHECKSUM},
                             std::nullopt,
                             std::move(old),
                             locate(std::move(*mut), pos->index)};
      }
      // The buffer is shared, so the code falls through to the rebuild. Nothing was written, so
      // `pos` and `n` still describe the page that was read again.
      page = std::move(std::get<PageRef>(*taken));
      leaf = LeafAccessor::open(page.memory(), desc_, number);
      if (!leaf) return error_of(leaf);
    }
  }

  // Room for n + 1 pairs covers a new key; a replacement pushes only n.
  LeafBuilder builder(mem_, allocated_, n + 1, desc_);
  for (std::size_t i = 0; i < n; ++i) {
    // The new pair goes in ahead of the one at its position, and a replaced pair is skipped. With
    // keys a, c, e, inserting d (index 2) pushes a, c, d, e, while replacing c (index 1) pushes a,
    // the new c, e.
    if (i == pos->index) builder.push(key, value);
    if (i == pos->index && pos->found) continue;
    const auto e = leaf->checked_entry(i);
    if (!e) return error_of(e);
    builder.push(e->key, e->value);
  }
  // A key above the stored ones has index n, which the loop does not reach.
  if (pos->index == n) builder.push(key, value);

  std::optional<InsertOutcome> out;
  if (builder.should_split()) {
    auto split = builder.build_split();
    if (!split) return error_of(split);
    const ChildRef left{split->left.get_page_number(), PLACEHOLDER_CHECKSUM};
    const ChildRef right{split->right.get_page_number(), PLACEHOLDER_CHECKSUM};
    // After a split the index must be counted within its own half: with 3 pairs on the left, index
    // 2 stays there and index 4 becomes index 1 on the right.
    auto at = pos->index < split->left_count
                  ? locate(std::move(split->left), pos->index)
                  : locate(std::move(split->right), pos->index - split->left_count);
    out.emplace(
        InsertOutcome{left, Split{copy_of(split->separator), right}, std::nullopt, std::move(at)});
  } else {
    auto built = builder.build();
    if (!built) return error_of(built);
    const ChildRef made{built->get_page_number(), PLACEHOLDER_CHECKSUM};
    out.emplace(
        InsertOutcome{made, std::nullopt, std::nullopt, locate(std::move(*built), pos->index)});
  }
  // The replaced value still lies in the old leaf, so its guard takes the page over. Either arm
  // notes the leaf for release exactly once, after the new leaf was built.
  if (pos->found) {
    auto old = release_with_guard(std::move(page), pos->index);
    if (!old) return error_of(old);
    out->old_value.emplace(std::move(*old));
  } else {
    release_page(number);
  }
  return std::move(*out);
}

std::expected<TreeMutator::InsertOutcome, StorageError>
TreeMutator::insert_into_branch(PageRef page, ByteSpan key, ByteSpan value, std::size_t depth) {
  const PageNumber number = page.get_page_number();
  auto down = descend(page, key, depth);
  if (!down) return error_of(down);
  const std::size_t index = down->index;
  auto out =
      insert_into_page(std::move(down->child_page), down->child.checksum, key, value, depth + 1);
  if (!out) return error_of(out);
  auto branch = std::optional(down->branch);

  // Without a split only one child record changes, which fits in place. A split adds a key and a
  // child, so it takes the rebuild below.
  if (!out->split && may_modify(down->uncommitted)) {
    auto taken = take_writable(std::move(page));
    if (!taken) return error_of(taken);
    if (auto* mut = std::get_if<PageMut>(&*taken)) {
      BranchMutator(*mut).write_child_page(index, out->new_root.page, out->new_root.checksum);
      // The page keeps its number, but its bytes changed, so the parent still has to store a
      // placeholder for it. That repeats up to the root record.
      out->new_root = {number, PLACEHOLDER_CHECKSUM};
      return out;
    }
    page = std::move(std::get<PageRef>(*taken));
    auto reopened = BranchAccessor::open(page.memory(), desc_, number);
    if (!reopened) return error_of(reopened);
    branch = *reopened;
  }

  const std::size_t keys = branch->num_keys();
  // The branch has keys + 1 children, and a split adds one: 3 keys mean 4 children now and up to 5
  // afterwards.
  BranchBuilder builder(mem_, allocated_, keys + 2, desc_);
  for (std::size_t i = 0; i <= keys; ++i) {
    // If B splits in A k0 B k1 C, the result is A k0 B1 s B2 k1 C: the old separators keep their
    // places and s goes between the halves.
    if (i == index) {
      builder.push_child(out->new_root.page, out->new_root.checksum);
      if (out->split) {
        builder.push_key(out->split->separator);
        builder.push_child(out->split->right.page, out->split->right.checksum);
      }
    } else {
      const auto c = branch->child(i);
      if (!c) return error_of(c);
      builder.push_child(c->page, c->checksum);
    }
    if (i < keys) {
      const auto k = branch->checked_key(i);
      if (!k) return error_of(k);
      builder.push_key(*k);
    }
  }
  if (builder.should_split()) {
    auto split = builder.build_split();
    if (!split) return error_of(split);
    out->new_root = {split->left.get_page_number(), PLACEHOLDER_CHECKSUM};
    out->split =
        Split{copy_of(split->separator), {split->right.get_page_number(), PLACEHOLDER_CHECKSUM}};
  } else {
    auto built = builder.build();
    if (!built) return error_of(built);
    out->new_root = {built->get_page_number(), PLACEHOLDER_CHECKSUM};
    // This page has taken in the child's split, so the parent must not see it again.
    out->split.reset();
  }
  { const PageRef dropped = std::move(page); }
  // Noted after the pages below it, so the list runs from the leaf up to the root.
  release_page(number);
  return out;
}

std::expected<void, StorageError> TreeMutator::replace_value_in_place(ByteSpan key,
                                                                      ByteSpan value) {
  KESTRUM_INVARIANT(modify_ == ModifyUncommitted::Yes,
                    "in-place replacement needs a mutator that may change uncommitted pages");
  KESTRUM_INVARIANT(root_.has_value(), "Key not found (tree is empty)");
  check_no_writable_guard();
  KESTRUM_INVARIANT(guards_->iterators == 0,
                    "in-place replacement while a range iterator of the tree is alive: it would "
                    "see the change");
  // Errors can arise only before the leaf is written. On the way back the branches just store
  // placeholders, so a returned error means no byte changed, and the root checksum is touched only
  // after success.
  if (auto done = replace_in_page(root_->root_page, key, value, 0); !done) return done;
  root_->checksum = PLACEHOLDER_CHECKSUM;
  return {};
}

std::expected<void, StorageError> TreeMutator::replace_in_page(PageNumber number, ByteSpan key,
                                                               ByteSpan value, std::size_t depth) {
  // This walk does not go through `read_child`, so it carries its own depth limit and requires
  // each page on the path to be uncommitted.
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep(number));
  KESTRUM_INVARIANT(mem_.uncommitted(number),
                    "in-place replacement on a page the running transaction did not allocate");
  auto page = mem_.get_page_mut(number);
  if (!page) return error_of(page);
  KESTRUM_INVARIANT(!page->shared(),
                    "in-place replacement cannot copy a page that a guard, range item, cursor or "
                    "cached root still holds");
  const auto bytes = page->memory();
  if (!bytes.empty() && bytes[0] == kBranchType) {
    const auto branch = BranchAccessor::open(bytes, desc_, number);
    if (!branch) return error_of(branch);
    const auto found = branch->child_for_key(key);
    if (!found) return error_of(found);
    if (auto done = replace_in_page(found->second.page, key, value, depth + 1); !done) return done;
    BranchMutator(*page).write_child_page(found->first, found->second.page, PLACEHOLDER_CHECKSUM);
    return {};
  }
  const auto leaf = LeafAccessor::open(bytes, desc_, number);
  if (!leaf) return error_of(leaf);
  if (auto ok = leaf->check_all(); !ok) return ok;
  const auto pos = leaf->position(key);
  if (!pos) return error_of(pos);
  KESTRUM_INVARIANT(pos->found, "in-place replacement of a key that is not present");
  const auto old = leaf->checked_entry(pos->index);
  // The new value has to fit where the old one lies: over 8 bytes, a value of 8 or 3 is accepted
  // and one of 9 stops the operation.
  KESTRUM_INVARIANT(value.size() <= old->value.size(), "in-place replacement with a longer value");
  LeafMutator(*page, desc_).insert(pos->index, PairSlot::Existing, key, value);
  return {};
}

} // namespace vora::tree_store
