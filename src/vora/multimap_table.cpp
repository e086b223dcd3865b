/*
 * Handles tables stored as two levels of trees: an outer tree whose leaf values either hold inline
 * data or embed the root record of a sub-tree. Everything that has to reach the sub-trees decodes
 * those records through `subtree_roots_of_leaf`. Verification goes from the outer tree down, so
 * records are followed only after the outer checksums have matched. Recomputation goes the other
 * way, because a sub-tree's checksum is part of the bytes that the outer leaf's checksum covers.
 */
#include "vora/multimap_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/panic.hpp"

namespace vora {

using namespace tree_store;

namespace {

std::expected<Checksum128, StorageError> recompute_subtree(PageNumber page, const TreeDescriptor& d,
                                                           TransactionalMemory& mem) {
  // The handle needs no root of its own: it only supplies the widths and the page memory, and the
  // page to start from is passed in.
  RawTreeMut tree{std::nullopt, d, mem};
  return tree.recompute_page_checksum(page);
}

// A replacement waiting to be written once the leaf is no longer being read. The key is copied
// because the accessor's bytes belong to a page that is released before the write.
struct Rewrite {
  std::size_t index;
  std::vector<std::uint8_t> key;
  TreeRoot root;
};

// Recomputes the dirty sub-trees named by one dirty outer leaf, then rewrites their values.
std::expected<void, StorageError> process_outer_leaf(PageRef page, const TreeDescriptor& outer,
                                                     const TreeDescriptor& sub,
                                                     TransactionalMemory& mem) {
  // Taken first, because the page is moved away before it is fetched again for writing.
  const PageNumber number = page.get_page_number();
  std::vector<Rewrite> rewrites;
  {
    const auto leaf = LeafAccessor::open(page.memory(), outer, number);
    if (!leaf) return std::unexpected(leaf.error());
    if (auto all = leaf->check_all(); !all) return all;
    // This also rejects empty values and unknown kinds, so reading `value[0]` below stays in
    // range. Roots come in entry order without the inline values: for kinds 1, 3, 1, 3 the entries
    // 1 and 3 take roots 0 and 1.
    const auto roots = subtree_roots_of_leaf(page, outer);
    if (!roots) return std::unexpected(roots.error());
    std::size_t next_root = 0;
    for (std::size_t i = 0; i < leaf->num_pairs() && next_root < roots->size(); ++i) {
      const auto e = leaf->checked_entry(i);
      if (!e) return std::unexpected(e.error());
      if (e->value[0] != kSubtreeValueKind) continue;
      const TreeRoot root = (*roots)[next_root++];
      // The root index has already advanced, so skipping a committed sub-tree keeps entries and
      // roots in step. Its stored checksum stays as it is.
      if (!mem.uncommitted(root.root_page)) continue;
      const auto sum = recompute_subtree(root.root_page, sub, mem);
      if (!sum) return std::unexpected(sum.error());
      rewrites.push_back({i, {e->key.begin(), e->key.end()}, {root.root_page, *sum, root.length}});
    }
  }
  if (rewrites.empty()) return {};
  { const auto dropped = std::move(page); }
  // The read reference was given up just above by moving it into a local that dies at once, so the
  // page is not still held for reading when it is taken for writing.
  auto mut = take_for_checksums(mem, number, "sub-tree checksums");
  if (!mut) return std::unexpected(mut.error());
  LeafMutator writer(*mut, outer);
  for (const auto& r : rewrites) {
    const auto value = subtree_value_bytes(r.root);
    // Replacing an existing entry adds and removes none, so the indexes gathered earlier still
    // hold for the later rewrites.
    writer.insert(r.index, PairSlot::Existing, r.key, value);
  }
  return {};
}

// Descends through uncommitted pages only. Dirty children are gathered first and visited after the
// branch page has gone out of scope, so no chain of parent pages is held during the recursion. The
// depth limit ends the descent with an error if the links run too deep.
std::expected<void, StorageError> process_outer_page(PageNumber number, const TreeDescriptor& outer,
                                                     const TreeDescriptor& sub,
                                                     TransactionalMemory& mem, std::size_t depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep(number));
  std::vector<PageNumber> dirty;
  {
    auto page = mem.get_page(number);
    if (!page) return std::unexpected(page.error());
    const auto bytes = page->memory();
    const std::uint8_t type = bytes.empty() ? 0 : bytes[0];
    // The page was written by the running transaction, so a wrong type is treated as a broken
    // invariant of the engine and not as a damaged file.
    KESTRUM_INVARIANT(type == kLeafType || type == kBranchType,
                      "checksum recomputation met a written page of unknown type");
    if (type == kLeafType) return process_outer_leaf(std::move(*page), outer, sub, mem);
    const auto branch = BranchAccessor::open(bytes, outer, number);
    if (!branch) return std::unexpected(branch.error());
    for (std::size_t i = 0; i < branch->count_children(); ++i) {
      const auto child = branch->child(i);
      if (!child) return std::unexpected(child.error());
      if (mem.uncommitted(child->page)) dirty.push_back(child->page);
    }
  }
  for (const auto child : dirty)
    if (auto r = process_outer_page(child, outer, sub, mem, depth + 1); !r) return r;
  return {};
}

} // namespace

