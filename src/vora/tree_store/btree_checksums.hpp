// Whole-tree operations that need only a tree's root record and fixed widths: checksum
// verification, the bottom-up recomputation of the checksums of pages the running write
// transaction wrote, and depth-first walks over every page (to collect a deleted table's pages,
// or to mark every reachable page allocated during a repair).
// Verification treats damaged content as a mismatch (false) and returns only I/O errors; walks
// and the recomputation report damaged pages as `Corrupted` naming the page. None of these takes
// a lock of its own: verification and walks may run on any thread over committed trees, the
// recomputation runs on the write transaction's thread on pages only it can write.
#pragma once

#include <functional>
#include <vector>

#include "vora/tree_store/btree_base.hpp"
#include "vora/tree_store/tree_root.hpp"

namespace vora::tree_store {

// A tree known by its root and its widths; the key comparison is never used.
struct RawTree {
  std::optional<TreeRoot> root;
  TreeDescriptor desc;
  TransactionalMemory& mem;

  // True when every page's checksum equals what its parent (or the root record) stores.
  std::expected<bool, StorageError> verify_checksum() const;
  // The check of one page and, when it matches, of its children left to right.
  std::expected<bool, StorageError> check_page_checksum(PageNumber page, Checksum128 expected,
                                                        std::size_t depth = 0) const;
};

// The recomputation side. Every page it writes is dirty (allocated by the running transaction)
// and must be held by nobody else: a guard, range iterator or snapshot still holding one is an
// internal failure.
struct RawTreeMut {
  std::optional<TreeRoot> root;
  TreeDescriptor desc;
  TransactionalMemory& mem;

  // Recomputes the dirty pages below `page` (which must be dirty), writes their checksums into
  // the child records, and returns the page's own checksum.
  std::expected<Checksum128, StorageError> recompute_page_checksum(PageNumber page,
                                                                   std::size_t depth = 0);
};

// A dirty page taken writable to store the checksums named by `what` ("child checksums",
// "sub-tree checksums"); a holder other than the caller is an internal failure naming the rule.
std::expected<PageMut, StorageError> take_for_checksums(TransactionalMemory& mem, PageNumber page,
                                                        std::string_view what);

// The root with real checksums for every page the transaction wrote; an error leaves `root` as
// it was (child records already rewritten stay rewritten: they are correct).
std::expected<std::optional<TreeRoot>, StorageError>
recompute_tree_checksums(const std::optional<TreeRoot>& root, const TreeDescriptor& d,
                         TransactionalMemory& mem);

// A visitor gets the path from the root page down to the page being visited (the last one).
using PathVisitor = std::function<std::expected<void, StorageError>(std::span<const PageNumber>)>;

// Depth-first, pre-order, children left to right; a page is visited before it is read. An empty
// path is an internal failure.
std::expected<void, StorageError> for_each_page(TransactionalMemory& mem, const TreeDescriptor& d,
                                                std::vector<PageNumber> path,
                                                const PathVisitor& visit);

enum class TableKind { Normal, Multimap };

// The parts of a table definition these walks need.
struct TableParts {
  std::optional<TreeRoot> root;
  std::optional<std::size_t> key_width;
  std::optional<std::size_t> value_width;
  TableKind kind = TableKind::Normal;
};

// Appends every page of the table (sub-trees included) to `freed`, whose lock the caller holds.
std::expected<void, StorageError> collect_table_pages(const TableParts& table,
                                                      TransactionalMemory& mem,
                                                      std::vector<PageNumber>& freed);
// Marks every page of the table (sub-trees included) allocated; for the repair.
std::expected<void, StorageError> mark_table_pages_allocated(const TableParts& table,
                                                             TransactionalMemory& mem);
// The walk both of these run: `action` once per page of the table.
std::expected<void, StorageError>
for_each_table_page(const TableParts& table, TransactionalMemory& mem,
                    const std::function<std::expected<void, StorageError>(PageNumber)>& action);

// Damaged content reads as a failed check; I/O and lock errors pass through.
std::expected<bool, StorageError> mismatch_unless_io(const StorageError& e);

} // namespace vora::tree_store
