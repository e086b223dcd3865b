/*
 * Verifies, recomputes and walks trees in which every branch stores the checksums of its children.
 * Verification goes from the root down and compares each page with what its parent recorded.
 * Recomputation goes the other way: children written by the transaction are summed first, their
 * sums are stored in the branch, and only then is the branch summed. The page walk at the end
 * needs no checksums; it passes each page's path to a visitor, and the table functions build on it
 * to collect or mark pages.
 */
#include "vora/tree_store/btree_checksums.hpp"

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "vora/multimap_table.hpp"

namespace vora::tree_store {

namespace {

using page_store::ReadHint;

// An empty page reads as type 0, so callers need no size check before the first byte.
std::uint8_t type_of(ByteSpan page) {
  return page.empty() ? 0 : page[0];
}

StorageError unknown_type(PageNumber page, std::uint8_t type) {
  return corrupted_page(page, fmt::format("unknown page type {}", type));
}

std::expected<Checksum128, StorageError> checksum_of(ByteSpan bytes, PageNumber page,
                                                     const TreeDescriptor& d) {
  switch (type_of(bytes)) {
  case kLeafType:
    return leaf_checksum_of(bytes, page, d);
  case kBranchType:
    return branch_checksum_of(bytes, page, d);
  default:
    return std::unexpected(unknown_type(page, type_of(bytes)));
  }
}

} // namespace

// Splits failures for verification: corruption is an answer, "does not match", while other errors
// mean that no answer could be found and go to the caller.
std::expected<bool, StorageError> mismatch_unless_io(const StorageError& e) {
  if (e.is<Corrupted>()) return false;
  return std::unexpected(e);
}

std::expected<bool, StorageError> RawTree::verify_checksum() const {
  if (!root) return true;
  return check_page_checksum(root->root_page, root->checksum);
}

std::expected<bool, StorageError>
RawTree::check_page_checksum(PageNumber page, Checksum128 expected, std::size_t depth) const {
  // Bounds the recursion when damaged child links lead too deep, and counts as a mismatch, not as
  // an error.
  if (depth > kMaxTreeDepth) return false;
  const auto ref = mem.get_page_extended(page, ReadHint::Normal);
  if (!ref) return mismatch_unless_io(ref.error());
  const auto bytes = ref->memory();
  const auto actual = checksum_of(bytes, page, desc);
  if (!actual) return mismatch_unless_io(actual.error());
  // Compared before the page is opened as a branch, so child links are followed only from bytes
  // that match the parent's record.
  if (*actual != expected) return false;
  if (type_of(bytes) == kLeafType) return true;
  const auto branch = BranchAccessor::open(bytes, desc, page);
  if (!branch) return mismatch_unless_io(branch.error());
  for (std::size_t i = 0; i < branch->count_children(); ++i) {
    const auto child = branch->child(i);
    if (!child) return mismatch_unless_io(child.error());
    const auto ok = check_page_checksum(child->page, child->checksum, depth + 1);
    // The first mismatch or error ends the check; later siblings are not read.
    if (!ok || !*ok) return ok;
  }
  return true;
}

std::expected<PageMut, StorageError> take_for_checksums(TransactionalMemory& mem, PageNumber page,
                                                        std::string_view what) {
  auto mut = mem.get_page_mut(page);
  if (!mut) return mut;
  // Writing here would change bytes under another holder. The caller's own read handle counts as
  // well, so it has to be dropped before the call.
  KESTRUM_INVARIANT(!mut->shared(),
                    fmt::format("page {} must get its {} before the commit, but a value guard, "
                                "range iterator or snapshot still holds it: release them before "
                                "recomputing the checksums",
                                page.text(), what));
  return mut;
}

// Returns the page's sum but does not store it; that is left to the caller, which is the parent
// branch or `recompute_tree_checksums`. Take a written root with a written leaf A and a clean leaf
// B: A is summed, B is skipped, A's record in the root is rewritten, and then the root is summed.
std::expected<Checksum128, StorageError> RawTreeMut::recompute_page_checksum(PageNumber page,
                                                                             std::size_t depth) {
  KESTRUM_INVARIANT(mem.uncommitted(page),
                    "checksum recomputation reached a page the transaction did not write");
  if (depth > kMaxTreeDepth) return std::unexpected(too_deep(page));
  auto ref = mem.get_page(page);
  if (!ref) return std::unexpected(ref.error());
  const auto type = type_of(ref->memory());
  KESTRUM_INVARIANT(type == kLeafType || type == kBranchType,
                    "checksum recomputation met a written page of unknown type");
  if (type == kLeafType) return leaf_checksum(*ref, desc);

  struct Rewrite {
    std::size_t index;
    ChildRef child;
  };
  // Sums are gathered first and written later, because the branch is open for reading during the
  // loop and must not be held by a reader when it is taken writable.
  std::vector<Rewrite> rewrites;
  {
    const auto branch = BranchAccessor::open(ref->memory(), desc, page);
    if (!branch) return std::unexpected(branch.error());
    for (std::size_t i = 0; i < branch->count_children(); ++i) {
      const auto child = branch->child(i);
      if (!child) return std::unexpected(child.error());
      // A clean child's stored checksum is already right; it is not read.
      if (!mem.uncommitted(child->page)) continue;
      const auto sum = recompute_page_checksum(child->page, depth + 1);
      if (!sum) return std::unexpected(sum.error());
      rewrites.push_back({i, {child->page, *sum}});
    }
  }
  // No child was written, so the stored records stand and the page can be summed without write
  // access.
  if (rewrites.empty()) return branch_checksum(*ref, desc);
  { const auto dropped = std::move(*ref); }
  // The read handle was moved into a temporary and destroyed just before; still held, it would
  // trip the `shared` check.
  auto mut = take_for_checksums(mem, page, "child checksums");
  if (!mut) return std::unexpected(mut.error());
  BranchMutator writer(*mut);
  for (const auto& r : rewrites) writer.write_child_page(r.index, r.child.page, r.child.checksum);
  // Summed after the writes, from the page as it now stands.
  return branch_checksum(*mut, desc);
}

std::expected<std::optional<TreeRoot>, StorageError>
recompute_tree_checksums(const std::optional<TreeRoot>& root, const TreeDescriptor& d,
                         TransactionalMemory& mem) {
  // A clean root ends the work at once. Here and in the recursion clean pages are not entered, so
  // a written page is reached only if all its ancestors were written too.
  if (!root || !mem.uncommitted(root->root_page)) return root;
  RawTreeMut tree{root, d, mem};
  const auto sum = tree.recompute_page_checksum(root->root_page);
  if (!sum) return std::unexpected(sum.error());
  auto next = *root;
  next.checksum = *sum;
  return next;
}

// Visits parents before children, left to right: a root R with leaves A and B gives the paths R, R
// A and R B. The visitor runs before the page is read, so it may be given a page that then fails
// to open. An error from the visitor stops the walk.
std::expected<void, StorageError> for_each_page(TransactionalMemory& mem, const TreeDescriptor& d,
                                                std::vector<PageNumber> path,
                                                const PathVisitor& visit) {
  KESTRUM_INVARIANT(!path.empty(), "a page walk needs a path");
  if (auto v = visit(path); !v) return v;
  const PageNumber page = path.back();
  // The path includes the root, so a page at depth `n` has a path of `n + 1` entries.
  if (path.size() > kMaxTreeDepth + 1) return std::unexpected(too_deep(page));
  // Child numbers are copied out so that the page handle is gone before the recursion; the walk
  // holds no page while the visitor runs.
  std::vector<PageNumber> children;
  {
    const auto ref = mem.get_page_extended(page, ReadHint::Normal);
    if (!ref) return std::unexpected(ref.error());
    const auto type = type_of(ref->memory());
    if (type == kLeafType) return {};
    if (type != kBranchType) return std::unexpected(unknown_type(page, type));
    const auto branch = BranchAccessor::open(ref->memory(), d, page);
    if (!branch) return std::unexpected(branch.error());
    for (std::size_t i = 0; i < branch->count_children(); ++i) {
      const auto child = branch->child(i);
      if (!child) return std::unexpected(child.error());
      children.push_back(child->page);
    }
  }
  for (const auto child : children) {
    auto next = path;
    next.push_back(child);
    if (auto w = for_each_page(mem, d, std::move(next), visit); !w) return w;
  }
  return {};
}

std::expected<void, StorageError>
for_each_table_page(const TableParts& table, TransactionalMemory& mem,
                    const std::function<std::expected<void, StorageError>(PageNumber)>& action) {
  if (!table.root) return {};
  if (table.kind == TableKind::Multimap) return for_each_multimap_page(table, mem, action);
  // No comparison function is needed, since the walk follows child numbers and does not search by
  // key.
  const TreeDescriptor d{table.key_width, table.value_width, nullptr};
  return for_each_page(mem, d, {table.root->root_page},
                       [&](std::span<const PageNumber> path) { return action(path.back()); });
}

// Appends to `freed`. After an error it still contains the pages visited up to then, so the list
// is complete only on success.
std::expected<void, StorageError> collect_table_pages(const TableParts& table,
                                                      TransactionalMemory& mem,
                                                      std::vector<PageNumber>& freed) {
  return for_each_table_page(table, mem, [&](PageNumber page) -> std::expected<void, StorageError> {
    freed.push_back(page);
    return {};
  });
}

// Stops at the first page that cannot be marked or read; pages marked before it stay marked.
std::expected<void, StorageError> mark_table_pages_allocated(const TableParts& table,
                                                             TransactionalMemory& mem) {
  return for_each_table_page(table, mem,
                             [&](PageNumber page) { return mem.mark_page_allocated(page); });
}

} // namespace vora::tree_store
