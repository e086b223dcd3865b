/*
 * Walks a tree depth first with explicit cursors instead of recursion: a cursor holds the page it
 * stands on and a chain of branches that still have a child waiting. Seeks build a cursor by
 * descending from the root, and `step` consumes one state and gives the next. The range iterator
 * seeks both ends when it is made, then moves just the left cursor towards the right one, which
 * stays put as the end mark. The page-number iterator runs the same forward step over the whole
 * tree and reports a page while its cursor is at index 0.
 */
#include "vora/tree_store/btree_iters.hpp"

#include <fmt/format.h>

namespace vora::tree_store {

namespace {

using Parent = std::unique_ptr<RangeIterState>;

// `from` is the page holding the child record, so a descent that goes too deep is reported against
// it and not against the child.
std::expected<PageRef, StorageError> read_child(TransactionalMemory& mem, PageNumber from,
                                                PageNumber child, std::size_t depth) {
  // Child numbers come from the pages themselves, so without this limit a damaged branch pointing
  // back to an ancestor would be followed for ever.
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep(from));
  return mem.get_page(child);
}

// `index` is the child to visit when the walk comes back to this branch, not the one being entered
// now. The new state takes over `above`.
Parent branch_parent(const PageRef& page, std::size_t index, std::size_t keys, std::size_t depth,
                     Parent above) {
  return std::make_unique<RangeIterState>(
      RangeIterState{RangeIterState::Kind::Branch, page, index, keys, depth, std::move(above)});
}

} // namespace

// The count is read once here, so later steps within a leaf need not open it again.
std::expected<RangeIterState, StorageError> RangeIterState::enter(PageRef page, Direction dir,
                                                                  std::size_t depth,
                                                                  const TreeDescriptor& d,
                                                                  Parent parent) {
  const auto bytes = page.memory();
  const bool back = dir == Direction::Backward;
  if (!bytes.empty() && bytes[0] == kBranchType) {
    const auto branch = BranchAccessor::open(bytes, d, page.get_page_number());
    if (!branch) return std::unexpected(branch.error());
    const std::size_t n = branch->num_keys();
    // A branch with n keys has n + 1 children, so index n is valid: with 2 keys a backward walk
    // starts at child 2.
    return RangeIterState{Kind::Branch, std::move(page), back ? n : 0, n, depth, std::move(parent)};
  }
  // Anything but a branch must be a well-formed leaf.
  const auto leaf = LeafAccessor::open(bytes, d, page.get_page_number());
  if (!leaf) return std::unexpected(leaf.error());
  const std::size_t n = leaf->num_pairs();
  return RangeIterState{Kind::Leaf, std::move(page), back ? n - 1 : 0, n, depth, std::move(parent)};
}

// The state is consumed, even when an error comes back, and an empty result means the walk is
// over. From a branch it goes down one level into child `index`, which may be a branch again, so a
// caller that wants a pair steps until it has a leaf.
StepResult step(RangeIterState state, Direction dir, TransactionalMemory& mem,
                const TreeDescriptor& d) {
  const bool back = dir == Direction::Backward;
  if (state.is_leaf()) {
    if (!back && state.index + 1 < state.count) {
      ++state.index;
      return std::optional(std::move(state));
    }
    if (back && state.index > 0) {
      --state.index;
      return std::optional(std::move(state));
    }
    // Finished branches are not kept in the chain, so no parent means nothing is left to visit.
    // Otherwise the parent comes back with its index already on the next child.
    if (!state.parent) return std::optional<RangeIterState>();
    return std::optional(std::move(*state.parent));
  }
  const auto branch = BranchAccessor::open(state.page.memory(), d, state.page.get_page_number());
  if (!branch) return std::unexpected(branch.error());
  const auto child = branch->child(state.index);
  if (!child) return std::unexpected(child.error());
  auto page = read_child(mem, state.page.get_page_number(), child->page, state.depth + 1);
  if (!page) return std::unexpected(page.error());
  Parent parent;
  // The branch waits in the chain only while a child remains after this one. With count 2 the
  // children are 0 to 2: entering child 1 leaves it waiting at 2, entering child 2 leaves it out.
  if (!back && state.index + 1 <= state.count) {
    parent = branch_parent(state.page, state.index + 1, state.count, state.depth,
                           std::move(state.parent));
  } else if (back && state.index > 0) {
    parent = branch_parent(state.page, state.index - 1, state.count, state.depth,
                           std::move(state.parent));
  } else {
    // A spent branch hands on its own parent, so leaving the leaf below leads straight to the
    // nearest branch with work left.
    parent = std::move(state.parent);
  }
  auto next = RangeIterState::enter(std::move(*page), dir, state.depth + 1, d, std::move(parent));
  if (!next) return std::unexpected(next.error());
  return std::optional(std::move(*next));
}

