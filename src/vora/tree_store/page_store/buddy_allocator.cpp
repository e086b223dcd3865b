/*
 * Manages a region's pages as blocks of 2^order pages, with two bitmaps for each order. In a free
 * set a clear bit marks a free block; in an allocated set a set bit marks a block handed out.
 * Allocation takes the lowest free block of an order or splits a larger one, and freeing merges a
 * block with its buddy for as long as the buddy is free. Each page below the page count belongs to
 * exactly one free or allocated block, and from_bytes refuses a record that breaks this rule.
 */
#include "vora/tree_store/page_store/buddy_allocator.hpp"

#include <algorithm>
#include <bit>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/base.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store::page_store {

namespace {

// The largest order whose block fits the capacity, limited to kMaxOrder: 64 and 100 both give 6.
// Zero has no order and panics.
std::uint8_t max_order_for(std::uint64_t capacity) {
  KESTRUM_INVARIANT(capacity >= 1, "buddy allocator without capacity");
  return static_cast<std::uint8_t>(
      std::min<std::uint64_t>(std::bit_width(capacity) - 1, kMaxOrder));
}

std::unexpected<StorageError> corrupt(const char* what) {
  return std::unexpected(StorageError::corrupted(what));
}

enum class Bit { Clear, Set };

// Calls `visit` for every bit below `len` that is clear (or set), a word at a time; stops with
// false at the first visit that returns false.
template <class Visit> bool for_each_bit(const FlatBitmap& bits, Bit which, Visit&& visit) {
  for (std::size_t w = 0; w < bits.word_count(); ++w) {
    std::uint64_t word = which == Bit::Clear ? ~bits.word(w) : bits.word(w);
    while (word != 0) {
      const std::uint64_t bit = 64 * w + static_cast<std::uint64_t>(std::countr_zero(word));
      word &= word - 1;
      // Bits come in rising order, so the first one past the length ends the word; spare bits are
      // not blocks.
      if (bit >= bits.len()) break;
      if (!visit(static_cast<std::uint32_t>(bit))) return false;
    }
  }
  return true;
}

} // namespace

BuddyAllocator::BuddyAllocator(std::uint32_t page_count, std::uint32_t capacity)
    : page_count_(page_count), max_order_(max_order_for(capacity)) {
  KESTRUM_INVARIANT(page_count <= capacity, "more pages than the region holds");
  // Sets are sized by the capacity, not the page count, so resize never has to rebuild them. Bits
  // of blocks beyond the page count stay set in the free sets, meaning not free.
  for (std::uint8_t k = 0; k <= max_order_; ++k) {
    free_sets_.emplace_back(capacity >> k);
    allocated_sets_.push_back(FlatBitmap::new_clear(capacity >> k));
  }
  // Covers the pages with the largest blocks first, which keeps `p` a multiple of each size tried.
  // 10 pages in a capacity of 64 become block 0 of order 3 (pages 0 to 7) and block 4 of order 1
  // (pages 8 and 9).
  std::uint64_t p = 0;
  for (int k = max_order_; k >= 0; --k) {
    const std::uint64_t size = std::uint64_t{1} << k;
    while (p + size <= page_count) {
      free_sets_[static_cast<std::size_t>(k)].clear(static_cast<std::uint32_t>(p >> k));
      p += size;
    }
  }
  KESTRUM_INVARIANT(p == page_count, "buddy allocator did not cover its pages");
}

// Without a free block of this order it splits one of the next order: the left half is returned
// and the right half becomes free. If just block 3 of order 2 is free, a request for order 0
// returns page 12 and leaves page 13 and block 7 of order 1 free. On failure nothing has changed.
// The allocated sets are left to the caller.
std::optional<std::uint32_t> BuddyAllocator::allocate_block(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (const auto bit = free_sets_[order].first_clear_bit()) {
    free_sets_[order].set(*bit);
    return bit;
  }
  const auto parent = allocate_block(static_cast<std::uint8_t>(order + 1));
  if (!parent) return std::nullopt;
  free_sets_[order].clear(2 * *parent + 1);
  return 2 * *parent;
}

