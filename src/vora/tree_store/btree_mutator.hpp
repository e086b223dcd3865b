// Copy-on-write changes of one tree: insert with splits and root growth, delete with merges and
// root shrink, and the in-place replacement of a value. A `TreeMutator` lives for one operation
// of the single write transaction; a page the last commit can reach is never written. Pages the
// running transaction allocated are changed in place when `ModifyUncommitted::Yes` allows it and
// no other holder shares the page's buffer; otherwise the path is rebuilt.
// Rules (enforced): no writable guard of the tree (`WritableGuards`) may be alive when an
// operation starts; the new-value location returned by `insert` and a removal guard returned by
// `remove` are such guards. While a range iterator of the tree is counted there, the operations
// act as with `ModifyUncommitted::No`, and an in-place replacement is an internal failure. Pages
// written here are referenced with PLACEHOLDER_CHECKSUM until the checksums are recomputed before
// the commit. Damaged pages are `Corrupted` naming the page.
#pragma once

#include <memory>
#include <vector>

#include "vora/tree_store/btree_base.hpp"
#include "vora/tree_store/tree_root.hpp"

namespace vora::tree_store {

enum class ModifyUncommitted { No, Yes };

struct InsertResult {
  std::optional<ValueGuard> old_value;
  ValueGuardMut new_value;
};

class TreeMutator {
public:
  TreeMutator(std::optional<TreeRoot>& root, TransactionalMemory& mem,
              std::vector<PageNumber>& freed_pages, AllocatedPages& allocated,
              ModifyUncommitted modify, const TreeDescriptor& d,
              std::shared_ptr<WritableGuards> guards);

  // Inserts or replaces; the root record changes only when the whole insert succeeded.
  std::expected<InsertResult, StorageError> insert(ByteSpan key, ByteSpan value);
  // Removes a key; absent when it was not there (then nothing is written).
  std::expected<std::optional<ValueGuard>, StorageError> remove(ByteSpan key);
  // Overwrites the value of a present key with one no longer, without copying any page: every
  // page on the path must be uncommitted and unshared (internal failures otherwise).
  std::expected<void, StorageError> replace_value_in_place(ByteSpan key, ByteSpan value);

  struct Split {
    std::vector<std::uint8_t> separator;
    ChildRef right;
  };
  struct ValueLocation {
    PageMut page;
    std::size_t offset;
  };
  struct InsertOutcome {
    ChildRef new_root;
    std::optional<Split> split;
    std::optional<ValueGuard> old_value;
    ValueLocation location;
  };
  struct RemovalOutcome {
    enum class Kind { Whole, EmptyLeaf, UnderfullLeaf, UnderfullBranch, SingleChild };
    Kind kind = Kind::Whole;
    ChildRef page;
    std::optional<PageRef> leaf; // UnderfullLeaf: the old leaf's buffer
    std::size_t removed = 0;
    std::optional<ValueGuard> old_value;
  };

private:
  // One level down from a branch: the child the key routes to, read.
  struct Descent {
    BranchAccessor branch;
    std::size_t index;
    ChildRef child;
    PageRef child_page;
    bool uncommitted; // the branch itself was allocated by the running transaction
  };
  std::expected<Descent, StorageError> descend(const PageRef& page, ByteSpan key,
                                               std::size_t depth);
  // No page is changed in place or freed at once while an iterator of the tree is counted.
  ModifyUncommitted modify() const {
    return guards_->iterators == 0 ? modify_ : ModifyUncommitted::No;
  }
  bool may_modify(PageNumber page) const { return may_modify(mem_.uncommitted(page)); }
  bool may_modify(bool uncommitted) const {
    return uncommitted && modify() == ModifyUncommitted::Yes;
  }
  void check_no_writable_guard() const;
  // Gives up `page` and takes it writable when nobody else holds its buffer; otherwise hands
  // back the read-only page for a copy.
  std::expected<std::variant<PageMut, PageRef>, StorageError> take_writable(PageRef page);
  // Reads a child named by a record of `parent`; `parent_uncommitted` says whether the running
  // transaction allocated the parent.
  std::expected<PageRef, StorageError> read_child(PageNumber parent, bool parent_uncommitted,
                                                  PageNumber child, std::size_t depth);
  // Notes a replaced page; the operation releases its pages, in the order noted, only once it
  // has succeeded, so a failed operation leaves the tree its root record names intact.
  void release_page(PageNumber page) { releases_.push_back(page); }
  // Frees each noted page at once when allowed, else queues it in the freed pages.
  void apply_releases();
  // Notes an old leaf whose value a guard still reads; the guard keeps the buffer either way.
  std::expected<ValueGuard, StorageError> release_with_guard(PageRef leaf, std::size_t index);
  ValueLocation locate(PageMut page, std::size_t index) const;

  std::expected<InsertOutcome, StorageError> insert_into_page(PageRef page, Checksum128 checksum,
                                                              ByteSpan key, ByteSpan value,
                                                              std::size_t depth);
  std::expected<InsertOutcome, StorageError> insert_into_leaf(PageRef page, Checksum128 checksum,
                                                              ByteSpan key, ByteSpan value);
  std::expected<InsertOutcome, StorageError> insert_into_branch(PageRef page, ByteSpan key,
                                                                ByteSpan value, std::size_t depth);

  std::expected<RemovalOutcome, StorageError> delete_from_page(PageRef page, Checksum128 checksum,
                                                               ByteSpan key, std::size_t depth);
  std::expected<RemovalOutcome, StorageError> delete_from_leaf(PageRef page, Checksum128 checksum,
                                                               ByteSpan key);
  std::expected<RemovalOutcome, StorageError> delete_from_branch(PageRef page, Checksum128 checksum,
                                                                 ByteSpan key, std::size_t depth);
  std::expected<RemovalOutcome, StorageError> finish_branch(BranchBuilder& builder);
  template <class Merge>
  std::expected<RemovalOutcome, StorageError>
  rebuild_around_merge(const BranchAccessor& branch, std::size_t child, std::size_t partner,
                       Merge& merged);

  std::expected<void, StorageError> replace_in_page(PageNumber page, ByteSpan key, ByteSpan value,
                                                    std::size_t depth);

  std::optional<TreeRoot>& root_;
  TransactionalMemory& mem_;
  std::vector<PageNumber>& freed_;
  AllocatedPages& allocated_;
  ModifyUncommitted modify_;
  TreeDescriptor desc_;
  std::shared_ptr<WritableGuards> guards_;
  std::vector<PageNumber> releases_;
};

} // namespace vora::tree_store
