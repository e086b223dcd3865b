// The tree walker behind the repair: verifies the B-trees of the commit slot in use and visits
// every page reachable from it. A tree's leaf values may name further pages (the tables of a
// table tree, the page lists of the freed tree); a hook per tree says which. Runs on the opening
// thread before any transaction exists.
#pragma once

#include <functional>

#include "vora/tree_store/btree_checksums.hpp"
#include "vora/tree_store/page_store/repair.hpp"

namespace vora::tree_store::page_store {

// What one leaf value names beyond its own tree.
struct LeafValueHook {
  // Whether the trees the value names pass verification (damaged content is false).
  std::function<std::expected<bool, StorageError>(TransactionalMemory&, ByteSpan key,
                                                  ByteSpan value)>
      verify;
  // Visits every page the value names.
  std::function<std::expected<void, StorageError>(TransactionalMemory&, ByteSpan key,
                                                  ByteSpan value, const PageVisitor&)>
      for_each_page;
};

// How to walk the tree of one commit-slot root.
struct RootWalk {
  TreeDescriptor widths;
  std::optional<LeafValueHook> values;
};

class TreeReachablePages final : public ReachablePages {
public:
  TreeReachablePages(RootWalk data, RootWalk system, RootWalk freed)
      : data_(std::move(data)), system_(std::move(system)), freed_(std::move(freed)) {}

  std::expected<bool, StorageError> verify(TransactionalMemory& mem) override;
  std::expected<void, StorageError> for_each_page(TransactionalMemory& mem,
                                                  const PageVisitor& visit) override;
  std::expected<void, StorageError> for_each_page_in(TransactionalMemory& mem, WalkPart part,
                                                     const PageVisitor& visit) override;

private:
  std::expected<bool, StorageError>
  verify_tree(TransactionalMemory& mem, const std::optional<TreeRoot>& root, const RootWalk& walk);
  std::expected<void, StorageError> walk_tree(TransactionalMemory& mem,
                                              const std::optional<TreeRoot>& root,
                                              const RootWalk& walk, const PageVisitor& visit);

  RootWalk data_;
  RootWalk system_;
  RootWalk freed_;
};

} // namespace vora::tree_store::page_store
