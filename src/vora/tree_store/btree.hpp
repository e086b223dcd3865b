// The tree handles through which every table is used: `Btree`, the read-only handle over one
// committed (or snapshot) root with point lookup, last entry, length and ranges; and `BtreeMut`,
// a write transaction's handle whose mutations run the copy-on-write tree mutator, with retain,
// the draining iterator, checksum recomputation and verification.
// Rules (enforced, internal failures otherwise): a key handed in must decode as the tree's key
// type (a text key is UTF-8); no writable guard of the tree (a removal guard, the guard of
// `insert_zero_filled`) may be alive when the next operation on the tree starts.
// Threads: a `Btree` is read-only and may be used from any thread; a `BtreeMut` and its draining
// iterator belong to the write transaction's thread. Lock order: `freed_pages` before
// `allocated_pages`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "vora/transaction_tracker.hpp"
#include "vora/tree_store/btree_checksums.hpp"
#include "vora/tree_store/btree_iters.hpp"
#include "vora/tree_store/btree_mutator.hpp"

namespace vora::tree_store {

using page_store::ReadHint;

// A write transaction's list of pages it no longer uses but an earlier commit still reaches;
// shared by all its trees and consumed by the commit.
struct FreedPages {
  std::mutex lock;
  std::vector<PageNumber> pages;
};

// What a handle knows of its key and value types at run time.
struct TreeType {
  TreeDescriptor desc;
  // Whether bytes are a valid stored key (text keys: UTF-8).
  bool (*key_valid)(ByteSpan) = nullptr;

  template <Key K, Value V> static TreeType of() {
    return {TreeDescriptor::of<K, V>(), [](ByteSpan bytes) {
              if constexpr (requires { K::from_bytes(bytes).has_value(); })
                return K::from_bytes(bytes).has_value();
              else
                return true;
            }};
  }
};

// The size limits of a user table's insert: key or value over 3 GiB, or both over 3.75 GiB,
// are `ValueTooLarge` with the offending length. The tree handles check no sizes.
inline constexpr std::uint64_t MAX_KEY_OR_VALUE_LENGTH = 0xC0000000;
inline constexpr std::uint64_t MAX_PAIR_LENGTH = 0xF0000000;
std::expected<void, StorageError> check_table_insert_sizes(std::uint64_t key_length,
                                                           std::uint64_t value_length);

using EntryPredicate = std::function<bool(ByteSpan key, ByteSpan value)>;
using SharedLease = std::shared_ptr<TransactionLease>;

class Btree {
public:
  // Reads the root page (with `hint`) once; nothing is read for an empty tree.
  static std::expected<Btree, StorageError> open(std::optional<TreeRoot> root, ReadHint hint,
                                                 SharedLease lease,
                                                 std::shared_ptr<TransactionalMemory> mem,
                                                 const TreeType& type);

  std::expected<std::optional<ValueGuard>, StorageError> get(ByteSpan key) const;
  std::expected<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> last() const;
  std::uint64_t len() const { return root_ ? root_->length : 0; }
  std::expected<BtreeRangeIter, StorageError> range(const KeyRange& range) const;
  std::expected<bool, StorageError> verify_checksum() const;
  const std::optional<TreeRoot>& root() const { return root_; }

private:
  Btree(std::optional<TreeRoot> root, std::optional<PageRef> root_page, SharedLease lease,
        std::shared_ptr<TransactionalMemory> mem, ReadHint hint, const TreeType& type)
      : root_(root), root_page_(std::move(root_page)), mem_(std::move(mem)),
        lease_(std::move(lease)), hint_(hint), type_(type) {}
  std::expected<PageRef, StorageError> descend(const PageRef& page, ByteSpan key,
                                               std::size_t depth) const;

  std::optional<TreeRoot> root_;
  std::optional<PageRef> root_page_;
  std::shared_ptr<TransactionalMemory> mem_;
  SharedLease lease_;
  ReadHint hint_;
  TreeType type_;
};

class BtreeDrain;

class BtreeMut {
public:
  // Reads nothing.
  BtreeMut(std::optional<TreeRoot> root, SharedLease lease,
           std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<FreedPages> freed_pages,
           std::shared_ptr<AllocatedPages> allocated_pages, const TreeType& type);
  BtreeMut(const BtreeMut&) = delete;
  BtreeMut& operator=(const BtreeMut&) = delete;

