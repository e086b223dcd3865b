/*
 * Reads, writes and hashes leaf pages whose keys and values may each have a fixed or a variable
 * width. `LeafAccessor::open` checks the header once; lookups then derive a pair's range from
 * stored end offsets or fixed widths and check it before handing out bytes. For writing,
 * `LeafBuilder` gathers borrowed pairs with their byte totals, allocates under the tracker's lock
 * and has `RawLeafBuilder` fill the page: construct, append each pair, finish. The checksum finds
 * the end of the used bytes itself, without an accessor.
 */
#include "vora/tree_store/btree_base/leaf.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {

using page_store::ByteReader;
using page_store::load_le;
using page_store::store_le;

namespace {

// Two pairs of variable keys and values take 4 * 2 * 2 = 16 bytes, so their keys begin at byte 20;
// a side of fixed width stores no offsets.
std::size_t offset_arrays(const TreeDescriptor& d, std::size_t n) {
  return 4 * n * ((d.keys_variable() ? 1 : 0) + (d.values_variable() ? 1 : 0));
}

std::uint16_t pair_count(ByteSpan page) {
  return load_le<std::uint16_t>(page.subspan<2, 2>());
}

void put_u32_at(std::span<std::uint8_t> page, std::size_t at, std::size_t v) {
  KESTRUM_INVARIANT(v <= 0xFFFFFFFFu, "leaf offset does not fit in 32 bits");
  store_le(page.subspan(at).first<4>(), static_cast<std::uint32_t>(v));
}

} // namespace

std::size_t leaf_required_bytes(const TreeDescriptor& d, std::size_t n, std::size_t key_bytes,
                                std::size_t value_bytes) {
  return 4 + offset_arrays(d, n) + key_bytes + value_bytes;
}

LeafAccessor::LeafAccessor(ByteSpan page, const TreeDescriptor& d, PageNumber number, std::size_t n)
    : page_(page), desc_(d), number_(number), n_(n), header_(4 + offset_arrays(d, n)) {}

std::expected<LeafAccessor, StorageError> LeafAccessor::open(ByteSpan page, const TreeDescriptor& d,
                                                             PageNumber number) {
  // Must come first, as the type byte and the count are read without further bounds checks.
  if (page.size() < 4) return std::unexpected(corrupted_page(number, "shorter than its header"));
  if (page[0] != kLeafType)
    return std::unexpected(
        corrupted_page(number, fmt::format("type byte {} where a leaf was expected", page[0])));
  const std::size_t n = pair_count(page);
  // Zero is refused because the last pair is addressed as n_ - 1, which would wrap around.
  if (n == 0) return std::unexpected(corrupted_page(number, "leaf without pairs"));
  if (4 + offset_arrays(d, n) > page.size())
    return std::unexpected(
        corrupted_page(number, fmt::format("offsets of {} pairs run past the page", n)));
  return LeafAccessor(page, d, number, n);
}

std::optional<std::size_t> LeafAccessor::key_end(std::size_t i) const {
  if (desc_.key_width) return header_ + (i + 1) * *desc_.key_width;
  return ByteReader{page_}.u32(4 + 4 * i);
}

std::optional<std::size_t> LeafAccessor::key_start(std::size_t i) const {
  if (i == 0) return header_;
  return key_end(i - 1);
}

// Fixed-width values are placed from the last key's end. Variable ones have slots behind any key
// slots: with three variable keys, value 0's slot is at 4 + 12 = 16.
std::optional<std::size_t> LeafAccessor::value_end(std::size_t i) const {
  if (desc_.value_width) {
    const auto start = values_start();
    if (!start) return std::nullopt;
    return *start + (i + 1) * *desc_.value_width;
  }
  const std::size_t base = 4 + (desc_.keys_variable() ? 4 * n_ : 0);
  return ByteReader{page_}.u32(base + 4 * i);
}

std::optional<std::size_t> LeafAccessor::value_start(std::size_t i) const {
  if (i == 0) return values_start();
  return value_end(i - 1);
}

// Tests only pair i, so a good result says nothing about its neighbours; `check_all` covers the
// whole page.
std::optional<EntryRanges> LeafAccessor::entry_ranges(std::size_t i) const {
  if (i >= n_) return std::nullopt;
  const auto ks = key_start(i), ke = key_end(i), vs = value_start(i), ve = value_end(i);
  if (!ks || !ke || !vs || !ve) return std::nullopt;
  // Keys lie between the header and the values, values between the keys and the buffer's end.
  const auto values = values_start();
  // These tests put the bounds in order up to the page size, so the lengths later formed by
  // subtraction cannot wrap. Equal bounds pass, which allows empty keys and values.
  if (*ks < header_ || *ks > *ke || *ke > *values || *vs < *values || *vs > *ve ||
      *ve > page_.size())
    return std::nullopt;
  return EntryRanges{*ks, *ke, *vs, *ve};
}