std::expected<RangeIterState, StorageError> seek_end(PageRef page, Parent parent, Direction dir,
                                                     TransactionalMemory& mem,
                                                     const TreeDescriptor& d) {
  auto state = RangeIterState::enter(std::move(page), dir, 0, d, std::move(parent));
  // Each step enters the outermost child, as `enter` chose by `dir`, so the loop ends on the first
  // or last leaf with the waiting branches in its chain.
  while (state && !state->is_leaf()) {
    auto next = step(std::move(*state), dir, mem, d);
    if (!next) return std::unexpected(next.error());
    // A branch always has a child to enter, so a step from it gives a state.
    state = std::move(**next);
  }
  return state;
}

namespace {

// Descends from a page towards a bound; `on_branch` decides the child and its pending sibling.
template <class OnBranch, class OnLeaf>
std::expected<Seek, StorageError> seek_bound(PageRef page, Parent parent, TransactionalMemory& mem,
                                             const TreeDescriptor& d, OnBranch on_branch,
                                             OnLeaf on_leaf) {
  // Builds the same chain that single steps would, but picks the child by key at each level. The
  // given page counts as depth 0.
  for (std::size_t depth = 0;; ++depth) {
    const auto bytes = page.memory();
    if (!bytes.empty() && bytes[0] == kBranchType) {
      const auto branch = BranchAccessor::open(bytes, d, page.get_page_number());
      if (!branch) return std::unexpected(branch.error());
      const auto found = on_branch(*branch);
      if (!found) return std::unexpected(found.error());
      const auto [index, child, sibling] = *found;
      // Must come before `page` is replaced below, since the waiting state keeps the current
      // branch. Without a sibling the branch stays out of the chain.
      if (sibling)
        parent = branch_parent(page, *sibling, branch->num_keys(), depth, std::move(parent));
      auto next = read_child(mem, page.get_page_number(), child.page, depth + 1);
      if (!next) return std::unexpected(next.error());
      page = std::move(*next);
      continue;
    }
    const auto leaf = LeafAccessor::open(bytes, d, page.get_page_number());
    if (!leaf) return std::unexpected(leaf.error());
    const auto pos = on_leaf(*leaf);
    if (!pos) return std::unexpected(pos.error());
    const std::size_t n = leaf->num_pairs();
    const bool in_range = pos->second;
    // The position equals n when every key is below the bound, so it is clamped to a real pair and
    // the flag carries the difference. With keys 1 and 5, a start of 9 gives position 2, stored as
    // index 1 and out of range.
    return Seek{in_range, RangeIterState{RangeIterState::Kind::Leaf, std::move(page),
                                         std::min(pos->first, n - 1), n, depth, std::move(parent)}};
  }
}

// `sibling` is the child to visit after `child` in the walking direction, empty when `child` is
// the outermost one.
struct BranchChoice {
  std::size_t index;
  ChildRef child;
  std::optional<std::size_t> sibling;
};

} // namespace