std::optional<std::uint32_t> BuddyAllocator::allocate(std::uint8_t order) {
  const auto block = allocate_block(order);
  if (block) allocated_sets_[order].set(*block);
  return block;
}

bool BuddyAllocator::contains(std::uint32_t block, std::uint8_t order) const {
  // Compares the end of the block in 64 bits, so the shift cannot overflow. With 10 pages, block 4
  // of order 1 ends at 10 and fits, while block 5 ends at 12 and does not.
  return order <= max_order_ &&
         (static_cast<std::uint64_t>(block) + 1) << order <= std::uint64_t{page_count_};
}

// Climbs to the free block that contains this one, takes it, and on the way back frees the half
// not needed at each order. Taking page 5 out of free block 0 of order 3 leaves pages 0 to 3, 6 to
// 7 and 4 free. It returns false, with nothing changed, when no containing block is free.
bool BuddyAllocator::mark_allocated_block(std::uint32_t block, std::uint8_t order) {
  if (order > max_order_ || block >= free_sets_[order].len()) return false;
  if (is_free(block, order)) {
    free_sets_[order].set(block);
    return true;
  }
  if (!mark_allocated_block(block / 2, static_cast<std::uint8_t>(order + 1))) return false;
  free_sets_[order].clear(block ^ 1);
  return true;
}

// Both failures are reported as Corrupted rather than a panic, and neither changes the sets.
std::expected<void, StorageError> BuddyAllocator::mark_allocated(std::uint32_t block,
                                                                 std::uint8_t order) {
  if (!contains(block, order))
    return std::unexpected(
        StorageError::corrupted(fmt::format("page {}/{} outside its region", block, order)));
  if (!mark_allocated_block(block, order))
    return std::unexpected(
        StorageError::corrupted(fmt::format("page {}/{} is in use twice", block, order)));
  allocated_sets_[order].set(block);
  return {};
}

// A free buddy gives up its own bit and the pair goes on as one block of the next order. Freeing
// page 4 while 5, 6 to 7 and 0 to 3 are free ends as block 0 of order 3, and 3 is returned.
std::uint8_t BuddyAllocator::free_block(std::uint32_t block, std::uint8_t order) {
  while (order < max_order_) {
    const std::uint32_t buddy = block ^ 1;
    // The length check covers a last block whose buddy lies past the end of the set.
    if (buddy >= free_sets_[order].len() || !is_free(buddy, order)) break;
    free_sets_[order].set(buddy);
    block /= 2;
    ++order;
  }
  free_sets_[order].clear(block);
  return order;
}

std::uint8_t BuddyAllocator::free(std::uint32_t block, std::uint8_t order) {
  KESTRUM_INVARIANT(contains(block, order), "freed block outside its region");
  // The order must be the one the block was allocated with, since its bit is kept under that order
  // alone.
  allocated_sets_[order].clear(block);
  return free_block(block, order);
}

bool BuddyAllocator::is_allocated(std::uint32_t block, std::uint8_t order) const {
  // Out-of-range arguments answer false here, because the bitmap's own get would panic on them.
  if (order > max_order_ || block >= allocated_sets_[order].len()) return false;
  return allocated_sets_[order].get(block);
}

std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k)
    if (free_sets_[static_cast<std::size_t>(k)].has_clear_bit())
      return static_cast<std::uint8_t>(k);
  return std::nullopt;
}

// Walks down from the last page, adding each free block that ends there. 10 free pages count as
// pages 8 to 9, then 0 to 7, giving 10.
std::uint32_t BuddyAllocator::free_pages_at_end() const {
  if (page_count_ == 0) return 0;
  std::uint32_t n = page_count_ - 1;
  std::uint32_t total = 0;
  for (;;) {
    std::optional<std::uint8_t> found;
    for (std::uint8_t i = 0; i <= max_order_; ++i) {
      if (is_free(n >> i, i)) {
        found = i;
        break;
      }
    }
    if (!found) return total;
    const std::uint32_t size = std::uint32_t{1} << *found;
    total += size;
    // This block begins at page 0, and the subtraction below would wrap.
    if (n < size) return total;
    n -= size;
  }
}