std::optional<Entry> LeafAccessor::entry(std::size_t i) const {
  const auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return Entry{page_.subspan(r->key_start, r->key_end - r->key_start),
               page_.subspan(r->value_start, r->value_end - r->value_start)};
}

std::optional<std::pair<std::size_t, std::size_t>> LeafAccessor::value_range(std::size_t i) const {
  const auto r = entry_ranges(i);
  if (!r) return std::nullopt;
  return std::pair{r->value_start, r->value_end};
}

std::optional<std::size_t> LeafAccessor::offset_of_value(std::size_t i) const {
  if (i < n_) {
    const auto r = entry_ranges(i);
    if (!r) return std::nullopt;
    return r->value_start;
  }
  if (i == n_) {
    const auto r = entry_ranges(n_ - 1);
    if (!r) return std::nullopt;
    return r->value_end;
  }
  return std::nullopt;
}

StorageError LeafAccessor::bad_pair(std::size_t i) const {
  return corrupted_page(number_, fmt::format("pair {} of {} lies outside the leaf", i, n_));
}

// An index out of range is the caller's mistake and trips the invariant, while bytes that form no
// valid pair come back as an error.
std::expected<Entry, StorageError> LeafAccessor::checked_entry(std::size_t i) const {
  KESTRUM_INVARIANT(i < n_, "leaf pair index out of range");
  const auto e = entry(i);
  if (!e) return std::unexpected(bad_pair(i));
  return *e;
}

std::expected<ByteSpan, StorageError> LeafAccessor::key(std::size_t i) const {
  const auto e = checked_entry(i);
  if (!e) return std::unexpected(e.error());
  return e->key;
}

std::expected<std::size_t, StorageError> LeafAccessor::offset_of_first_value() const {
  const auto r = entry_ranges(0);
  if (!r) return std::unexpected(bad_pair(0));
  return r->value_start;
}

std::expected<std::size_t, StorageError> LeafAccessor::total_length() const {
  const auto r = entry_ranges(n_ - 1);
  if (!r) return std::unexpected(bad_pair(n_ - 1));
  return r->value_end;
}

// Keys lie back to back, so the two outer pairs give the sum. Empty and reversed ranges return
// zero first, which keeps end - 1 from wrapping.
std::expected<std::size_t, StorageError> LeafAccessor::length_of_keys(std::size_t start,
                                                                      std::size_t end) const {
  if (end == 0 || start >= end) return 0;
  KESTRUM_INVARIANT(end <= n_, "leaf pair range out of range");
  const auto first = entry_ranges(start), last = entry_ranges(end - 1);
  if (!first || !last) return std::unexpected(bad_pair(first ? end - 1 : start));
  return last->key_end - first->key_start;
}

std::expected<std::size_t, StorageError> LeafAccessor::length_of_pairs(std::size_t start,
                                                                       std::size_t end) const {
  if (end == 0 || start >= end) return 0;
  KESTRUM_INVARIANT(end <= n_, "leaf pair range out of range");
  const auto first = entry_ranges(start), last = entry_ranges(end - 1);
  if (!first || !last) return std::unexpected(bad_pair(first ? end - 1 : start));
  return (last->key_end - first->key_start) + (last->value_end - first->value_start);
}

std::expected<Position, StorageError> LeafAccessor::position(ByteSpan query) const {
  return search_keys(n_, query, desc_.compare, [&](std::size_t i) { return key(i); });
}

// Requires each end to be no less than the one before and within the page. Either pointer may be
// null. Ends are appended without clearing the vectors, which after false may hold those found
// before the failure.
bool LeafAccessor::collect_ends(std::vector<std::size_t>* key_ends,
                                std::vector<std::size_t>* value_ends) const {
  // `open` checked that the offset arrays lie inside the page.
  const std::uint8_t* arrays = page_.data() + 4;
  auto load = [&](std::size_t slot) {
    return load_le<std::uint32_t>(std::span<const std::uint8_t, 4>(arrays + 4 * slot, 4));
  };
  const std::size_t value_slots = desc_.keys_variable() ? n_ : 0;
  std::size_t previous = header_;
  for (std::size_t i = 0; i < n_; ++i) {
    const std::size_t end = desc_.key_width ? header_ + (i + 1) * *desc_.key_width : load(i);
    if (end < previous || end > page_.size()) return false;
    if (key_ends) key_ends->push_back(end);
    previous = end;
  }
  // The values begin at the last key's end; `previous` carries over, so the first value end may
  // not fall below it.
  const std::size_t values = previous;
  for (std::size_t i = 0; i < n_; ++i) {
    const std::size_t end =
        desc_.value_width ? values + (i + 1) * *desc_.value_width : load(value_slots + i);
    if (end < previous || end > page_.size()) return false;
    if (value_ends) value_ends->push_back(end);
    previous = end;
  }
  return true;
}