// Puts a cursor on the first pair at or above `start`. If the leaf has none, the cursor rests on
// its last pair, out of range, and stepping forward leads on to the next leaf.
std::expected<Seek, StorageError> seek_lower_bound(PageRef page, Parent parent, ByteSpan start,
                                                   TransactionalMemory& mem,
                                                   const TreeDescriptor& d) {
  return seek_bound(
      std::move(page), std::move(parent), mem, d,
      [&](const BranchAccessor& b) -> std::expected<BranchChoice, StorageError> {
        const auto c = b.child_for_key(start);
        if (!c) return std::unexpected(c.error());
        std::optional<std::size_t> sibling;
        if (c->first < b.num_keys()) sibling = c->first + 1;
        return BranchChoice{c->first, c->second, sibling};
      },
      [&](const LeafAccessor& l) -> std::expected<std::pair<std::size_t, bool>, StorageError> {
        const auto p = l.position(start);
        if (!p) return std::unexpected(p.error());
        return std::pair{p->index, p->index < l.num_pairs()};
      });
}

// Puts a cursor on the end mark of a range. In range, its pair is the last one wanted; out of
// range, it is the first one past the end.
std::expected<Seek, StorageError> seek_upper_bound(PageRef page, Parent parent, ByteSpan end,
                                                   EndBound bound, TransactionalMemory& mem,
                                                   const TreeDescriptor& d) {
  return seek_bound(
      std::move(page), std::move(parent), mem, d,
      [&](const BranchAccessor& b) -> std::expected<BranchChoice, StorageError> {
        const auto c = b.child_for_key(end);
        if (!c) return std::unexpected(c.error());
        std::optional<std::size_t> sibling;
        // This chain serves a backward walk, so the waiting sibling is the one on the left.
        if (c->first > 0) sibling = c->first - 1;
        return BranchChoice{c->first, c->second, sibling};
      },
      [&](const LeafAccessor& l) -> std::expected<std::pair<std::size_t, bool>, StorageError> {
        const auto p = l.position(end);
        if (!p) return std::unexpected(p.error());
        // With keys 1 and 5, an end of 4 gives position 1, not found, so key 5 is a mark outside
        // the range. An end of 9 gives position 2, clamped to key 5, which is inside.
        const bool in = p->index >= l.num_pairs() || (bound == EndBound::Inclusive && p->found);
        return std::pair{p->index, in};
      });
}

std::expected<BtreeRangeIter, StorageError>
BtreeRangeIter::make(const KeyRange& range, std::optional<PageNumber> root,
                     std::shared_ptr<TransactionalMemory> mem, const TreeDescriptor& d,
                     std::shared_ptr<WritableGuards> tree) {
  BtreeRangeIter it(std::move(mem), d);
  if (range.start && range.end) {
    const auto order = d.compare(*range.start, *range.end);
    // Equal bounds with an inclusive end go on, as they can still match one key. The iterator
    // returned here has no cursors, which `next` treats as ended.
    if (order > 0 || (order == 0 && range.end_bound == EndBound::Exclusive)) return it;
  }
  if (!root) return it;
  // Taken before the first page is read, and not at all by the empty cases above.
  it.mark_ = IteratorMark(std::move(tree));
  auto& m = *it.mem_;
  auto left_root = m.get_page(*root);
  if (!left_root) return std::unexpected(left_root.error());
  if (range.start) {
    auto s = seek_lower_bound(std::move(*left_root), nullptr, *range.start, m, d);
    if (!s) return std::unexpected(s.error());
    it.left_in_range_ = s->in_range;
    it.left_.emplace(std::move(s->state));
  } else {
    auto s = seek_end(std::move(*left_root), nullptr, Direction::Forward, m, d);
    if (!s) return std::unexpected(s.error());
    it.left_in_range_ = true;
    it.left_.emplace(std::move(*s));
  }
  // The first seek consumed its page reference, so the root is fetched again for the right cursor.
  auto right_root = m.get_page(*root);
  if (!right_root) return std::unexpected(right_root.error());
  if (range.end) {
    auto s = seek_upper_bound(std::move(*right_root), nullptr, *range.end, range.end_bound, m, d);
    if (!s) return std::unexpected(s.error());
    it.right_in_range_ = s->in_range;
    it.right_.emplace(std::move(s->state));
  } else {
    auto s = seek_end(std::move(*right_root), nullptr, Direction::Backward, m, d);
    if (!s) return std::unexpected(s.error());
    it.right_in_range_ = true;
    it.right_.emplace(std::move(*s));
  }
  return it;
}