std::expected<void, StorageError> BuddyAllocator::resize(std::uint32_t m) {
  KESTRUM_INVARIANT(m <= capacity(), "resize beyond the region's capacity");
  const std::uint32_t n = page_count_;
  if (m == n) return {};
  // Cuts the range from `p` to `end` into aligned blocks: growing ones while the alignment of `p`
  // allows, then shrinking ones towards the end. From 5 to 12 the steps are page 5, pages 6 to 7
  // and pages 8 to 11. Page 0 counts as fully aligned and goes straight to the second loop.
  auto aligned_steps = [&](std::uint64_t& p, std::uint64_t end, auto&& step) -> bool {
    while (p < end) {
      const int k = std::countr_zero(static_cast<std::uint32_t>(p));
      if (k >= max_order_ || p + (std::uint64_t{1} << k) > end) break;
      if (!step(static_cast<std::uint32_t>(p >> k), static_cast<std::uint8_t>(k))) return false;
      p += std::uint64_t{1} << k;
    }
    for (int k = max_order_; k >= 0; --k) {
      while (p + (std::uint64_t{1} << k) <= end) {
        if (!step(static_cast<std::uint32_t>(p >> k), static_cast<std::uint8_t>(k))) return false;
        p += std::uint64_t{1} << k;
      }
    }
    return p == end;
  };
  if (m > n) {
    KESTRUM_INVARIANT(n != 0, "growing an allocator without pages");
    std::uint64_t p = n;
    page_count_ = m;
    const bool ok = aligned_steps(p, m, [&](std::uint32_t block, std::uint8_t k) {
      // Added pages go through the normal merge, so they join free pages just below the old end.
      free_block(block, k);
      return true;
    });
    KESTRUM_INVARIANT(ok, "allocator growth did not cover the new pages");
    return {};
  }
  std::uint64_t p = m;
  // Steps before a failing one have already taken blocks out of the free sets, so the whole state
  // is kept for restoring.
  const auto before = *this;
  const bool ok = aligned_steps(
      p, n, [&](std::uint32_t block, std::uint8_t k) { return mark_allocated_block(block, k); });
  if (!ok) {
    *this = before;
    return corrupt("shrinking a region below a page in use");
  }
  page_count_ = m;
  return {};
}

// The length of to_bytes for a capacity, worked out without building the sets. It does not depend
// on the page count or on what is in use, so a later state can replace a stored one of the same
// size. For 64 pages it is 64 bytes of header plus 7 orders of 20 + 12 bytes, or 288. It must
// follow any change to the bitmap records.
std::size_t BuddyAllocator::stored_len(std::uint32_t capacity) {
  auto flat_len = [](std::uint64_t bits) { return 4 + 8 * ((bits + 63) / 64); };
  auto level_len = [&](std::uint64_t bits) {
    std::size_t total = 4 + 4 + flat_len(bits);
    for (std::uint64_t n = bits; n > 64; n = (n + 63) / 64) total += 4 + flat_len((n + 63) / 64);
    return total;
  };
  const std::uint8_t max_order = max_order_for(capacity);
  std::size_t total = 8 + 8 * (std::size_t{max_order} + 1);
  for (std::uint8_t k = 0; k <= max_order; ++k)
    total += level_len(capacity >> k) + flat_len(capacity >> k);
  return total;
}

std::vector<std::uint8_t> BuddyAllocator::to_bytes() const {
  const std::size_t k = static_cast<std::size_t>(max_order_) + 1;
  // Byte 0 is the highest order, bytes 4 to 7 the page count, and then come the end offsets of the
  // free sets followed by those of the allocated sets. Highest order 6 means 14 offsets, so the
  // first set starts at byte 64.
  std::vector<std::uint8_t> out(8 + 8 * k, 0);
  out[0] = max_order_;
  store_u32(std::span(out).subspan<4, 4>(), page_count_);
  auto end_offset = [&](std::size_t slot) {
    KESTRUM_INVARIANT(out.size() <= UINT32_MAX, "allocator record too long");
    store_u32(std::span(out).subspan(8 + 4 * slot).first<4>(),
              static_cast<std::uint32_t>(out.size()));
  };
  for (std::size_t i = 0; i < k; ++i) {
    const auto bytes = free_sets_[i].to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
    end_offset(i);
  }
  for (std::size_t i = 0; i < k; ++i) {
    allocated_sets_[i].append_to(out);
    end_offset(k + i);
  }
  return out;
}

