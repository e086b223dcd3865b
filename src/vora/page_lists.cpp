/*
 * Encodes, decodes and orders the stored page lists and their keys, with integers in little-endian
 * form. A writer calls fill_page_list with a fresh value until its list is empty, and
 * read_page_list turns one such value back into pages. Decoders report damaged bytes as errors,
 * while the comparisons have no way to fail and fall back to byte order.
 */
#include "vora/page_lists.hpp"

#include <algorithm>
#include <cstring>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora {

namespace {

using tree_store::page_store::load_u64;
using tree_store::page_store::store_u64;

// Lexicographic, with a prefix before the longer key: {1, 2} sorts before {1, 2, 0}. memcmp is
// skipped for a zero length because an empty view may have a null pointer.
std::strong_ordering byte_order(ByteView a, ByteView b) {
  const auto common = std::min(a.size(), b.size());
  if (common != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

// Low byte first: 0x90, 0x01 is 400. The caller must have checked that two bytes are there.
std::uint16_t load_count(ByteView value) {
  return static_cast<std::uint16_t>(value[0] | (value[1] << 8));
}

} // namespace

std::array<std::uint8_t, TransactionIdWithPagination::kSize>
TransactionIdWithPagination::to_bytes() const {
  std::array<std::uint8_t, kSize> out{};
  store_u64(std::span(out).first<8>(), transaction_id);
  store_u64(std::span(out).subspan<8, 8>(), page_index);
  return out;
}

std::expected<TransactionIdWithPagination, StorageError>
TransactionIdWithPagination::from_bytes(ByteView bytes) {
  if (bytes.size() != kSize)
    return std::unexpected(StorageError::corrupted(
        fmt::format("page list key of {} bytes, expected {}", bytes.size(), kSize)));
  return TransactionIdWithPagination{load_u64(bytes.first<8>()), load_u64(bytes.subspan<8, 8>())};
}

// Keys are decoded first because little-endian bytes do not sort as numbers: 256 is stored as 00
// 01 and would come before 1, stored as 01 00.
std::strong_ordering PaginatedKey::compare(ByteView a, ByteView b) {
  const auto ka = TransactionIdWithPagination::from_bytes(a);
  const auto kb = TransactionIdWithPagination::from_bytes(b);
  if (!ka || !kb) return byte_order(a, b);
  return *ka <=> *kb;
}

std::strong_ordering AllocatorStateKeyType::compare(ByteView a, ByteView b) {
  using tree_store::page_store::AllocatorStateKey;
  const auto ka = AllocatorStateKey::from_bytes(a);
  const auto kb = AllocatorStateKey::from_bytes(b);
  if (!ka || !kb) return byte_order(a, b);
  return *ka <=> *kb;
}

std::strong_ordering SavepointIdType::compare(ByteView a, ByteView b) {
  if (a.size() != 8 || b.size() != 8) return byte_order(a, b);
  return load_u64(a.first<8>()) <=> load_u64(b.first<8>());
}

std::expected<std::vector<PageNumber>, StorageError> read_page_list(ByteView value) {
  if (value.size() < 2)
    return std::unexpected(
        StorageError::corrupted(fmt::format("page list of {} bytes has no count", value.size())));
  const std::size_t count = load_count(value);
  // Only a value that is too short is an error. A longer one is normal, since a partly filled
  // chunk keeps its reserved length and the rest is ignored.
  if (2 + 8 * count > value.size())
    return std::unexpected(StorageError::corrupted(
        fmt::format("page list counts {} pages in a value of {} bytes", count, value.size())));
  std::vector<PageNumber> pages;
  pages.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    pages.push_back(PageNumber::from_u64(load_u64(value.subspan(2 + 8 * i).first<8>())));
  return pages;
}

void fill_page_list(std::span<std::uint8_t> value, std::vector<PageNumber>& list, std::size_t max) {
  const std::size_t n = std::min(max, list.size());
  // Checked before anything is written, so a failure leaves both the value and the list as they
  // were.
  KESTRUM_INVARIANT(value.size() >= 2 + 8 * n && value.size() >= 2,
                    "page list value too short for its chunk");
  // With 1000 pages and a maximum of 400, copying starts at 600 and the list shrinks to 600.
  const std::size_t first = list.size() - n;
  std::uint16_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto bytes = list[first + i].to_le_bytes();
    std::copy(bytes.begin(), bytes.end(), value.begin() + 2 + 8 * i);
    ++count;
    // The count bytes are written only inside the loop, so an empty list relies on the value being
    // zero-filled. Being 16 bits wide, the count limits a chunk to 65535 pages.
    value[0] = static_cast<std::uint8_t>(count & 0xff);
    value[1] = static_cast<std::uint8_t>(count >> 8);
  }
  list.resize(first);
}

} // namespace vora
