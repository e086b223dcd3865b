/*
 * Edits leaf and branch pages where they lie, by shifting bytes and rewriting offsets. A leaf is a
 * 4-byte head with the pair count at bytes 2 and 3, then key ends, value ends, keys and values; an
 * end table is stored only where that width is variable, and ends count from the start of the
 * page. `insert` and `remove` read the ends into memory, shift the regions and finish with
 * `write_ends`. `sufficient_insert_inplace_space` has to be asked first, since `insert` treats a
 * lack of room as a broken invariant.
 */
#include "vora/tree_store/btree_base/page_mutators.hpp"

#include <cstring>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {

using page_store::load_le;
using page_store::store_checksum;
using page_store::store_le;

namespace {

// Table bytes one pair costs: 0, 4 or 8. The tables lie ahead of the keys, so adding or removing a
// pair shifts even the pairs before it by this amount.
std::size_t gap_per_pair(const TreeDescriptor& d) {
  return (d.keys_variable() ? 4 : 0) + (d.values_variable() ? 4 : 0);
}

} // namespace

std::expected<bool, StorageError> sufficient_insert_inplace_space(const LeafAccessor& leaf,
                                                                  std::size_t position,
                                                                  PairSlot slot, ByteSpan key,
                                                                  ByteSpan value) {
  const auto total = leaf.total_length();
  if (!total) return std::unexpected(total.error());
  const auto free =
      static_cast<std::int64_t>(leaf.page().size()) - static_cast<std::int64_t>(*total);
  // Signed, because a shrinking replacement gives a negative difference: on a full page, a 6-byte
  // pair over an 11-byte one gives 6 - 11 = -5, which is within 0 free bytes. Unsigned, it would
  // wrap to a huge number.
  const auto added = static_cast<std::int64_t>(key.size() + value.size());
  if (slot == PairSlot::Existing) {
    const auto old = leaf.length_of_pairs(position, position + 1);
    if (!old) return std::unexpected(old.error());
    return added - static_cast<std::int64_t>(*old) <= free;
  }
  if (leaf.num_pairs() >= kMaxPageEntries) return false;
  if (leaf.page_number().order > 0 && position < leaf.num_pairs()) return false;
  return added + static_cast<std::int64_t>(gap_per_pair(leaf.descriptor())) <= free;
}

// Keeps a reference to `page` and a span of its bytes, so the page must outlive the mutator.
LeafMutator::LeafMutator(PageMut& page, const TreeDescriptor& d)
    : page_(page), desc_(d), bytes_(page.memory_mut()) {
  const auto leaf = LeafAccessor::open(page.memory(), d, page.get_page_number());
  KESTRUM_INVARIANT(leaf.has_value(), "in-place change of a page that is not a leaf");
  n_ = leaf->num_pairs();
}

// Both vectors are filled even for fixed widths, so `insert` and `remove` use the same arithmetic
// for every width combination.
LeafMutator::Ends LeafMutator::read_ends() const {
  const auto leaf = LeafAccessor::open(page_.memory(), desc_, page_.get_page_number());
  Ends ends;
  ends.key.reserve(n_ + 1);
  ends.value.reserve(n_ + 1);
  // The callers checked the page before they took it writable.
  KESTRUM_INVARIANT(leaf.has_value() && leaf->collect_ends(&ends.key, &ends.value),
                    "in-place change of a leaf whose offsets are not well formed");
  return ends;
}

// Call this after the regions have moved: a longer table spills over the place where the first
// keys used to be. Updating `n_` lets another edit through the same mutator start from the new
// count.
void LeafMutator::write_ends(const Ends& ends) {
  const std::size_t n = ends.key.size();
  KESTRUM_INVARIANT(n >= 1 && n <= kMaxPageEntries, "leaf pair count out of range");
  store_le(bytes_.subspan<2, 2>(), static_cast<std::uint16_t>(n));
  std::size_t at = 4;
  auto put = [&](std::size_t v) {
    KESTRUM_INVARIANT(v <= 0xFFFFFFFFu, "leaf offset does not fit in 32 bits");
    store_le(bytes_.subspan(at).first<4>(), static_cast<std::uint32_t>(v));
    at += 4;
  };
  if (desc_.keys_variable())
    for (const auto e : ends.key) put(e);
  if (desc_.values_variable())
    for (const auto e : ends.value) put(e);
  n_ = n;
}

void LeafMutator::move(std::size_t from, std::size_t to, std::size_t length) {
  if (length == 0 || from == to) return;
  KESTRUM_INVARIANT(from + length <= bytes_.size() && to + length <= bytes_.size(),
                    "in-place move outside the page");
  std::memmove(bytes_.data() + to, bytes_.data() + from, length);
}