std::array<std::uint8_t, kSubtreeValueSize> subtree_value_bytes(const TreeRoot& root) {
  std::array<std::uint8_t, kSubtreeValueSize> out{};
  out[0] = kSubtreeValueKind;
  // The 32-byte record fills bytes 1 to 32 behind the kind byte, 33 in all.
  const auto record = root.to_bytes();
  std::copy(record.begin(), record.end(), out.begin() + 1);
  return out;
}

TreeDescriptor multimap_outer_widths(std::optional<std::size_t> key_width) {
  // Values have no fixed width because inline values and sub-tree records share the same leaves.
  // No key comparison is supplied; entries are addressed here by index.
  return {key_width, std::nullopt, nullptr};
}

TreeDescriptor multimap_subtree_widths(std::optional<std::size_t> value_width) {
  // For a table with 16-byte values this gives 16-byte keys and zero-byte values: the multimap's
  // values are the sub-tree's keys.
  return {value_width, 0, nullptr};
}

std::expected<std::vector<TreeRoot>, StorageError>
subtree_roots_of_leaf(const PageRef& page, const TreeDescriptor& outer) {
  const PageNumber number = page.get_page_number();
  const auto bytes = page.memory();
  const std::uint8_t type = bytes.empty() ? 0 : bytes[0];
  // Page walks call this for branches too, so a branch yields an empty list and not an error.
  if (type == kBranchType) return std::vector<TreeRoot>{};
  if (type != kLeafType)
    return std::unexpected(corrupted_page(number, fmt::format("unknown page type {}", type)));
  const auto leaf = LeafAccessor::open(bytes, outer, number);
  if (!leaf) return std::unexpected(leaf.error());
  std::vector<TreeRoot> roots;
  for (std::size_t i = 0; i < leaf->num_pairs(); ++i) {
    const auto e = leaf->checked_entry(i);
    if (!e) return std::unexpected(e.error());
    const auto value = e->value;
    if (value.empty())
      return std::unexpected(corrupted_page(number, fmt::format("empty multimap value {}", i)));
    if (value[0] == kInlineValueKind) continue;
    if (value[0] != kSubtreeValueKind)
      return std::unexpected(
          corrupted_page(number, fmt::format("multimap value {} of unknown kind {}", i, value[0])));
    // Must come before the fixed-size `subspan`, which reads up to index 32: a 32-byte value would
    // end one byte short. Longer values pass, and the bytes after the record are ignored.
    if (value.size() < kSubtreeValueSize)
      return std::unexpected(
          corrupted_page(number, fmt::format("sub-tree value {} of {} bytes, under {}", i,
                                             value.size(), kSubtreeValueSize)));
    roots.push_back(TreeRoot::from_bytes(value.subspan<1, TreeRoot::kSize>()));
  }
  return roots;
}

