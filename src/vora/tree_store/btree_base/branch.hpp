// Branch pages: n keys routing to n + 1 children, each child stored with its page number and
// the 128-bit checksum of its page. Layout (little-endian): type 2, a reserved byte, the 16-bit
// key count, 4 reserved bytes, the child checksums, the child page numbers, the key end offsets
// (variable keys only), then the keys. Also the view, the builders and the branch checksum.
// Page bytes are untrusted: every count, offset and record is checked before use, and a
// violation is `Corrupted` naming the page. Views and builders belong to one thread.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "vora/tree_store/btree_base/leaf.hpp"

namespace vora::tree_store {

struct ChildRef {
  PageNumber page;
  Checksum128 checksum;
};

// Bytes a branch of n keys with these key bytes uses.
std::size_t branch_required_bytes(const TreeDescriptor& d, std::size_t n, std::size_t key_bytes);

class BranchAccessor {
public:
  // Checks the type byte, a key count of at least 1 and that the child records and the key
  // offsets lie in the page.
  static std::expected<BranchAccessor, StorageError> open(ByteSpan page, const TreeDescriptor& d,
                                                          PageNumber number);

  std::size_t num_keys() const { return n_; }
  std::size_t count_children() const { return n_ + 1; }
  PageNumber page_number() const { return number_; }

  std::optional<ByteSpan> key(std::size_t i) const;
  std::optional<PageNumber> child_page(std::size_t i) const;
  std::optional<Checksum128> child_checksum(std::size_t i) const;
  std::expected<ChildRef, StorageError> child(std::size_t i) const;
  std::expected<ByteSpan, StorageError> checked_key(std::size_t i) const;
  // The child for a query: index of the first key not less than it (an equal key routes left),
  // the last child when every key is less.
  std::expected<std::pair<std::size_t, ChildRef>, StorageError> child_for_key(ByteSpan query) const;
  std::expected<std::size_t, StorageError> total_length() const;

private:
  BranchAccessor(ByteSpan page, const TreeDescriptor& d, PageNumber number, std::size_t n)
      : page_(page), desc_(d), number_(number), n_(n) {}
  std::optional<std::size_t> key_end(std::size_t i) const;

  ByteSpan page_;
  TreeDescriptor desc_;
  PageNumber number_;
  std::size_t n_;
};

class RawBranchBuilder {
public:
  RawBranchBuilder(std::span<std::uint8_t> page, std::size_t num_keys, const TreeDescriptor& d);
  void write_first_page(PageNumber page, Checksum128 checksum);
  void write_nth_key(ByteSpan key, PageNumber page, Checksum128 checksum, std::size_t k);
  void finish() const;

private:
  std::span<std::uint8_t> page_;
  const TreeDescriptor* desc_;
  std::size_t n_;
  std::size_t written_ = 0;
  std::size_t key_pos_;
};

struct BranchSplit {
  PageMut left;
  ByteSpan separator;
  PageMut right;
};

// Collects children and keys (child, key, child, ..., key, child) and writes new pages.
class BranchBuilder {
public:
  BranchBuilder(TransactionalMemory& mem, AllocatedPages& allocated, std::size_t child_capacity,
                const TreeDescriptor& d);
  void push_child(PageNumber page, Checksum128 checksum);
  void push_key(ByteSpan key);
  // Every child record and key of the branch; one the view cannot read is `Corrupted`.
  std::expected<void, StorageError> push_all(const BranchAccessor& branch);
  void replace_child(std::size_t i, PageNumber page, Checksum128 checksum);
  std::size_t num_children() const { return children_.size(); }
  const ChildRef& child(std::size_t i) const { return children_[i]; }
  std::size_t required_bytes() const;
  bool should_split() const;
  std::expected<PageMut, StorageError> build();
  std::expected<BranchSplit, StorageError> build_split();

private:
  std::expected<PageMut, StorageError> write(std::size_t first_key, std::size_t end_key);

  TransactionalMemory& mem_;
  AllocatedPages& allocated_;
  const TreeDescriptor* desc_;
  std::vector<ChildRef> children_;
  std::vector<ByteSpan> keys_;
  std::size_t key_bytes_ = 0;
};

std::expected<Checksum128, StorageError> branch_checksum_of(ByteSpan page, PageNumber number,
                                                            const TreeDescriptor& d);
template <class Page>
std::expected<Checksum128, StorageError> branch_checksum(const Page& page,
                                                         const TreeDescriptor& d) {
  return branch_checksum_of(page.memory(), page.get_page_number(), d);
}

} // namespace vora::tree_store
