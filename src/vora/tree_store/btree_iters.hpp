// Walking trees in key order: cursors (`RangeIterState`) with their single step and the
// positioning on an end or a bound, the range iterator with one cursor at each end, and the
// iterator over every page number of a tree.
// An iterator works on the tree as it was when it was made (it holds the pages on its path) and
// belongs to one thread; any number may run at once. Items keep their leaf's buffer alive, so a
// writer must not change such a page in place (the tree code checks before it does). Damaged
// pages (an unknown type byte, an unreadable child record, a descent deeper than 64 levels) are
// `Corrupted` naming the page; a pair the leaf view cannot read is skipped.
// Rule: a range iterator over a tree that may change while it lives (a mutable tree of the
// running write transaction) is made with that tree's `WritableGuards`: pages it has not read
// yet are otherwise changed in place or freed and reused by the tree's operations.
#pragma once

#include <memory>

#include "vora/tree_store/btree_base.hpp"

namespace vora::tree_store {

enum class Direction { Forward, Backward };

struct RangeIterState {
  enum class Kind { Leaf, Branch };
  Kind kind = Kind::Leaf;
  PageRef page;
  // Leaf: the entry; branch: the next child to visit.
  std::size_t index = 0;
  // Leaf: the pair count; branch: the key count.
  std::size_t count = 0;
  // Levels below the root.
  std::size_t depth = 0;
  // The nearest branch above that still has a child to visit in the walking direction.
  std::unique_ptr<RangeIterState> parent;

  // A state on the first (forward) or last (backward) position of a page.
  static std::expected<RangeIterState, StorageError> enter(PageRef page, Direction dir,
                                                           std::size_t depth,
                                                           const TreeDescriptor& d,
                                                           std::unique_ptr<RangeIterState> parent);
  bool is_leaf() const { return kind == Kind::Leaf; }
};

using StepResult = std::expected<std::optional<RangeIterState>, StorageError>;
// One step of a depth-first walk; a finished leaf gives its parent's branch state.
StepResult step(RangeIterState state, Direction dir, TransactionalMemory& mem,
                const TreeDescriptor& d);

struct Seek {
  bool in_range = false;
  RangeIterState state;
};
std::expected<RangeIterState, StorageError> seek_end(PageRef page,
                                                     std::unique_ptr<RangeIterState> parent,
                                                     Direction dir, TransactionalMemory& mem,
                                                     const TreeDescriptor& d);
std::expected<Seek, StorageError> seek_lower_bound(PageRef page,
                                                   std::unique_ptr<RangeIterState> parent,
                                                   ByteSpan start, TransactionalMemory& mem,
                                                   const TreeDescriptor& d);
enum class EndBound { Inclusive, Exclusive };
std::expected<Seek, StorageError>
seek_upper_bound(PageRef page, std::unique_ptr<RangeIterState> parent, ByteSpan end, EndBound bound,
                 TransactionalMemory& mem, const TreeDescriptor& d);

// A start that is absent or inclusive, an end that is absent, inclusive or exclusive. The key
// bytes are borrowed only while the iterator is made.
struct KeyRange {
  std::optional<ByteSpan> start;
  std::optional<ByteSpan> end;
  EndBound end_bound = EndBound::Inclusive;

  static KeyRange all() { return {}; }
  static KeyRange closed(ByteSpan start, ByteSpan end) { return {start, end, EndBound::Inclusive}; }
  static KeyRange half_open(std::optional<ByteSpan> start, ByteSpan end) {
    return {start, end, EndBound::Exclusive};
  }
  static KeyRange from(ByteSpan start) { return {start, std::nullopt, EndBound::Inclusive}; }
};

// One pair of a range, read in place from its leaf.
struct RangeEntry {
  PageRef page;
  EntryRanges ranges;
  ByteSpan key() const {
    return page.memory().subspan(ranges.key_start, ranges.key_end - ranges.key_start);
  }
  ByteSpan value() const {
    return page.memory().subspan(ranges.value_start, ranges.value_end - ranges.value_start);
  }
};

class BtreeRangeIter {
public:
  // A range with start > end, or start == end with an exclusive end, is empty before any page
  // is read; so is a tree without a root.
  // `tree`, when given, counts this iterator in its tree until it is exhausted or dropped.
  static std::expected<BtreeRangeIter, StorageError>
  make(const KeyRange& range, std::optional<PageNumber> root,
       std::shared_ptr<TransactionalMemory> mem, const TreeDescriptor& d,
       std::shared_ptr<WritableGuards> tree = nullptr);
  std::expected<std::optional<RangeEntry>, StorageError> next();

private:
  BtreeRangeIter(std::shared_ptr<TransactionalMemory> mem, const TreeDescriptor& d)
      : mem_(std::move(mem)), desc_(d) {}
  // Whether the cursors have met: nothing lies between them any more.
  bool met() const;

  std::optional<RangeIterState> left_;
  std::optional<RangeIterState> right_;
  bool left_in_range_ = false;
  bool right_in_range_ = false;
  std::shared_ptr<TransactionalMemory> mem_;
  TreeDescriptor desc_;
  IteratorMark mark_;
};

// Every page of a tree once, each branch before its children, children left to right.
class AllPageNumbersBtreeIter {
public:
  static std::expected<AllPageNumbersBtreeIter, StorageError>
  make(PageNumber root, const TreeDescriptor& d, std::shared_ptr<TransactionalMemory> mem);
  std::expected<std::optional<PageNumber>, StorageError> next();

private:
  AllPageNumbersBtreeIter(std::shared_ptr<TransactionalMemory> mem, const TreeDescriptor& d)
      : mem_(std::move(mem)), desc_(d) {}
  std::optional<RangeIterState> next_;
  std::shared_ptr<TransactionalMemory> mem_;
  TreeDescriptor desc_;
};

} // namespace vora::tree_store