std::expected<BuddyAllocator, StorageError>
BuddyAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
  const ByteReader r{bytes};
  if (bytes.size() < 8) return corrupt("allocator record too short");
  BuddyAllocator a;
  a.max_order_ = bytes[0];
  // Checked before the order is used for the number of sets to read.
  if (a.max_order_ > kMaxOrder) return corrupt("allocator order out of range");
  a.page_count_ = *r.u32(4);
  const std::size_t k = static_cast<std::size_t>(a.max_order_) + 1;
  std::size_t start = 8 + 8 * k;
  for (std::size_t i = 0; i < 2 * k; ++i) {
    const auto end = r.u32(8 + 4 * i);
    if (!end) return corrupt("allocator record too short");
    const auto record = r.range(start, *end);
    if (!record) return corrupt("allocator offsets out of range");
    if (i < k) {
      auto set = LevelBitmap::from_bytes(*record);
      if (!set) return std::unexpected(set.error());
      a.free_sets_.push_back(std::move(*set));
    } else {
      auto set = FlatBitmap::from_bytes(*record);
      if (!set) return std::unexpected(set.error());
      a.allocated_sets_.push_back(std::move(*set));
    }
    start = *end;
  }
  // Geometry: every set of order i holds capacity >> i bits, and the order fits the capacity.
  const std::uint32_t cap = a.free_sets_[0].len();
  // The zero test must come first, since max_order_for panics on 0 and a damaged record has to end
  // as an error.
  if (cap == 0 || a.max_order_ != max_order_for(cap) || a.page_count_ > cap)
    return corrupt("allocator geometry is inconsistent");
  for (std::size_t i = 0; i < k; ++i)
    if (a.free_sets_[i].len() != cap >> i || a.allocated_sets_[i].len() != cap >> i)
      return corrupt("allocator geometry is inconsistent");
  // Free and allocated blocks lie inside the page count and never overlap one another: a free
  // bit flipped over a page in use would otherwise hand that page out a second time.
  std::vector<std::uint8_t> covered(a.page_count_, 0);
  // Marks the pages of one block and refuses a page already marked. The end is compared with the
  // page count first, which keeps the index inside `covered`.
  auto claim = [&](std::size_t order, std::uint32_t block) -> bool {
    const std::uint64_t first = std::uint64_t{block} << order;
    const std::uint64_t last = first + (std::uint64_t{1} << order);
    if (last > a.page_count_) return false;
    for (std::uint64_t p = first; p < last; ++p) {
      if (covered[p] != 0) return false;
      covered[p] = 1;
    }
    return true;
  };
  for (std::size_t i = 0; i < k; ++i) {
    // The bottom level is the one with a bit for each block; the levels above are summaries.
    const auto& bottom = a.free_sets_[i].level(a.free_sets_[i].get_height() - 1);
    if (!for_each_bit(bottom, Bit::Clear, [&](std::uint32_t b) { return claim(i, b); }))
      return corrupt("free blocks overlap or lie beyond the region's pages");
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (!for_each_bit(a.allocated_sets_[i], Bit::Set, [&](std::uint32_t b) { return claim(i, b); }))
      return corrupt("an allocated block overlaps another block or lies beyond the region's pages");
  }
  // Every managed page is in exactly one block: a page in none would make the first free of a
  // page in use there fail.
  if (std::find(covered.begin(), covered.end(), 0) != covered.end())
    return corrupt("a page of the region is neither free nor allocated");
  return a;
}

} // namespace vora::tree_store::page_store
