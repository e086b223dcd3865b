// Rebuilding the allocator state of a file that was not closed cleanly: every page reachable
// from the roots of the commit slot in use is marked allocated, everything else is free, and the
// result is committed. The walk over the trees sits behind `ReachablePages`, which the B-tree
// implements. Runs on the opening thread before any transaction exists.
#pragma once

#include <functional>

#include "vora/tree_store/page_store/page_manager.hpp"

namespace vora::tree_store::page_store {

using PageVisitor = std::function<std::expected<void, StorageError>(PageNumber)>;

class ReachablePages {
public:
  virtual ~ReachablePages() = default;
  // Whether every tree of the slot in use passes its checksum verification.
  virtual std::expected<bool, StorageError> verify(TransactionalMemory& mem) = 0;
  // Calls `visit` once for every page reachable from the slot in use (tree pages and the pages
  // that stored page lists name); the first error ends the walk.
  virtual std::expected<void, StorageError> for_each_page(TransactionalMemory& mem,
                                                          const PageVisitor& visit) = 0;
};

// Verifies the slot in use (falling back to the other slot after a one-phase commit), rebuilds
// the allocators from the reachable pages, and commits the same roots durably with the
// two-phase protocol as the next transaction. Returns the roots it committed.
std::expected<CommitRoots, StorageError> repair_allocators(TransactionalMemory& mem,
                                                           ReachablePages& walker);

} // namespace vora::tree_store::page_store
