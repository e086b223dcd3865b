// Stored forms of the commit's page bookkeeping: page lists and the keys they are filed under
// (transaction id and chunk index), the allocator-state key, savepoint ids, and the cutting of a
// list of pages into chunks of a fixed value length. Pure values and functions, callable from
// any thread. Bytes read back from file pages are checked: what does not decode is `Corrupted`.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vora/error.hpp"
#include "vora/tree_store/page_store/allocator_state.hpp"
#include "vora/tree_store/page_store/base.hpp"
#include "vora/types.hpp"

namespace vora {

using tree_store::page_store::PageNumber;
using ByteView = std::span<const std::uint8_t>;

// What every bookkeeping type shares: it is stored as its own bytes, with alignment 1.
struct StoredAsBytes {
  using View = ByteView;
  static std::size_t alignment() { return 1; }
  static View from_bytes(ByteView bytes) { return bytes; }
  static ByteView as_bytes(const View& v) { return v; }
};

// A transaction's page list is filed under (transaction id, chunk index); ordered by the id,
// then the chunk index, both unsigned. The freed tree uses the same 16-byte key.
struct TransactionIdWithPagination {
  static constexpr std::size_t kSize = 16;

  std::uint64_t transaction_id = 0;
  std::uint64_t page_index = 0;

  std::array<std::uint8_t, kSize> to_bytes() const;
  // Anything but exactly 16 bytes comes from a damaged page: `Corrupted`.
  static std::expected<TransactionIdWithPagination, StorageError> from_bytes(ByteView bytes);
  friend auto operator<=>(const TransactionIdWithPagination&,
                          const TransactionIdWithPagination&) = default;
};

// The key type of the page-list tables and of the freed tree.
struct PaginatedKey : StoredAsBytes {
  static std::optional<std::size_t> fixed_width() { return TransactionIdWithPagination::kSize; }
  static TypeName type_name() { return {TypeKind::Internal, "vora::TransactionIdWithPagination"}; }
  // By (id, chunk); a stored key of the wrong length (a damaged page) orders by its bytes.
  static std::strong_ordering compare(ByteView a, ByteView b);
};

// A page list value: a 16-bit count, then that many 8-byte page numbers.
struct PageListValue : StoredAsBytes {
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  static TypeName type_name() { return {TypeKind::Internal, "vora::PageList"}; }
};

// The key type of "allocator_state": a tag byte and a 32-bit payload.
struct AllocatorStateKeyType : StoredAsBytes {
  static std::optional<std::size_t> fixed_width() {
    return tree_store::page_store::AllocatorStateKey::kSize;
  }
  static TypeName type_name() { return {TypeKind::Internal, "vora::AllocatorStateKey"}; }
  // By tag, region entries by region number; a malformed stored key orders by its bytes.
  static std::strong_ordering compare(ByteView a, ByteView b);
};

// Savepoint ids as keys and values: 8 bytes, the id.
struct SavepointIdType : StoredAsBytes {
  static std::optional<std::size_t> fixed_width() { return 8; }
  static TypeName type_name() { return {TypeKind::Internal, "vora::SavepointId"}; }
  static std::strong_ordering compare(ByteView a, ByteView b);
};

// The stored savepoint record, kept as its bytes.
struct SerializedSavepointType : StoredAsBytes {
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  static TypeName type_name() { return {TypeKind::Internal, "vora::SerializedSavepoint"}; }
};

static_assert(Key<PaginatedKey>);
static_assert(Value<PageListValue>);
static_assert(Key<AllocatorStateKeyType>);
static_assert(Key<SavepointIdType>);
static_assert(Value<SerializedSavepointType>);

// How many pages one stored list holds where, and the reserved length of its value.
struct ChunkShape {
  std::size_t pages = 0;
  std::uint32_t value_length = 0;
};
constexpr std::uint32_t page_list_length(std::size_t pages) {
  return static_cast<std::uint32_t>(2 + 8 * pages);
}
// "data_pages_unreachable" and "data_pages_allocated".
inline constexpr ChunkShape kDataPageChunk{400, page_list_length(400)};
// "system_pages_unreachable".
inline constexpr ChunkShape kSystemPageChunk{200, page_list_length(200)};
// The freed tree.
inline constexpr ChunkShape kFreedTreeChunk{100, page_list_length(100)};

// The pages of a stored list. A value shorter than its count says is `Corrupted`.
std::expected<std::vector<PageNumber>, StorageError> read_page_list(ByteView value);

// Moves the last min(max, n) pages of `list`, in list order, into the zero-filled reserved
// value, raising its count by one per page. More pages than the value holds is an internal
// failure.
void fill_page_list(std::span<std::uint8_t> value, std::vector<PageNumber>& list, std::size_t max);

} // namespace vora
