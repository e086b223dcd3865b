/*
 * Encodes and decodes B-tree branch pages. Reading starts at `BranchAccessor::open`, which checks
 * that the fixed-size records fit; key bytes are checked later, each time one is read, so damage
 * there surfaces from a lookup and not from `open`. Writing goes through `BranchBuilder`, which
 * gathers children and keys, tells its caller whether they need two pages, then allocates and
 * fills each page through `RawBranchBuilder`. Readers, writers and the checksum rely on the same
 * offset arithmetic, so a layout change must reach all of them.
 */
#include "vora/tree_store/btree_base/branch.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {

using page_store::ByteReader;
using page_store::load_checksum;
using page_store::load_le;
using page_store::store_checksum;
using page_store::store_le;

namespace {

// Offset of the first key byte: 8 header bytes, 24 for each of the n + 1 children, and 4 more per
// key for its end offset when keys vary in length. One variable key gives 32 + 28 = 60; two
// fixed-width keys give 32 + 48 = 80.
std::size_t keys_begin(const TreeDescriptor& d, std::size_t n) {
  return 32 + (d.keys_variable() ? 28 : 24) * n;
}
std::size_t checksum_at(std::size_t i) {
  return 8 + 16 * i;
}
// Page numbers follow all n + 1 checksums, so their position depends on n: with one key they sit
// at 40 and 48.
std::size_t page_number_at(std::size_t n, std::size_t i) {
  return 8 + 16 * (n + 1) + 8 * i;
}

} // namespace

std::size_t branch_required_bytes(const TreeDescriptor& d, std::size_t n, std::size_t key_bytes) {
  return keys_begin(d, n) + key_bytes;
}

std::expected<BranchAccessor, StorageError>
BranchAccessor::open(ByteSpan page, const TreeDescriptor& d, PageNumber number) {
  if (page.size() < 4) return std::unexpected(corrupted_page(number, "shorter than its header"));
  if (page[0] != kBranchType)
    return std::unexpected(
        corrupted_page(number, fmt::format("type byte {} where a branch was expected", page[0])));
  const std::size_t n = load_le<std::uint16_t>(page.subspan<2, 2>());
  if (n == 0) return std::unexpected(corrupted_page(number, "branch without keys"));
  // Past this check the child records and the whole offset table lie inside the page. The values
  // in the offset table are still unchecked; `key` deals with them.
  if (keys_begin(d, n) > page.size())
    return std::unexpected(
        corrupted_page(number, fmt::format("child records of {} keys run past the page", n)));
  return BranchAccessor(page, d, number, n);
}

// Exclusive end of key i, counted from the start of the page. For fixed-width keys it is computed;
// for variable keys it is whatever the page stores, so callers must check it against the page.
std::optional<std::size_t> BranchAccessor::key_end(std::size_t i) const {
  if (desc_.key_width) return keys_begin(desc_, n_) + (i + 1) * *desc_.key_width;
  return ByteReader{page_}.u32(32 + 24 * n_ + 4 * i);
}

std::optional<ByteSpan> BranchAccessor::key(std::size_t i) const {
  if (i >= n_) return std::nullopt;
  // A key has no stored start: it begins where the previous one ends, and key 0 begins at the key
  // area.
  const auto start = i == 0 ? std::optional(keys_begin(desc_, n_)) : key_end(i - 1);
  const auto end = key_end(i);
  // A damaged end offset of the previous key could point back into the header or child records;
  // without this test those bytes would be returned as key bytes.
  if (!start || !end || *start < keys_begin(desc_, n_)) return std::nullopt;
  return ByteReader{page_}.range(*start, *end);
}

std::optional<PageNumber> BranchAccessor::child_page(std::size_t i) const {
  // Index n_ is valid here, since n keys separate n + 1 children.
  if (i > n_) return std::nullopt;
  const auto v = ByteReader{page_}.u64(page_number_at(n_, i));
  if (!v) return std::nullopt;
  return PageNumber::from_u64(*v);
}

std::optional<Checksum128> BranchAccessor::child_checksum(std::size_t i) const {
  if (i > n_ || checksum_at(i) + 16 > page_.size()) return std::nullopt;
  return load_checksum(page_.subspan(checksum_at(i)).first<16>());
}

// An index past the last child is a caller's mistake and trips the invariant, while an unreadable
// record is an error of the page and is returned as corruption.
std::expected<ChildRef, StorageError> BranchAccessor::child(std::size_t i) const {
  KESTRUM_INVARIANT(i <= n_, "branch child index out of range");
  const auto page = child_page(i);
  const auto sum = child_checksum(i);
  if (!page || !sum)
    return std::unexpected(corrupted_page(number_, fmt::format("child record {} unreadable", i)));
  return ChildRef{*page, *sum};
}

std::expected<ByteSpan, StorageError> BranchAccessor::checked_key(std::size_t i) const {
  KESTRUM_INVARIANT(i < n_, "branch key index out of range");
  const auto k = key(i);
  if (!k)
    return std::unexpected(
        corrupted_page(number_, fmt::format("key {} of {} lies outside the branch", i, n_)));
  return *k;
}