std::expected<void, StorageError> LeafAccessor::check_all() const {
  if (collect_ends(nullptr, nullptr)) return {};
  return std::unexpected(corrupted_page(number_, "end offsets do not ascend inside the leaf"));
}

// Values start right after the space set aside for all keys, so `append` can fill both regions
// side by side. The key total must therefore be known beforehand and exact.
RawLeafBuilder::RawLeafBuilder(std::span<std::uint8_t> page, std::size_t num_pairs,
                               const TreeDescriptor& d, std::size_t provisioned_key_bytes)
    : page_(page), desc_(d), n_(num_pairs), provisioned_(provisioned_key_bytes),
      header_(4 + offset_arrays(d, num_pairs)) {
  KESTRUM_INVARIANT(num_pairs >= 1, "leaf builder for zero pairs");
  KESTRUM_INVARIANT(num_pairs <= kMaxPageEntries, "more pairs than a leaf can count");
  KESTRUM_INVARIANT(page.size() >= header_ + provisioned_, "leaf page too small for its pairs");
  page_[0] = kLeafType;
  // The checksum covers this byte, so it must not keep whatever the buffer held.
  page_[1] = 0;
  store_le(page_.subspan<2, 2>(), static_cast<std::uint16_t>(num_pairs));
  key_pos_ = header_;
  value_pos_ = header_ + provisioned_;
}

// Writes at two cursors and stores the new ends, counted from the page start. For the single pair
// "a", "b" with variable widths the header is 12 bytes, so the key ends at 13 and the value at 14.
void RawLeafBuilder::append(ByteSpan key, ByteSpan value) {
  KESTRUM_INVARIANT(written_ < n_, "more pairs appended than provisioned");
  KESTRUM_INVARIANT(!desc_.key_width || *desc_.key_width == key.size(),
                    "key length differs from the fixed key width");
  KESTRUM_INVARIANT(!desc_.value_width || *desc_.value_width == value.size(),
                    "value length differs from the fixed value width");
  const std::size_t p = written_;
  KESTRUM_INVARIANT(key_pos_ + key.size() - header_ <= provisioned_,
                    "leaf keys exceed their provisioned bytes");
  KESTRUM_INVARIANT(value_pos_ + value.size() <= page_.size(), "leaf values overrun the page");
  if (desc_.keys_variable()) put_u32_at(page_, 4 + 4 * p, key_pos_ + key.size());
  // An empty span may carry a null pointer, which memcpy should not be given even for zero bytes.
  if (!key.empty()) std::memcpy(page_.data() + key_pos_, key.data(), key.size());
  key_pos_ += key.size();
  if (desc_.values_variable()) {
    const std::size_t base = 4 + (desc_.keys_variable() ? 4 * n_ : 0);
    put_u32_at(page_, base + 4 * p, value_pos_ + value.size());
  }
  if (!value.empty()) std::memcpy(page_.data() + value_pos_, value.data(), value.size());
  value_pos_ += value.size();
  written_ = p + 1;
}

// Unused key space would leave a gap before the values. Readers take the last key's end as the
// start of the values, so fixed-width values would be read from the wrong place.
void RawLeafBuilder::finish() const {
  KESTRUM_INVARIANT(written_ == n_, "leaf page not filled with all its pairs");
  KESTRUM_INVARIANT(key_pos_ == header_ + provisioned_, "leaf keys differ from their provision");
}

LeafBuilder::LeafBuilder(TransactionalMemory& mem, AllocatedPages& allocated, std::size_t capacity,
                         const TreeDescriptor& d)
    : mem_(mem), allocated_(allocated), desc_(d) {
  pairs_.reserve(capacity);
}

// Stores the spans, not the bytes: the caller must keep those alive until the pages are written,
// and for as long as a split's separator is in use.
void LeafBuilder::push(ByteSpan key, ByteSpan value) {
  pairs_.push_back({key, value});
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

std::expected<void, StorageError> LeafBuilder::push_all_except(const LeafAccessor& leaf,
                                                               std::optional<std::size_t> skip) {
  for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (skip && *skip == i) continue;
    const auto e = leaf.checked_entry(i);
    if (!e) return std::unexpected(e.error());
    push(e->key, e->value);
  }
  return {};
}

std::size_t LeafBuilder::required_bytes() const {
  return leaf_required_bytes(desc_, pairs_.size(), key_bytes_, value_bytes_);
}

// A lone pair cannot be divided, so it stays whole at any size and `write` asks for the bytes it
// needs. A total equal to the page size still fits.
bool LeafBuilder::should_split() const {
  if (pairs_.size() > kMaxPageEntries) return true;
  return required_bytes() > mem_.get_page_size() && pairs_.size() > 1;
}