void LeafMutator::insert(std::size_t i, PairSlot slot, ByteSpan key, ByteSpan value) {
  auto ends = read_ends();
  const std::size_t header = 4 + gap_per_pair(desc_) * n_;
  const std::size_t values_start = ends.key.back();
  const std::size_t total = ends.value.back();
  auto key_start = [&](std::size_t j) { return j == 0 ? header : ends.key[j - 1]; };
  auto value_start = [&](std::size_t j) { return j == 0 ? values_start : ends.value[j - 1]; };

  if (slot == PairSlot::Existing) {
    KESTRUM_INVARIANT(i < n_, "overwrite of a pair that does not exist");
    KESTRUM_INVARIANT(!desc_.value_width || *desc_.value_width == value.size(),
                      "value length differs from the fixed value width");
    const std::size_t vs = value_start(i), old_len = ends.value[i] - vs;
    KESTRUM_INVARIANT(total - old_len + value.size() <= bytes_.size(),
                      "in-place overwrite does not fit the page");
    // The tail moves before the value is copied, or a longer value would overwrite it. With value
    // ends 35, 35, 38, writing 4 bytes over the empty value 1 moves 3 bytes from 35 to 39 and
    // leaves ends 35, 39, 42.
    move(ends.value[i], vs + value.size(), total - ends.value[i]);
    if (!value.empty()) std::memcpy(bytes_.data() + vs, value.data(), value.size());
    // Keys precede all values, so their ends stay as they are.
    for (std::size_t j = i; j < n_; ++j) ends.value[j] = ends.value[j] - old_len + value.size();
    write_ends(ends);
    return;
  }

  KESTRUM_INVARIANT(i <= n_, "insert position beyond the pair count");
  KESTRUM_INVARIANT(n_ < kMaxPageEntries, "insert into a full leaf");
  KESTRUM_INVARIANT(!desc_.key_width || *desc_.key_width == key.size(),
                    "key length differs from the fixed key width");
  KESTRUM_INVARIANT(!desc_.value_width || *desc_.value_width == value.size(),
                    "value length differs from the fixed value width");
  const std::size_t g = gap_per_pair(desc_), k = key.size(), v = value.size();
  KESTRUM_INVARIANT(total + g + k + v <= bytes_.size(), "in-place insert does not fit the page");
  // Move toward the end of the page, the last region first, so no region overwrites another
  // before it has moved.
  const std::size_t vi = value_start(i), ki = key_start(i);
  // Example with both widths variable: key ends 30, 32, 34, value ends 35, 35, 38, header 28, and
  // a 2-byte key with a 2-byte value going in at 2. Then `ki` is 32 and `vi` 35; the moves are 35
  // to 47, 32 to 42 and 28 to 36, which opens 40..42 for the key and 45..47 for the value.
  move(vi, vi + g + k + v, total - vi);
  move(ki, ki + g + k, vi - ki);
  move(header, header + g, ki - header);
  if (k != 0) std::memcpy(bytes_.data() + ki + g, key.data(), k);
  if (v != 0) std::memcpy(bytes_.data() + vi + g + k, value.data(), v);
  Ends next;
  next.key.reserve(n_ + 1);
  next.value.reserve(n_ + 1);
  for (std::size_t j = 0; j < i; ++j) next.key.push_back(ends.key[j] + g);
  next.key.push_back(ki + g + k);
  for (std::size_t j = i; j < n_; ++j) next.key.push_back(ends.key[j] + g + k);
  // Values before `i` also shift by `k`, since the new key goes in ahead of all the values.
  for (std::size_t j = 0; j < i; ++j) next.value.push_back(ends.value[j] + g + k);
  next.value.push_back(vi + g + k + v);
  for (std::size_t j = i; j < n_; ++j) next.value.push_back(ends.value[j] + g + k + v);
  write_ends(next);
}

void LeafMutator::remove(std::size_t i) {
  KESTRUM_INVARIANT(i < n_, "removal of a pair that does not exist");
  // A leaf holds at least one pair, so a caller that empties one has to drop the page instead.
  KESTRUM_INVARIANT(n_ > 1, "removal of a leaf's last pair");
  const auto ends = read_ends();
  const std::size_t g = gap_per_pair(desc_);
  const std::size_t header = 4 + g * n_;
  const std::size_t values_start = ends.key.back();
  const std::size_t total = ends.value.back();
  const std::size_t ki = i == 0 ? header : ends.key[i - 1];
  const std::size_t vi = i == 0 ? values_start : ends.value[i - 1];
  const std::size_t k = ends.key[i] - ki, v = ends.value[i] - vi;
  // Move toward the start of the page, the first region first.
  move(header, header - g, ki - header);
  // Carries the keys after `i` and the values before it as one block, since they are adjacent. The
  // first move may already have overwritten the end of the old tables, which is why the ends were
  // read beforehand.
  move(ends.key[i], ki - g, vi - ends.key[i]);
  move(ends.value[i], vi - g - k, total - ends.value[i]);
  Ends next;
  next.key.reserve(n_ - 1);
  next.value.reserve(n_ - 1);
  for (std::size_t j = 0; j < n_; ++j) {
    if (j == i) continue;
    next.key.push_back(j < i ? ends.key[j] - g : ends.key[j] - g - k);
    next.value.push_back(j < i ? ends.value[j] - g - k : ends.value[j] - g - k - v);
  }
  write_ends(next);
}

BranchMutator::BranchMutator(PageMut& page) : bytes_(page.memory_mut()) {
  KESTRUM_INVARIANT(bytes_.size() >= 4 && bytes_[0] == kBranchType,
                    "child record written into a page that is not a branch");
  n_ = load_le<std::uint16_t>(std::span<const std::uint8_t>(bytes_).subspan<2, 2>());
}

void BranchMutator::write_child_page(std::size_t i, PageNumber page, Checksum128 checksum) {
  KESTRUM_INVARIANT(i <= n_, "branch child index out of range");
  // After 8 bytes of head come the checksums of all `n_ + 1` children, then their page numbers.
  // With 2 keys, child 1 has its checksum at 24 and its number at 8 + 48 + 8 = 64.
  const std::size_t page_at = 8 + 16 * (n_ + 1) + 8 * i;
  KESTRUM_INVARIANT(page_at + 8 <= bytes_.size(), "branch child record outside the page");
  store_checksum(checksum, bytes_.subspan(8 + 16 * i).first<16>());
  store_le(bytes_.subspan(page_at).first<8>(), page.to_u64());
}

} // namespace vora::tree_store