std::expected<std::pair<std::size_t, ChildRef>, StorageError>
BranchAccessor::child_for_key(ByteSpan query) const {
  // Keys are read through `checked_key`, so an unreadable key met by the search ends the lookup
  // with an error naming that key instead of choosing a wrong child.
  const auto pos =
      search_keys(n_, query, desc_.compare, [&](std::size_t i) { return checked_key(i); });
  if (!pos) return std::unexpected(pos.error());
  // The position can equal n_ when every key is less than the query; that is the index of the last
  // child, so no special case is needed.
  auto c = child(pos->index);
  if (!c) return std::unexpected(c.error());
  return std::pair{pos->index, *c};
}

// Bytes in use, taken as the end of the last key; the page itself may be longer. When that key is
// unreadable, `checked_key` is called again only to obtain the error.
std::expected<std::size_t, StorageError> BranchAccessor::total_length() const {
  const auto last = key(n_ - 1);
  if (!last) return std::unexpected(checked_key(n_ - 1).error());
  return static_cast<std::size_t>(last->data() + last->size() - page_.data());
}

RawBranchBuilder::RawBranchBuilder(std::span<std::uint8_t> page, std::size_t num_keys,
                                   const TreeDescriptor& d)
    : page_(page), desc_(&d), n_(num_keys), key_pos_(keys_begin(d, num_keys)) {
  KESTRUM_INVARIANT(num_keys >= 1, "branch builder for zero keys");
  KESTRUM_INVARIANT(num_keys <= kMaxPageEntries, "more keys than a branch can count");
  KESTRUM_INVARIANT(page.size() >= key_pos_, "branch page too small for its children");
  page_[0] = kBranchType;
  page_[1] = 0;
  store_le(page_.subspan<2, 2>(), static_cast<std::uint16_t>(num_keys));
  // The checksum covers these reserved bytes, so they are set to a fixed value instead of keeping
  // what the buffer held.
  std::memset(page_.data() + 4, 0, 4);
}

void RawBranchBuilder::write_first_page(PageNumber page, Checksum128 checksum) {
  store_checksum(checksum, page_.subspan(checksum_at(0)).first<16>());
  store_le(page_.subspan(page_number_at(n_, 0)).first<8>(), page.to_u64());
}

// Writes key k together with the child to its right, k + 1; child 0 has no key before it and comes
// from `write_first_page`. Keys must arrive in order 0, 1, 2 and so on, because `key_pos_` only
// advances and each key is placed where the last one ended.
void RawBranchBuilder::write_nth_key(ByteSpan key, PageNumber page, Checksum128 checksum,
                                     std::size_t k) {
  KESTRUM_INVARIANT(k < n_, "branch key index beyond the key count");
  KESTRUM_INVARIANT(k == written_, "branch keys written out of order");
  KESTRUM_INVARIANT(!desc_->key_width || *desc_->key_width == key.size(),
                    "key length differs from the fixed key width");
  KESTRUM_INVARIANT(key_pos_ + key.size() <= page_.size(), "branch keys overrun the page");
  written_ = k + 1;
  store_checksum(checksum, page_.subspan(checksum_at(k + 1)).first<16>());
  store_le(page_.subspan(page_number_at(n_, k + 1)).first<8>(), page.to_u64());
  if (desc_->keys_variable()) {
    const std::size_t end = key_pos_ + key.size();
    KESTRUM_INVARIANT(end <= 0xFFFFFFFFu, "branch offset does not fit in 32 bits");
    store_le(page_.subspan(32 + 24 * n_ + 4 * k).first<4>(), static_cast<std::uint32_t>(end));
  }
  // An empty key may have a null data pointer, which `memcpy` must not be given even for zero
  // bytes.
  if (!key.empty()) std::memcpy(page_.data() + key_pos_, key.data(), key.size());
  key_pos_ += key.size();
}

void RawBranchBuilder::finish() const {
  KESTRUM_INVARIANT(written_ == n_, "branch page not filled with all its keys");
}

BranchBuilder::BranchBuilder(TransactionalMemory& mem, AllocatedPages& allocated,
                             std::size_t child_capacity, const TreeDescriptor& d)
    : mem_(mem), allocated_(allocated), desc_(&d) {
  children_.reserve(child_capacity);
  // With no children expected, subtracting one would wrap around to a huge reservation.
  keys_.reserve(child_capacity == 0 ? 0 : child_capacity - 1);
}

void BranchBuilder::push_child(PageNumber page, Checksum128 checksum) {
  children_.push_back({page, checksum});
}

// Only the view is kept, so the key's bytes must stay alive and unchanged until the pages are
// built, and longer if the separator of a split is used.
void BranchBuilder::push_key(ByteSpan key) {
  keys_.push_back(key);
  key_bytes_ += key.size();
}

