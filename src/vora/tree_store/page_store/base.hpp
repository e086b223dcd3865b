// Page numbers with their packed 8-byte form, the read-only and exclusive page handles, and the
// caller-held tracker of allocated pages. Page numbers are plain values; a PageRef may be shared
// between threads; a PageMut and a PageTracker belong to one thread at a time.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "vora/tree_store/page_store/cached_file.hpp"

namespace vora::tree_store::page_store {

// The largest order: a page of order 20 spans a whole region of 2^20 base pages.
constexpr std::uint8_t kMaxOrder = 20;
// The size of the file header; the base page size is a power of two at least this large.
constexpr std::uint64_t DB_HEADER_SIZE = 320;

struct PageNumber {
  std::uint32_t region = 0;
  std::uint32_t index = 0;
  std::uint8_t order = 0;

  // The decoder keeps only as many index bits as a page of its order can use and ignores bits
  // 40 to 58. An order above 20 cannot be produced by the encoder; callers check it with
  // `in_range` before using the page.
  static PageNumber from_le_bytes(std::array<std::uint8_t, 8> bytes);
  static PageNumber from_u64(std::uint64_t packed);
  std::array<std::uint8_t, 8> to_le_bytes() const;
  std::uint64_t to_u64() const;

  // Whether the fields are within the ranges every page number must have.
  bool in_range() const {
    return order <= kMaxOrder && region < (1u << 20) && index < ((1u << 20) >> order);
  }
  // Byte offset and length of the page in the file, given the file's geometry.
  std::uint64_t address(std::uint64_t page_size, std::uint64_t region_size,
                        std::uint64_t region_header_size) const {
    return page_size + region * region_size + region_header_size + index * (page_size << order);
  }
  std::uint64_t length(std::uint64_t page_size) const { return page_size << order; }
  std::string text() const { return fmt::format("r{}.{}/{}", region, index, order); }

  friend bool operator==(const PageNumber&, const PageNumber&) = default;
  friend auto operator<=>(const PageNumber& a, const PageNumber& b) {
    return std::tuple(a.region, a.index, a.order) <=> std::tuple(b.region, b.index, b.order);
  }
};

struct PageNumberHash {
  std::size_t operator()(const PageNumber& p) const noexcept {
    return std::hash<std::uint64_t>{}(p.to_u64());
  }
};

// A read-only page: its contents never change while it is held.
class PageRef {
public:
  PageRef(ConstPageBuffer memory, PageNumber page) : memory_(std::move(memory)), page_(page) {}
  std::span<const std::uint8_t> memory() const { return *memory_; }
  PageNumber get_page_number() const { return page_; }

private:
  ConstPageBuffer memory_;
  PageNumber page_;
};

// The only handle to a page's bytes while it lives; releasing it hands them to the write buffer.
class PageMut {
public:
  PageMut(WritablePage memory, PageNumber page) : memory_(std::move(memory)), page_(page) {}
  std::span<const std::uint8_t> memory() const { return memory_.mem(); }
  std::span<std::uint8_t> memory_mut() { return memory_.mem_mut(); }
  PageNumber get_page_number() const { return page_; }
  // Whether a read-only handle (a guard, a range item, a cursor, a cached root) still holds
  // this page's buffer: then the page must not be changed in place.
  bool shared() const { return memory_.shared(); }

private:
  WritablePage memory_;
  PageNumber page_;
};

// What allocation and freeing record for the caller that owns the tracker.
class PageTracker {
public:
  enum class State { Off, Tracking, Closed };

  static PageTracker off() { return PageTracker(State::Off); }
  static PageTracker tracking() { return PageTracker(State::Tracking); }
  static PageTracker closed() { return PageTracker(State::Closed); }

  State state() const { return state_; }
  const std::unordered_set<PageNumber, PageNumberHash>& pages() const { return pages_; }
  void on_allocate(PageNumber page);
  void on_free(PageNumber page);

private:
  explicit PageTracker(State s) : state_(s) {}
  State state_;
  std::unordered_set<PageNumber, PageNumberHash> pages_;
};

} // namespace vora::tree_store::page_store
