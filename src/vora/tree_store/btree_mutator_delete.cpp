// The copy-on-write delete of `TreeMutator`: a leaf sheds its pair in place while it keeps half
// a page, an emptied leaf leaves its parent, and a leaf or branch under a third of a page is
// merged into its neighbour, so every leaf stays at the same depth.
#include <fmt/format.h>

#include "platform/panic.hpp"
#include "vora/tree_store/btree_mutator.hpp"

namespace vora::tree_store {

namespace {

using Kind = TreeMutator::RemovalOutcome::Kind;
using RemovalOutcome = TreeMutator::RemovalOutcome;

template <class T> std::unexpected<StorageError> error_of(const std::expected<T, StorageError>& e) {
  return std::unexpected(e.error());
}

// A missing `old` is how "key not found" travels up: callers test `old_value` before they look at
// the kind.
RemovalOutcome whole(ChildRef page, std::optional<ValueGuard> old = std::nullopt) {
  return RemovalOutcome{Kind::Whole, page, std::nullopt, 0, std::move(old)};
}

} // namespace

// Recurses to the leaf and then settles what the top page became. The root has no neighbour to
// merge with, so the outcomes that make a parent merge are handled differently here.
std::expected<std::optional<ValueGuard>, StorageError> TreeMutator::remove(ByteSpan key) {
  check_no_writable_guard();
  releases_.clear();
  if (!root_) return std::optional<ValueGuard>();
  auto page = mem_.get_page(root_->root_page);
  if (!page) return error_of(page);
  auto out = delete_from_page(std::move(*page), root_->checksum, key, 0);
  if (!out) return error_of(out);
  // The key was absent: no page was replaced, so the root record stays as it is and there is
  // nothing to release.
  if (!out->old_value) return std::optional<ValueGuard>();
  const std::uint64_t length = root_->length - 1;
  switch (out->kind) {
  // A root may stay under a third of a page. For `SingleChild` the remaining child becomes the
  // root itself, and the tree loses one level.
  case Kind::Whole:
  case Kind::UnderfullBranch:
  case Kind::SingleChild:
    root_ = TreeRoot{out->page.page, out->page.checksum, length};
    break;
  // The last pair is gone. An empty tree is an absent root record, which is what `insert` tests
  // for.
  case Kind::EmptyLeaf:
    root_.reset();
    break;
  // The leaf was left unbuilt for a parent to merge. At the root there is no parent, so it is
  // rebuilt here without the removed pair, however small it gets.
  case Kind::UnderfullLeaf: {
    const auto old = LeafAccessor::open(out->leaf->memory(), desc_, out->leaf->get_page_number());
    if (!old) return error_of(old);
    LeafBuilder builder(mem_, allocated_, old->num_pairs() - 1, desc_);
    if (auto pushed = builder.push_all_except(*old, out->removed); !pushed) return error_of(pushed);
    // Only a damaged root leaf or root record can disagree here.
    if (builder.len() != length)
      return std::unexpected(corrupted_page(
          old->page_number(),
          fmt::format("root leaf keeps {} pairs where its tree counts {}", builder.len(), length)));
    auto leaf = builder.build();
    if (!leaf) return error_of(leaf);
    root_ = TreeRoot{leaf->get_page_number(), PLACEHOLDER_CHECKSUM, length};
    break;
  }
  }
  apply_releases();
  return std::move(out->old_value);
}

std::expected<RemovalOutcome, StorageError>
TreeMutator::delete_from_page(PageRef page, Checksum128 checksum, ByteSpan key, std::size_t depth) {
  const auto bytes = page.memory();
  // Both paths need the stored checksum, because an absent key makes them hand the page back
  // exactly as its parent recorded it.
  if (!bytes.empty() && bytes[0] == kBranchType)
    return delete_from_branch(std::move(page), checksum, key, depth);
  return delete_from_leaf(std::move(page), checksum, key);
}

std::expected<RemovalOutcome, StorageError>
TreeMutator::delete_from_leaf(PageRef page, Checksum128 checksum, ByteSpan key) {
  const PageNumber number = page.get_page_number();
  auto leaf = LeafAccessor::open(page.memory(), desc_, number);
  if (!leaf) return error_of(leaf);
  const auto pos = leaf->position(key);
  if (!pos) return error_of(pos);
  if (!pos->found) return whole({number, checksum});
  const std::size_t n = leaf->num_pairs(), i = pos->index;
  const std::size_t page_size = mem_.get_page_size();

  // What the leaf would use without the pair, by the leaf layout for n - 1 pairs.
  const auto all = leaf->length_of_pairs(0, n);
  const auto gone = leaf->length_of_pairs(i, i + 1);
  if (!all || !gone) return error_of(all ? gone : all);
  // With 6 pairs taking 300 bytes and the removed one taking 40, this is the space that 5 pairs of
  // 260 bytes need under the leaf layout.
  const std::size_t required = leaf_required_bytes(desc_, n - 1, *all - *gone, 0);

  // With 4096-byte pages, a leaf that would still need 2048 bytes or more can shed the pair in
  // place. From 1365 to 2047 it is rebuilt, and below 1365 it is left for its parent to merge. A
  // lone pair is excluded, since its leaf has to be reported as empty.
  if (n != 1 && required >= page_size / 2 && may_modify(number)) {
    // The whole leaf is checked before it is opened for writing, and the value range below is
    // dereferenced without a test because of this.
    if (auto ok = leaf->check_all(); !ok) return error_of(ok);
    const auto range = *leaf->value_range(i);
    auto taken = take_writable(std::move(page));
    if (!taken) return error_of(taken);
    if (auto* mut = std::get_if<PageMut>(&*taken)) {
      // This code writes nothing to the leaf itself. It hands the guard the writable page, the
      // pair's index and the value's range, so the caller can still read the value. The page keeps
      // its number, but its recorded checksum no longer counts.
      return whole({number, PLACEHOLDER_CHECKSUM},
                   ValueGuard::removing(std::move(*mut), i, range.first, range.second - range.first,
                                        desc_, guards_));
    }
    page = std::move(std::get<PageRef>(*taken));
    leaf = LeafAccessor::open(page.memory(), desc_, number);
    if (!leaf) return error_of(leaf);
  }

  RemovalOutcome out;
  if (n == 1) {
    out.kind = Kind::EmptyLeaf;
  } else if (required < page_size / 3) {
    out.kind = Kind::UnderfullLeaf;
    // A copy of the reference, because `page` itself is moved into the value guard below. The
    // parent reads the surviving pairs from here and skips the one at `removed`.
    out.leaf = page;
    out.removed = i;
  } else {
    LeafBuilder builder(mem_, allocated_, n - 1, desc_);
    if (auto pushed = builder.push_all_except(*leaf, i); !pushed) return error_of(pushed);
    auto built = builder.build();
    if (!built) return error_of(built);
    out.page = {built->get_page_number(), PLACEHOLDER_CHECKSUM};
  }
  // An emptied, underfull or rebuilt leaf is given up alike: its page is noted for release here,
  // so the parents must not note it again.
  auto old = release_with_guard(std::move(page), i);
  if (!old) return error_of(old);
  out.old_value.emplace(std::move(*old));
  return out;
}

// Decides what a rebuilt branch means to its parent: a lone child, a page to merge, or a sound
// page.
std::expected<RemovalOutcome, StorageError> TreeMutator::finish_branch(BranchBuilder& builder) {
  KESTRUM_INVARIANT(builder.num_children() >= 1, "a rebuilt branch without children");
  // One child leaves no key to route by, so no page is built and the child itself is handed up.
  if (builder.num_children() == 1)
    return RemovalOutcome{Kind::SingleChild, builder.child(0), std::nullopt, 0, std::nullopt};
  const std::size_t used = builder.required_bytes();
  auto built = builder.build();
  if (!built) return error_of(built);
  const ChildRef page{built->get_page_number(), PLACEHOLDER_CHECKSUM};
  // With 512-byte pages the limit is 170: a branch using 169 bytes is underfull, one using 170 is
  // whole. The underfull page has been built all the same, and a parent that merges it must
  // release it.
  const Kind kind = used < mem_.get_page_size() / 3 ? Kind::UnderfullBranch : Kind::Whole;
  return RemovalOutcome{kind, page, std::nullopt, 0, std::nullopt};
}

// Copies the branch with `child` and `partner` replaced by their merged content. The two must be
// neighbours, since exactly one separator between them disappears.
template <class Merge>
std::expected<RemovalOutcome, StorageError>
TreeMutator::rebuild_around_merge(const BranchAccessor& branch, std::size_t child,
                                  std::size_t partner, Merge& merged) {
  const std::size_t keys = branch.num_keys();
  // The separator that follows the merged pair is the one at the higher index. In A k0 B k1 C,
  // merging B into A gives `high` 1 and the result M k1 C; k0 is dropped.
  const std::size_t high = std::max(child, partner);
  BranchBuilder builder(mem_, allocated_, keys + 2, desc_);
  for (std::size_t j = 0; j <= keys; ++j) {
    if (j == child) continue;
    if (j == partner) {
      // Two neighbours may not fit in one page together. They are then divided again with a new
      // separator, and the branch keeps its number of children.
      if (merged.should_split()) {
        auto split = merged.build_split();
        if (!split) return error_of(split);
        builder.push_child(split->left.get_page_number(), PLACEHOLDER_CHECKSUM);
        builder.push_key(split->separator);
        builder.push_child(split->right.get_page_number(), PLACEHOLDER_CHECKSUM);
      } else {
        auto built = merged.build();
        if (!built) return error_of(built);
        builder.push_child(built->get_page_number(), PLACEHOLDER_CHECKSUM);
      }
      // If the pair was the last one in the branch, no separator follows it.
      if (high < keys) {
        const auto k = branch.checked_key(high);
        if (!k) return error_of(k);
        builder.push_key(*k);
      }
      continue;
    }
    const auto c = branch.child(j);
    if (!c) return error_of(c);
    builder.push_child(c->page, c->checksum);
    if (j < keys) {
      const auto k = branch.checked_key(j);
      if (!k) return error_of(k);
      builder.push_key(*k);
    }
  }
  return finish_branch(builder);
}

std::expected<RemovalOutcome, StorageError> TreeMutator::delete_from_branch(PageRef page,
                                                                            Checksum128 checksum,
                                                                            ByteSpan key,
                                                                            std::size_t depth) {
  const PageNumber number = page.get_page_number();
  auto down = descend(page, key, depth);
  if (!down) return error_of(down);
  const std::size_t index = down->index;
  auto branch = std::optional(down->branch);
  auto below = delete_from_page(std::move(down->child_page), down->child.checksum, key, depth + 1);
  if (!below) return error_of(below);
  // The key was absent below, so this page goes back with its stored checksum and nothing is noted
  // for release.
  if (!below->old_value) return whole({number, checksum});
  auto old = std::move(below->old_value);
  const std::size_t keys = branch->num_keys();
  // The left neighbour is the partner, except for child 0, which takes child 1. Index 3 therefore
  // pairs with 2, and the two are adjacent either way.
  const std::size_t partner = index == 0 ? 1 : index - 1;

  // Reads the merge partner, which must be a page of the kind the affected child is.
  auto read_partner = [&](std::uint8_t type) -> std::expected<PageRef, StorageError> {
    const auto p = branch->child(partner);
    if (!p) return error_of(p);
    // Two records naming one page come only from damage; a merge would copy and free it twice.
    if (p->page == down->child.page)
      return std::unexpected(
          corrupted_page(number, fmt::format("merge partner {} is the child it would merge with",
                                             p->page.text())));
    // The partner comes from a stored record like the child did, so it goes through the same depth
    // and ownership checks.
    auto ref = read_child(number, down->uncommitted, p->page, depth + 1);
    if (!ref) return ref;
    const auto b = ref->memory();
    if (b.empty() || b[0] != type)
      return std::unexpected(
          corrupted_page(p->page, "merge partner is not a page of the same kind as its neighbour"));
    return ref;
  };
  // Releases the pages a merge replaced, bottom-up: partner, underfull child, this page.
  auto release_all = [&](std::optional<PageNumber> partner_page,
                         std::optional<PageNumber> child_branch) {
    if (partner_page) release_page(*partner_page);
    if (child_branch) release_page(*child_branch);
    release_page(number);
  };
  auto finished =
      [&](std::expected<RemovalOutcome, StorageError> out, std::optional<PageNumber> partner_page,
          std::optional<PageNumber> child_branch) -> std::expected<RemovalOutcome, StorageError> {
    // An error leaves before this page is noted. On success the old value, set aside earlier, is
    // attached to the outcome for the level above.
    if (!out) return out;
    { const PageRef dropped = std::move(page); }
    release_all(partner_page, child_branch);
    out->old_value = std::move(old);
    return out;
  };

  switch (below->kind) {
  case Kind::Whole: {
    if (may_modify(down->uncommitted)) {
      auto taken = take_writable(std::move(page));
      if (!taken) return error_of(taken);
      if (auto* mut = std::get_if<PageMut>(&*taken)) {
        // Only the child's record changes and the keys stay, so the branch cannot become underfull
        // here.
        BranchMutator(*mut).write_child_page(index, below->page.page, below->page.checksum);
        return whole({number, PLACEHOLDER_CHECKSUM}, std::move(old));
      }
      page = std::move(std::get<PageRef>(*taken));
      auto reopened = BranchAccessor::open(page.memory(), desc_, number);
      if (!reopened) return error_of(reopened);
      branch = *reopened;
    }
    BranchBuilder builder(mem_, allocated_, keys + 1, desc_);
    if (auto pushed = builder.push_all(*branch); !pushed) return error_of(pushed);
    // The records are copied first and then one is exchanged. Keys and child count stay the same,
    // so no split is considered.
    builder.replace_child(index, below->page.page, below->page.checksum);
    auto built = builder.build();
    if (!built) return error_of(built);
    return finished(whole({built->get_page_number(), PLACEHOLDER_CHECKSUM}), std::nullopt,
                    std::nullopt);
  }
  case Kind::EmptyLeaf: {
    // Drop the emptied child and its own separator (the one before it for the last child).
    const std::size_t dropped_key = index == keys ? keys - 1 : index;
    BranchBuilder builder(mem_, allocated_, keys, desc_);
    // In A k0 B k1 C, dropping B also drops k1 and leaves A k0 C; dropping C, the last child,
    // drops k1 too and leaves A k0 B.
    for (std::size_t j = 0; j <= keys; ++j) {
      if (j != index) {
        const auto c = branch->child(j);
        if (!c) return error_of(c);
        builder.push_child(c->page, c->checksum);
      }
      if (j < keys && j != dropped_key) {
        const auto k = branch->checked_key(j);
        if (!k) return error_of(k);
        builder.push_key(*k);
      }
    }
    // The emptied leaf was already noted by `delete_from_leaf`, so only this page is added. A
    // branch that had two children comes out as `SingleChild`.
    return finished(finish_branch(builder), std::nullopt, std::nullopt);
  }
  case Kind::UnderfullLeaf: {
    auto partner_page = read_partner(kLeafType);
    if (!partner_page) return error_of(partner_page);
    const PageNumber partner_number = partner_page->get_page_number();
    // This is still the old leaf with the removed pair in it, which is why the counts below
    // subtract one and the copies skip `removed`.
    const auto rest =
        LeafAccessor::open(below->leaf->memory(), desc_, below->leaf->get_page_number());
    if (!rest) return error_of(rest);
    const auto other = LeafAccessor::open(partner_page->memory(), desc_, partner_number);
    if (!other) return error_of(other);
    const auto other_total = other->total_length();
    if (!other_total) return error_of(other_total);
    if (other->num_pairs() == 1 && *other_total >= mem_.get_page_size()) {
      // A neighbour that fills a page alone is never copied into a merge.
      LeafBuilder leaf(mem_, allocated_, rest->num_pairs() - 1, desc_);
      if (auto pushed = leaf.push_all_except(*rest, below->removed); !pushed)
        return error_of(pushed);
      auto built = leaf.build();
      if (!built) return error_of(built);
      BranchBuilder builder(mem_, allocated_, keys + 1, desc_);
      if (auto pushed = builder.push_all(*branch); !pushed) return error_of(pushed);
      builder.replace_child(index, built->get_page_number(), PLACEHOLDER_CHECKSUM);
      // The small leaf is kept as a page of its own. The neighbour stays in the tree, so it is not
      // passed on for release.
      return finished(finish_branch(builder), std::nullopt, std::nullopt);
    }
    LeafBuilder merged(mem_, allocated_, rest->num_pairs() - 1 + other->num_pairs(), desc_);
    std::expected<void, StorageError> pushed;
    // Pairs must go in by key order, so the page on the left is pushed first: the child's own
    // pairs for index 0, the partner's otherwise.
    if (index < partner) {
      pushed = merged.push_all_except(*rest, below->removed);
      if (pushed) pushed = merged.push_all_except(*other, std::nullopt);
    } else {
      pushed = merged.push_all_except(*other, std::nullopt);
      if (pushed) pushed = merged.push_all_except(*rest, below->removed);
    }
    if (!pushed) return error_of(pushed);
    // Only the partner is passed on: the underfull leaf was noted when its value guard was made.
    return finished(rebuild_around_merge(*branch, index, partner, merged), partner_number,
                    std::nullopt);
  }
  case Kind::UnderfullBranch:
  case Kind::SingleChild: {
    auto partner_page = read_partner(kBranchType);
    if (!partner_page) return error_of(partner_page);
    const PageNumber partner_number = partner_page->get_page_number();
    const auto other = BranchAccessor::open(partner_page->memory(), desc_, partner_number);
    if (!other) return error_of(other);
    // The separator between the two moves down into the merged branch, where the two child lists
    // need a key between them: P a Q and R b S with m between them become P a Q m R b S.
    // `rebuild_around_merge` leaves it out of this page.
    const auto between = branch->checked_key(std::min(index, partner));
    if (!between) return error_of(between);
    // Keeps the page held while `lone` reads its memory. For `SingleChild` both stay empty, as no
    // page was built.
    std::optional<PageRef> underfull;
    std::optional<BranchAccessor> lone;
    if (below->kind == Kind::UnderfullBranch) {
      // The page the child level has just built, not one named by a stored record.
      auto p = mem_.get_page(below->page.page);
      if (!p) return error_of(p);
      underfull = std::move(*p);
      auto view = BranchAccessor::open(underfull->memory(), desc_, below->page.page);
      if (!view) return error_of(view);
      lone = *view;
    }
    // Counts children, one more than the keys on each side: 5 keys in the partner and 2 in the
    // child give 6 + 3 = 9, and a single child gives 6 + 1 = 7.
    const std::size_t capacity = other->num_keys() + 2 + (lone ? lone->num_keys() : 0);
    BranchBuilder merged(mem_, allocated_, capacity, desc_);
    auto push_child_side = [&]() -> std::expected<void, StorageError> {
      if (lone) return merged.push_all(*lone);
      // The lone child sits at the same level as the partner's children, so adding it beside them
      // keeps the leaves at one depth.
      merged.push_child(below->page.page, below->page.checksum);
      return {};
    };
    std::expected<void, StorageError> pushed;
    if (index < partner) {
      pushed = push_child_side();
      if (pushed) merged.push_key(*between);
      if (pushed) pushed = merged.push_all(*other);
    } else {
      pushed = merged.push_all(*other);
      if (pushed) merged.push_key(*between);
      if (pushed) pushed = push_child_side();
    }
    if (!pushed) return error_of(pushed);
    std::optional<PageNumber> child_branch;
    // The branch built one level below is used up by the merge and must be released too. With
    // `SingleChild` the reference names a child that stays in the tree, so it must not be.
    if (lone) child_branch = below->page.page;
    return finished(rebuild_around_merge(*branch, index, partner, merged), partner_number,
                    child_branch);
  }
  }
  KESTRUM_INVARIANT(false, "unknown removal outcome");
  return std::unexpected(StorageError::corrupted("unreachable"));
}

} // namespace vora::tree_store
