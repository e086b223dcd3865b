// Rebuilding the allocator state of a file that was not closed cleanly: every page reachable
// from the roots of the commit slot in use is marked allocated, everything else is free, and the
// result is committed. The walk over the trees sits behind `ReachablePages`, which the B-tree
// implements. Runs on the opening thread before any transaction exists.
#pragma once

#include <functional>

#include "vora/tree_store/page_store/page_manager.hpp"

namespace vora::tree_store::page_store {

using PageVisitor = std::function<std::expected<void, StorageError>(PageNumber)>;

enum class WalkPart { DataAndFreed, System };

class ReachablePages {
public:
  virtual ~ReachablePages() = default;
  // Whether every tree of the slot in use passes its checksum verification.
  virtual std::expected<bool, StorageError> verify(TransactionalMemory& mem) = 0;
  // Calls `visit` once for every page reachable from the slot in use (tree pages and the pages
  // that stored page lists name); the first error ends the walk.
  virtual std::expected<void, StorageError> for_each_page(TransactionalMemory& mem,
                                                          const PageVisitor& visit) = 0;
  // The same walk in two parts: the data and freed trees with what they name, then the system
  // tree with what it names. A walker without that split visits everything in the first.
  virtual std::expected<void, StorageError>
  for_each_page_in(TransactionalMemory& mem, WalkPart part, const PageVisitor& visit) {
    if (part == WalkPart::System) return {};
    return for_each_page(mem, visit);
  }
};

// The points at which the repair asks whether to go on: before it falls back to the other
// commit slot, before it marks any page, and between the data pages and the system pages.
enum class RepairStep { SwapSlot, MarkPages, MarkSystemPages };
// False stops the repair before that step; nothing more is written.
using RepairGate = std::function<bool(RepairStep)>;

// Verifies the slot in use (falling back to the other slot after a one-phase commit), rebuilds
// the allocators from the reachable pages, and commits the same roots durably with the
// two-phase protocol as the next transaction. Returns the roots it committed.
std::expected<CommitRoots, StorageError> repair_allocators(TransactionalMemory& mem,
                                                           ReachablePages& walker);
// As above, asking `gate` at each step: none when it stopped the repair.
std::expected<std::optional<CommitRoots>, StorageError>
repair_allocators(TransactionalMemory& mem, ReachablePages& walker, const RepairGate& gate);

} // namespace vora::tree_store::page_store