// The keys collected here point into the branch's page, which must therefore outlive the build.
// After an error the builder holds only part of the branch and must not be built.
std::expected<void, StorageError> BranchBuilder::push_all(const BranchAccessor& branch) {
  for (std::size_t i = 0; i <= branch.num_keys(); ++i) {
    const auto c = branch.child(i);
    if (!c) return std::unexpected(c.error());
    push_child(c->page, c->checksum);
  }
  for (std::size_t i = 0; i < branch.num_keys(); ++i) {
    const auto k = branch.checked_key(i);
    if (!k) return std::unexpected(k.error());
    push_key(*k);
  }
  return {};
}

void BranchBuilder::replace_child(std::size_t i, PageNumber page, Checksum128 checksum) {
  KESTRUM_INVARIANT(i < children_.size(), "branch builder child index out of range");
  children_[i] = {page, checksum};
}

std::size_t BranchBuilder::required_bytes() const {
  return branch_required_bytes(*desc_, keys_.size(), key_bytes_);
}

// A split hands one key up and leaves at least one on each side, so it needs three. Two large keys
// therefore stay together on one page bigger than the normal size. The first test guards the
// 16-bit key count, whatever the byte size.
bool BranchBuilder::should_split() const {
  if (keys_.size() > kMaxPageEntries) return true;
  return required_bytes() > mem_.get_page_size() && keys_.size() > 2;
}

// Writes keys [first_key, end_key) with children first_key through end_key inclusive, one more
// than the keys. The caller must already hold `allocated_.lock`, as the allocation records into
// the shared tracker.
std::expected<PageMut, StorageError> BranchBuilder::write(std::size_t first_key,
                                                          std::size_t end_key) {
  std::size_t bytes = 0;
  for (std::size_t i = first_key; i < end_key; ++i) bytes += keys_[i].size();
  const std::size_t n = end_key - first_key;
  auto page = mem_.allocate(branch_required_bytes(*desc_, n, bytes), allocated_.tracker);
  if (!page) return std::unexpected(page.error());
  RawBranchBuilder raw(page->memory_mut(), n, *desc_);
  raw.write_first_page(children_[first_key].page, children_[first_key].checksum);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = children_[first_key + i + 1];
    raw.write_nth_key(keys_[first_key + i], c.page, c.checksum, i);
  }
  raw.finish();
  return std::move(*page);
}

std::expected<PageMut, StorageError> BranchBuilder::build() {
  KESTRUM_INVARIANT(children_.size() == keys_.size() + 1,
                    "branch built without one child more than keys");
  std::lock_guard lock(allocated_.lock);
  return write(0, keys_.size());
}

std::expected<BranchSplit, StorageError> BranchBuilder::build_split() {
  std::lock_guard lock(allocated_.lock);
  KESTRUM_INVARIANT(children_.size() == keys_.size() + 1,
                    "branch split without one child more than keys");
  const std::size_t n = keys_.size();
  KESTRUM_INVARIANT(n >= 3, "branch split of fewer than three keys");
  // The middle key goes to neither page and becomes the separator. With 5 keys d is 2: the left
  // page gets keys 0-1 and children 0-2, key 2 moves up, and the right page gets keys 3-4 and
  // children 3-5.
  const std::size_t d = n / 2;
  auto left = write(0, d);
  if (!left) return std::unexpected(left.error());
  auto right = write(d + 1, n);
  if (!right) return std::unexpected(right.error());
  return BranchSplit{std::move(*left), keys_[d], std::move(*right)};
}

// Works from raw bytes without a `BranchAccessor`, so it finds and checks the used length itself.
// A page too short to hold a key count is reported as having zero keys.
std::expected<Checksum128, StorageError> branch_checksum_of(ByteSpan page, PageNumber number,
                                                            const TreeDescriptor& d) {
  const std::size_t n = page.size() >= 4 ? load_le<std::uint16_t>(page.subspan<2, 2>()) : 0;
  if (n == 0)
    return std::unexpected(StorageError::corrupted(
        fmt::format("Branch page {} corrupted. Number of keys is zero", number.text())));
  std::optional<std::uint64_t> end;
  if (d.key_width) {
    end = 32 + std::uint64_t{n} * (24 + *d.key_width);
  } else {
    // Position of the last key's end offset: 32 + 24n + 4(n - 1) = 28n + 28, which is 56 for one
    // key.
    end = ByteReader{page}.u32(28 * n + 28);
  }
  if (!end)
    return std::unexpected(StorageError::corrupted(fmt::format(
        "Branch page {} corrupted. Can't find offset for key {}", number.text(), n - 1)));
  if (*end > page.size())
    return std::unexpected(
        StorageError::corrupted(fmt::format("Branch page {} corrupted. Last offset {} beyond end "
                                            "of data {}",
                                            number.text(), *end, page.size())));
  // Hashing stops at the end of the last key, so unused bytes behind it do not affect the
  // checksum.
  return page_store::xxh3_128(page.first(*end));
}

} // namespace vora::tree_store
