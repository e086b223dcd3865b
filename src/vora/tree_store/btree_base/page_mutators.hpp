// In-place editors of pages the running write transaction allocated: `LeafMutator` inserts,
// overwrites and removes pairs keeping the page byte for byte as a fresh build of its pairs
// would be, and `BranchMutator` rewrites one child record. The callers decide whether a change
// may happen in place (the page is uncommitted, the operation allows it, the space rule holds,
// and no other holder shares the page's buffer). One thread; the page is held exclusively.
#pragma once

#include "vora/tree_store/btree_base/branch.hpp"

namespace vora::tree_store {

// Whether an insert at a position adds a pair or replaces the pair whose key is equal.
enum class PairSlot { New, Existing };

// Whether `LeafMutator::insert` with the same arguments fits the page. A page of order above 0
// takes new pairs only at its end; no leaf takes a 65,536th pair.
std::expected<bool, StorageError> sufficient_insert_inplace_space(const LeafAccessor& leaf,
                                                                  std::size_t position,
                                                                  PairSlot slot, ByteSpan key,
                                                                  ByteSpan value);

class LeafMutator {
public:
  // The page must be a well-formed leaf held by nobody else.
  LeafMutator(PageMut& page, const TreeDescriptor& d);
  void insert(std::size_t i, PairSlot slot, ByteSpan key, ByteSpan value);
  void remove(std::size_t i);

private:
  struct Ends {
    std::vector<std::size_t> key, value;
  };
  Ends read_ends() const;
  void write_ends(const Ends& ends);
  void move(std::size_t from, std::size_t to, std::size_t length);

  PageMut& page_;
  TreeDescriptor desc_;
  std::span<std::uint8_t> bytes_;
  std::size_t n_;
};

class BranchMutator {
public:
  explicit BranchMutator(PageMut& page);
  // Overwrites exactly the 16 checksum bytes and the 8 page-number bytes of child i.
  void write_child_page(std::size_t i, PageNumber page, Checksum128 checksum);

private:
  std::span<std::uint8_t> bytes_;
  std::size_t n_;
};

} // namespace vora::tree_store