// Needs both cursors present and the left one on a pair not yet returned, so `left_in_range_`
// plays no part. On equal indexes an in-range right cursor means this last pair is still due.
bool BtreeRangeIter::met() const {
  if (!left_->is_leaf() || !right_->is_leaf() ||
      left_->page.get_page_number() != right_->page.get_page_number())
    return false;
  if (right_->index < left_->index) return true;
  return right_->index == left_->index && !right_in_range_;
}

// `left_in_range_` says that the left cursor's pair is still to be returned. It can be true only
// on the first call; later calls step off the previous pair first.
std::expected<std::optional<RangeEntry>, StorageError> BtreeRangeIter::next() {
  // Releasing the cursors makes later calls end here too, and dropping the mark ends the count
  // without waiting for destruction.
  auto finish = [&] {
    left_.reset();
    right_.reset();
    mark_.drop();
    return std::optional<RangeEntry>();
  };
  for (;;) {
    if (!left_ || !right_) return finish();
    // Tested before stepping: cursors are compared only within one leaf, so a left cursor that
    // stepped out of the right one's leaf would run on to the end of the tree.
    if (left_->is_leaf() && right_->is_leaf() &&
        left_->page.get_page_number() == right_->page.get_page_number()) {
      if (right_->index < left_->index) return finish();
      if (right_->index == left_->index && !(left_in_range_ && right_in_range_)) return finish();
    }
    if (!left_in_range_) {
      auto next = step(std::move(*left_), Direction::Forward, *mem_, desc_);
      // An optional that was moved from stays engaged, so it is reset before the error check;
      // after a failed step the next call ends.
      left_.reset();
      if (!next) return std::unexpected(next.error());
      if (!*next) return finish();
      left_.emplace(std::move(**next));
    }
    while (!left_->is_leaf()) {
      left_in_range_ = false;
      auto next = step(std::move(*left_), Direction::Forward, *mem_, desc_);
      left_.reset();
      if (!next) return std::unexpected(next.error());
      if (!*next) return finish();
      left_.emplace(std::move(**next));
    }
    if (met()) return finish();
    // Cleared before the pair is read, so the loop steps past the pair if it is unreadable.
    left_in_range_ = false;
    const auto leaf =
        LeafAccessor::open(left_->page.memory(), desc_, left_->page.get_page_number());
    if (!leaf) return std::unexpected(leaf.error());
    if (const auto r = leaf->entry_ranges(left_->index))
      return std::optional(RangeEntry{left_->page, *r});
    // An unreadable pair is skipped.
  }
}

std::expected<AllPageNumbersBtreeIter, StorageError>
AllPageNumbersBtreeIter::make(PageNumber root, const TreeDescriptor& d,
                              std::shared_ptr<TransactionalMemory> mem) {
  AllPageNumbersBtreeIter it(std::move(mem), d);
  auto page = it.mem_->get_page(root);
  if (!page) return std::unexpected(page.error());
  auto state = RangeIterState::enter(std::move(*page), Direction::Forward, 0, d, nullptr);
  if (!state) return std::unexpected(state.error());
  it.next_.emplace(std::move(*state));
  return it;
}

// A page is new when its index is 0: a branch comes back from the chain with index 1 or more, and
// later pairs of a leaf raise it too. For a root over leaves of 2 and 1 pairs the indexes run root
// 0, leaf 0, leaf 1, root 1, leaf 0, giving three numbers.
std::expected<std::optional<PageNumber>, StorageError> AllPageNumbersBtreeIter::next() {
  while (next_) {
    const PageNumber number = next_->page.get_page_number();
    const bool first_visit = next_->index == 0;
    auto stepped = step(std::move(*next_), Direction::Forward, *mem_, desc_);
    next_.reset();
    // A failed step gives its error in place of the number of the page it started from, and later
    // calls find `next_` empty.
    if (!stepped) return std::unexpected(stepped.error());
    if (*stepped) next_.emplace(std::move(**stepped));
    if (first_visit) return std::optional(number);
  }
  return std::optional<PageNumber>();
}

} // namespace vora::tree_store
