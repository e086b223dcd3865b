// The entries of the "allocator_state" system table in which file format 3 saves the region
// allocators at a durable commit, and the small table interface through which the page manager
// reads and writes them (the B-tree's table handle implements it). Plain values; a table belongs
// to the one write transaction or the opening thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vora/error.hpp"

namespace vora::tree_store::page_store {

// Fixed width 5: a tag byte, then a 32-bit payload (the region number for region entries).
struct AllocatorStateKey {
  enum class Tag : std::uint8_t { Region = 0, FreeIndex = 1, TransactionId = 2 };
  static constexpr std::size_t kSize = 5;

  Tag tag = Tag::Region;
  std::uint32_t region = 0;

  static AllocatorStateKey for_region(std::uint32_t r) { return {Tag::Region, r}; }
  static AllocatorStateKey free_index() { return {Tag::FreeIndex, 0}; }
  static AllocatorStateKey transaction_id() { return {Tag::TransactionId, 0}; }

  std::array<std::uint8_t, kSize> to_bytes() const;
  // A key of another length or with an unknown tag comes from a damaged page: `Corrupted`.
  static std::expected<AllocatorStateKey, StorageError> from_bytes(std::span<const std::uint8_t> b);
  // By tag, then region entries by region number; the payload of the other tags is not compared.
  friend std::strong_ordering operator<=>(const AllocatorStateKey& a, const AllocatorStateKey& b) {
    if (a.tag != b.tag) return a.tag <=> b.tag;
    return a.tag == Tag::Region ? a.region <=> b.region : std::strong_ordering::equal;
  }
  friend bool operator==(const AllocatorStateKey& a, const AllocatorStateKey& b) {
    return (a <=> b) == 0;
  }
};

class AllocatorStateTable {
public:
  virtual ~AllocatorStateTable() = default;
  // Inserts (or replaces) an entry; may allocate pages.
  virtual std::expected<void, StorageError> insert(AllocatorStateKey key,
                                                   std::span<const std::uint8_t> value) = 0;
  // Overwrites an existing entry's value of the same length without allocating.
  virtual std::expected<void, StorageError>
  replace_in_place(AllocatorStateKey key, std::span<const std::uint8_t> value) = 0;
  virtual std::expected<std::optional<std::vector<std::uint8_t>>, StorageError>
  get(AllocatorStateKey key) const = 0;
  // Every region entry in key order.
  virtual std::expected<std::vector<std::pair<AllocatorStateKey, std::vector<std::uint8_t>>>,
                        StorageError>
  region_entries() const = 0;
};

} // namespace vora::tree_store::page_store