std::expected<bool, StorageError> verify_multimap_checksums(const std::optional<TreeRoot>& root,
                                                            std::optional<std::size_t> key_width,
                                                            std::optional<std::size_t> value_width,
                                                            TransactionalMemory& mem) {
  // A table without a root is empty and verifies.
  if (!root) return true;
  const auto outer = multimap_outer_widths(key_width);
  const auto sub = multimap_subtree_widths(value_width);
  const RawTree tree{root, outer, mem};
  const auto outer_ok = tree.verify_checksum();
  // Passes on an error or a false result unchanged, without looking at any sub-tree.
  if (!outer_ok || !*outer_ok) return outer_ok;
  const auto walked = for_each_page(
      mem, outer, {root->root_page},
      [&](std::span<const PageNumber> path) -> std::expected<void, StorageError> {
        const auto page = mem.get_page(path.back());
        if (!page) return std::unexpected(page.error());
        const auto roots = subtree_roots_of_leaf(*page, outer);
        if (!roots) return std::unexpected(roots.error());
        const RawTree subtree{std::nullopt, sub, mem};
        for (const auto& r : *roots) {
          const auto ok = subtree.check_page_checksum(r.root_page, r.checksum);
          if (!ok) return std::unexpected(ok.error());
          // The first mismatch ends the walk; it reads as damaged content.
          if (!*ok) return std::unexpected(StorageError::corrupted("sub-tree checksum mismatch"));
        }
        return {};
      });
  // The callback can stop the walk only by returning an error, so a checksum mismatch arrives here
  // as `Corrupted`, as does a malformed value, and is turned into a false result.
  if (!walked) return mismatch_unless_io(walked.error());
  return true;
}

std::expected<std::optional<TreeRoot>, StorageError>
recompute_multimap_checksums(const std::optional<TreeRoot>& root,
                             std::optional<std::size_t> key_width,
                             std::optional<std::size_t> value_width, TransactionalMemory& mem) {
  const auto outer = multimap_outer_widths(key_width);
  const auto sub = multimap_subtree_widths(value_width);
  // With a committed root page there is nothing to rewrite in the outer leaves, and the descent is
  // skipped.
  if (root && mem.uncommitted(root->root_page))
    if (auto r = process_outer_page(root->root_page, outer, sub, mem, 0); !r)
      return std::unexpected(r.error());
  // Has to come last: rewriting a record changes bytes of an outer leaf, so outer checksums
  // computed earlier would no longer match.
  return recompute_tree_checksums(root, outer, mem);
}

std::expected<void, StorageError>
for_each_multimap_page(const TableParts& table, TransactionalMemory& mem,
                       const std::function<std::expected<void, StorageError>(PageNumber)>& action) {
  if (!table.root) return {};
  const auto outer = multimap_outer_widths(table.key_width);
  const auto sub = multimap_subtree_widths(table.value_width);
  const auto on_sub_page = [&](std::span<const PageNumber> path) { return action(path.back()); };
  return for_each_page(mem, outer, {table.root->root_page},
                       [&](std::span<const PageNumber> path) -> std::expected<void, StorageError> {
                         if (auto a = action(path.back()); !a) return a;
                         // The roots are copied out so that the outer page is released before the
                         // sub-trees are walked and `action` is called on their pages.
                         std::vector<TreeRoot> roots;
                         {
                           const auto page = mem.get_page(path.back());
                           if (!page) return std::unexpected(page.error());
                           auto found = subtree_roots_of_leaf(*page, outer);
                           if (!found) return std::unexpected(found.error());
                           roots = std::move(*found);
                         }
                         for (const auto& r : roots)
                           if (auto w = for_each_page(mem, sub, {r.root_page}, on_sub_page); !w)
                             return w;
                         return {};
                       });
}

} // namespace vora
