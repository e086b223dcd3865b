// Leaf pages: the read-only view over a leaf's bytes with its key search, the builders that
// write sorted pairs into one or two new pages, and the leaf checksum. Layout (little-endian):
// type 1, a reserved byte, the 16-bit pair count, the key end offsets (variable keys only), the
// value end offsets (variable values only), the keys back to back, then the values.
// Page bytes are untrusted: every count, offset and length is checked against the buffer before
// use, and a violation is `Corrupted` naming the page. Views and builders belong to one thread;
// views over read-only pages may be made by any number of readers at once.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "vora/tree_store/btree_base/descriptor.hpp"
#include "vora/tree_store/page_store/page_manager.hpp"

namespace vora::tree_store {

using page_store::Checksum128;
using page_store::TransactionalMemory;

struct EntryRanges {
  std::size_t key_start = 0, key_end = 0, value_start = 0, value_end = 0;
};
struct Entry {
  ByteSpan key;
  ByteSpan value;
};

// Bytes a leaf of n pairs with these key and value totals uses.
std::size_t leaf_required_bytes(const TreeDescriptor& d, std::size_t n, std::size_t key_bytes,
                                std::size_t value_bytes);

class LeafAccessor {
public:
  // Checks the type byte, a pair count of at least 1 and that the offset arrays lie in the page.
  static std::expected<LeafAccessor, StorageError> open(ByteSpan page, const TreeDescriptor& d,
                                                        PageNumber number);

  std::size_t num_pairs() const { return n_; }
  PageNumber page_number() const { return number_; }
  ByteSpan page() const { return page_; }
  const TreeDescriptor& descriptor() const { return desc_; }

  // Absent when i is out of range or the pair's bytes do not lie inside the page in order.
  std::optional<EntryRanges> entry_ranges(std::size_t i) const;
  std::optional<Entry> entry(std::size_t i) const;
  std::optional<std::pair<std::size_t, std::size_t>> value_range(std::size_t i) const;
  // Start of value i, or for i = pair count the end of the last value.
  std::optional<std::size_t> offset_of_value(std::size_t i) const;

  // The accessors the tree code relies on: a malformed pair is `Corrupted`.
  std::expected<Entry, StorageError> checked_entry(std::size_t i) const;
  std::expected<ByteSpan, StorageError> key(std::size_t i) const;
  std::expected<Entry, StorageError> last_entry() const { return checked_entry(n_ - 1); }
  std::expected<std::size_t, StorageError> offset_of_first_value() const;
  std::expected<std::size_t, StorageError> total_length() const;
  // Key and value bytes of pairs start .. end-1 (keys only for length_of_keys).
  std::expected<std::size_t, StorageError> length_of_keys(std::size_t start, std::size_t end) const;
  std::expected<std::size_t, StorageError> length_of_pairs(std::size_t start,
                                                           std::size_t end) const;
  // First index whose key is not less than the query, and whether it equals it.
  std::expected<Position, StorageError> position(ByteSpan query) const;
  // Every end offset ascends and lies in the page: the whole page can be copied or edited.
  std::expected<void, StorageError> check_all() const;
  // The key and value end offsets of every pair, or nothing when check_all would fail.
  bool collect_ends(std::vector<std::size_t>* key_ends, std::vector<std::size_t>* value_ends) const;

private:
  LeafAccessor(ByteSpan page, const TreeDescriptor& d, PageNumber number, std::size_t n);
  std::optional<std::size_t> key_end(std::size_t i) const;
  std::optional<std::size_t> key_start(std::size_t i) const;
  std::optional<std::size_t> values_start() const { return key_end(n_ - 1); }
  std::optional<std::size_t> value_end(std::size_t i) const;
  std::optional<std::size_t> value_start(std::size_t i) const;
  StorageError bad_pair(std::size_t i) const;

  ByteSpan page_;
  TreeDescriptor desc_;
  PageNumber number_;
  std::size_t n_;
  std::size_t header_; // H: where the keys begin
};

// Writes pairs into one page buffer. `finish` checks that the page was filled completely.
class RawLeafBuilder {
public:
  RawLeafBuilder(std::span<std::uint8_t> page, std::size_t num_pairs, const TreeDescriptor& d,
                 std::size_t provisioned_key_bytes);
  void append(ByteSpan key, ByteSpan value);
  void finish() const;

private:
  std::span<std::uint8_t> page_;
  TreeDescriptor desc_;
  std::size_t n_;
  std::size_t provisioned_;
  std::size_t header_;
  std::size_t written_ = 0;
  std::size_t key_pos_;
  std::size_t value_pos_;
};

struct LeafSplit {
  PageMut left;
  ByteSpan separator; // the left page's last key, borrowed from the pushed pairs
  PageMut right;
  std::size_t left_count = 0;
};

// Collects pairs (borrowed, in ascending key order) and writes them into new pages.
class LeafBuilder {
public:
  LeafBuilder(TransactionalMemory& mem, AllocatedPages& allocated, std::size_t capacity,
              const TreeDescriptor& d);
  void push(ByteSpan key, ByteSpan value);
  // Every pair of the leaf but `skip`; a pair the view cannot read is `Corrupted`.
  std::expected<void, StorageError> push_all_except(const LeafAccessor& leaf,
                                                    std::optional<std::size_t> skip);
  std::size_t len() const { return pairs_.size(); }
  std::size_t required_bytes() const;
  // More than one pair that does not fit a page, or more pairs than a page can count.
  bool should_split() const;
  std::expected<PageMut, StorageError> build();
  std::expected<LeafSplit, StorageError> build_split();

private:
  std::expected<PageMut, StorageError> write(std::size_t begin, std::size_t end,
                                             std::size_t key_bytes, std::size_t value_bytes);

  TransactionalMemory& mem_;
  AllocatedPages& allocated_;
  TreeDescriptor desc_;
  std::vector<Entry> pairs_;
  std::size_t key_bytes_ = 0;
  std::size_t value_bytes_ = 0;
};

std::expected<Checksum128, StorageError> leaf_checksum_of(ByteSpan page, PageNumber number,
                                                          const TreeDescriptor& d);
// The checksum a parent or a root record stores for this leaf.
template <class Page>
std::expected<Checksum128, StorageError> leaf_checksum(const Page& page, const TreeDescriptor& d) {
  return leaf_checksum_of(page.memory(), page.get_page_number(), d);
}

} // namespace vora::tree_store