  // The current root; every successful mutation replaces it.
  const std::optional<TreeRoot>& root() const { return root_; }
  const TreeType& type() const { return type_; }

  std::expected<Btree, StorageError> snapshot() const;
  std::expected<std::optional<ValueGuard>, StorageError> get(ByteSpan key) const;
  std::expected<std::optional<std::pair<ValueGuard, ValueGuard>>, StorageError> last() const;
  std::uint64_t len() const { return root_ ? root_->length : 0; }
  std::expected<BtreeRangeIter, StorageError> range(const KeyRange& range) const;

  // The previous value, absent for a new key.
  std::expected<std::optional<ValueGuard>, StorageError> insert(ByteSpan key, ByteSpan value);
  // The removed value, absent when the key was not present.
  std::expected<std::optional<ValueGuard>, StorageError> remove(ByteSpan key);
  // A new value of `length` zero bytes (at least 8) for the caller to fill through the guard,
  // which must be released before the next operation on the tree.
  std::expected<ValueGuardMut, StorageError> insert_zero_filled(ByteSpan key, std::uint32_t length);
  // Overwrites a present key's value with one no longer, on pages this transaction wrote,
  // allocating and freeing nothing.
  std::expected<void, StorageError> replace_in_place(ByteSpan key, ByteSpan value);
  // Removes every entry the predicate rejects. Replaced pages go to `freed_pages` (or are freed
  // when this transaction allocated them) at the end; after an error nothing is moved.
  std::expected<void, StorageError> retain(const EntryPredicate& keep);
  // Removes and yields every entry of the range the predicate accepts. The iterator must not
  // outlive the handle.
  std::expected<BtreeDrain, StorageError> drain_where(const KeyRange& range,
                                                      EntryPredicate predicate);

  // Writes the real checksums of every page this transaction wrote and returns the new root.
  std::expected<std::optional<TreeRoot>, StorageError> recompute_dirty_checksums();
  std::expected<bool, StorageError> verify_checksum() const;

private:
  friend class BtreeDrain;
  void check_key(ByteSpan key) const;
  void check_no_writable_guard() const;
  TreeMutator mutator(std::vector<PageNumber>& freed, AllocatedPages& allocated,
                      ModifyUncommitted modify);
  // Frees the pages of a local list that this transaction allocated and lists the others in
  // `freed_pages`.
  std::expected<void, StorageError> release_local_list(std::vector<PageNumber>& local);

  std::optional<TreeRoot> root_;
  std::shared_ptr<TransactionalMemory> mem_;
  SharedLease lease_;
  std::shared_ptr<FreedPages> freed_;
  std::shared_ptr<AllocatedPages> allocated_;
  TreeType type_;
  std::shared_ptr<WritableGuards> guards_ = std::make_shared<WritableGuards>();
};

// Removes the entries of a range one step at a time. Releasing it (or destroying it) moves the
// pages its deletions replaced as `retain` does, also after a failed step; a transaction whose
// step failed may then only be aborted. A failure found while releasing goes to the crash hook.
class BtreeDrain {
public:
  BtreeDrain(BtreeDrain&& other) noexcept;
  BtreeDrain& operator=(BtreeDrain&&) = delete;
  ~BtreeDrain() { release(); }

  // The next removed entry, read from the tree as it was when the iterator was made.
  std::expected<std::optional<RangeEntry>, StorageError> next();
  void release() noexcept;

private:
  friend class BtreeMut;
  BtreeDrain(BtreeMut& tree, BtreeRangeIter iter, EntryPredicate predicate)
      : tree_(&tree), iter_(std::move(iter)), predicate_(std::move(predicate)) {}

  BtreeMut* tree_;
  std::optional<BtreeRangeIter> iter_;
  EntryPredicate predicate_;
  std::vector<PageNumber> local_;
};

} // namespace vora::tree_store