// The caller must hold the tracker's lock. The byte totals must be those of pairs begin to end -
// 1: the key total places the values, and `finish` trips if it is off.
std::expected<PageMut, StorageError> LeafBuilder::write(std::size_t begin, std::size_t end,
                                                        std::size_t key_bytes,
                                                        std::size_t value_bytes) {
  const std::size_t need = leaf_required_bytes(desc_, end - begin, key_bytes, value_bytes);
  auto page = mem_.allocate(need, allocated_.tracker);
  if (!page) return std::unexpected(page.error());
  RawLeafBuilder raw(page->memory_mut(), end - begin, desc_, key_bytes);
  for (std::size_t i = begin; i < end; ++i) raw.append(pairs_[i].key, pairs_[i].value);
  raw.finish();
  return std::move(*page);
}

std::expected<PageMut, StorageError> LeafBuilder::build() {
  KESTRUM_INVARIANT(!pairs_.empty(), "leaf built without pairs");
  std::lock_guard lock(allocated_.lock);
  return write(0, pairs_.size(), key_bytes_, value_bytes_);
}

// Splits where the left side first reaches half of the key and value bytes, offsets not counted.
// Sizes 70, 10, 10, 10 give a half of 50, so the first pair stands alone on the left.
std::expected<LeafSplit, StorageError> LeafBuilder::build_split() {
  const std::size_t n = pairs_.size();
  KESTRUM_INVARIANT(n >= 2, "leaf split of fewer than two pairs");
  const std::size_t half = (key_bytes_ + value_bytes_) / 2;
  std::size_t d = 0, sum = 0, left_keys = 0, left_values = 0;
  // Stopping at n - 1 leaves the right page at least one pair. Sizes 10, 10, 10, 70 reach only 30
  // of 50 before that bound ends the loop at d = 3.
  while (d < n - 1) {
    sum += pairs_[d].key.size() + pairs_[d].value.size();
    left_keys += pairs_[d].key.size();
    left_values += pairs_[d].value.size();
    ++d;
    if (sum >= half) break;
  }
  // Neither half may count more pairs than its 16-bit header field can hold.
  while (d > kMaxPageEntries) {
    --d;
    left_keys -= pairs_[d].key.size();
    left_values -= pairs_[d].value.size();
  }
  // The byte totals move along with d, as `write` depends on them. Both count limits can be met
  // only with up to 131,070 pairs.
  while (n - d > kMaxPageEntries) {
    left_keys += pairs_[d].key.size();
    left_values += pairs_[d].value.size();
    ++d;
  }
  std::lock_guard lock(allocated_.lock);
  auto left = write(0, d, left_keys, left_values);
  if (!left) return std::unexpected(left.error());
  auto right = write(d, n, key_bytes_ - left_keys, value_bytes_ - left_values);
  if (!right) return std::unexpected(right.error());
  return LeafSplit{std::move(*left), pairs_[d - 1].key, std::move(*right), d};
}

// Works without `open`, so it tests the count itself and treats a page shorter than four bytes as
// having no pairs. It does not look at the type byte or at the order of the offsets.
std::expected<Checksum128, StorageError> leaf_checksum_of(ByteSpan page, PageNumber number,
                                                          const TreeDescriptor& d) {
  const ByteReader reader{page};
  const std::size_t n = page.size() >= 4 ? pair_count(page) : 0;
  if (n == 0)
    return std::unexpected(StorageError::corrupted(
        fmt::format("Leaf page {} corrupted. Number of pairs is zero", number.text())));
  std::optional<std::uint64_t> end;
  if (d.key_width && d.value_width) {
    end = 4 + std::uint64_t{n} * (*d.key_width + *d.value_width);
  } else if (d.key_width) {
    // The last of n slots that begin at byte 4 lies at 4 + 4 * (n - 1) = 4 * n. With both arrays
    // present, the last value slot is another 4 * n on, at 8 * n.
    end = reader.u32(4 * n);
  } else if (d.value_width) {
    if (const auto k = reader.u32(4 * n)) end = *k + std::uint64_t{n} * *d.value_width;
  } else {
    end = reader.u32(8 * n);
  }
  if (!end)
    return std::unexpected(StorageError::corrupted(fmt::format(
        "Leaf page {} corrupted. Couldn't find offset for pair {}", number.text(), n - 1)));
  if (*end > page.size())
    return std::unexpected(StorageError::corrupted(
        fmt::format("Leaf page {} corrupted. Last offset {} beyond end of data {}", number.text(),
                    *end, page.size())));
  return page_store::xxh3_128(page.first(*end));
}

} // namespace vora::tree_store
