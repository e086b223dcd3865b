/*
 * Verifies and walks the three trees of a commit slot, following leaf values into the pages they
 * name. Both jobs use the same pattern: a page-by-page traversal of the outer tree, with
 * `for_each_leaf_pair` handing the pairs of each leaf to the tree's hook. A tree without a hook is
 * treated as naming nothing beyond itself. Errors travel out through the callbacks and stop the
 * traversal at once.
 */
#include "vora/tree_store/page_store/repair_trees.hpp"

namespace vora::tree_store::page_store {

namespace {

// Calls `each` with every pair of the leaf at `page`; a branch has none.
std::expected<void, StorageError>
for_each_leaf_pair(TransactionalMemory& mem, PageNumber page, const TreeDescriptor& d,
                   const std::function<std::expected<void, StorageError>(const Entry&)>& each) {
  // `ref` stays in scope until the loop ends, because the leaf accessor reads from this page's
  // bytes.
  const auto ref = mem.get_page(page);
  if (!ref) return std::unexpected(ref.error());
  const auto bytes = ref->memory();
  if (bytes.empty() || bytes[0] != kLeafType) return {};
  const auto leaf = LeafAccessor::open(bytes, d, page);
  if (!leaf) return std::unexpected(leaf.error());
  for (std::size_t i = 0; i < leaf->num_pairs(); ++i) {
    const auto e = leaf->checked_entry(i);
    if (!e) return std::unexpected(e.error());
    if (auto r = each(*e); !r) return r;
  }
  return {};
}

} // namespace

// The tree's own checksums come first, so the hook is only given values from pages that matched.
// An error, a mismatch, an absent root or a missing hook returns that first result unchanged.
std::expected<bool, StorageError>
TreeReachablePages::verify_tree(TransactionalMemory& mem, const std::optional<TreeRoot>& root,
                                const RootWalk& walk) {
  const auto tree_ok = RawTree{root, walk.widths, mem}.verify_checksum();
  if (!tree_ok || !*tree_ok || !root || !walk.values) return tree_ok;
  // The tree itself matched; now the trees its values name. A mismatch there ends the walk as
  // damaged content does.
  const auto walked = tree_store::for_each_page(
      mem, walk.widths, {root->root_page},
      [&](std::span<const PageNumber> path) -> std::expected<void, StorageError> {
        return for_each_leaf_pair(mem, path.back(), walk.widths,
                                  [&](const Entry& e) -> std::expected<void, StorageError> {
                                    const auto ok = walk.values->verify(mem, e.key, e.value);
                                    if (!ok) return std::unexpected(ok.error());
                                    // The traversal callback can only report success or an error,
                                    // so a false answer travels as `Corrupted` and is turned back
                                    // into false after the walk.
                                    if (!*ok)
                                      return std::unexpected(
                                          StorageError::corrupted("named tree mismatch"));
                                    return {};
                                  });
      });
  if (!walked) return mismatch_unless_io(walked.error());
  return true;
}

// Visits a page before the pages its values name; an absent root is an empty walk that succeeds.
std::expected<void, StorageError> TreeReachablePages::walk_tree(TransactionalMemory& mem,
                                                                const std::optional<TreeRoot>& root,
                                                                const RootWalk& walk,
                                                                const PageVisitor& visit) {
  if (!root) return {};
  return tree_store::for_each_page(
      mem, walk.widths, {root->root_page},
      [&](std::span<const PageNumber> path) -> std::expected<void, StorageError> {
        if (auto v = visit(path.back()); !v) return v;
        if (!walk.values) return {};
        return for_each_leaf_pair(mem, path.back(), walk.widths, [&](const Entry& e) {
          return walk.values->for_each_page(mem, e.key, e.value, visit);
        });
      });
}

std::expected<bool, StorageError> TreeReachablePages::verify(TransactionalMemory& mem) {
  // Pairs each root with a pointer to its walk, so the hooks are not copied. The first error or
  // mismatch is returned and the remaining trees are not checked.
  for (const auto& [root, walk] :
       {std::pair{mem.get_data_root(), &data_}, std::pair{mem.get_system_root(), &system_},
        std::pair{mem.get_freed_root(), &freed_}}) {
    const auto ok = verify_tree(mem, root, *walk);
    if (!ok || !*ok) return ok;
  }
  return true;
}

// Built on `for_each_page_in`, the reverse of the base class, whose default part walk calls
// `for_each_page`. Both overrides are needed together: with the inherited part walk the two would
// call each other without end.
std::expected<void, StorageError> TreeReachablePages::for_each_page(TransactionalMemory& mem,
                                                                    const PageVisitor& visit) {
  if (auto w = for_each_page_in(mem, WalkPart::DataAndFreed, visit); !w) return w;
  return for_each_page_in(mem, WalkPart::System, visit);
}

std::expected<void, StorageError> TreeReachablePages::for_each_page_in(TransactionalMemory& mem,
                                                                       WalkPart part,
                                                                       const PageVisitor& visit) {
  if (part == WalkPart::System) return walk_tree(mem, mem.get_system_root(), system_, visit);
  if (auto w = walk_tree(mem, mem.get_data_root(), data_, visit); !w) return w;
  return walk_tree(mem, mem.get_freed_root(), freed_, visit);
}

} // namespace vora::tree_store::page_store
