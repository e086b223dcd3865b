// What page code knows of a tree at run time: the optional fixed key and value widths and the
// key comparison, plus the write transaction's lock-guarded tracker of allocated pages and the
// helpers that name a damaged page. Typed tree handles build a descriptor from their key and
// value types. Plain values; an `AllocatedPages` is shared by the trees of one write transaction
// and used under its own lock.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "vora/error.hpp"
#include "vora/tree_store/page_store/base.hpp"
#include "vora/types.hpp"

namespace vora::tree_store {

using page_store::PageMut;
using page_store::PageNumber;
using page_store::PageRef;
using page_store::PageTracker;

using ByteSpan = std::span<const std::uint8_t>;
using KeyOrder = std::strong_ordering (*)(ByteSpan, ByteSpan);

struct TreeDescriptor {
  std::optional<std::size_t> key_width;
  std::optional<std::size_t> value_width;
  KeyOrder compare = nullptr;

  template <Key K, Value V> static TreeDescriptor of() {
    return {K::fixed_width(), V::fixed_width(), &K::compare};
  }
  bool keys_variable() const { return !key_width.has_value(); }
  bool values_variable() const { return !value_width.has_value(); }
};

// The allocated-pages tracker of a write transaction, behind its lock.
struct AllocatedPages {
  std::mutex lock;
  PageTracker tracker = PageTracker::tracking();
};

constexpr std::uint8_t kLeafType = 1;
constexpr std::uint8_t kBranchType = 2;
// The most pairs (keys) a page can count in its 16-bit header field.
constexpr std::size_t kMaxPageEntries = 65535;
// No real tree is this deep; a descent past it follows a damaged child record in a loop.
constexpr std::size_t kMaxTreeDepth = 64;

struct Position {
  std::size_t index = 0;
  bool found = false;
};

// Binary search over n sorted keys: the first index whose key is not less than the query and
// whether it equals it. `key_at(i)` gives key i or the error that reading it met.
template <class KeyAt>
std::expected<Position, StorageError> search_keys(std::size_t n, ByteSpan query, KeyOrder compare,
                                                  KeyAt key_at) {
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    const auto k = key_at(mid);
    if (!k) return std::unexpected(k.error());
    const auto order = compare(query, *k);
    if (order > 0) {
      lo = mid + 1;
    } else if (order < 0) {
      hi = mid;
    } else {
      return Position{mid, true};
    }
  }
  return Position{lo, false};
}

// `Corrupted` naming the page: "page r0.3/0 corrupted: <detail>".
StorageError corrupted_page(PageNumber page, std::string_view detail);
// `Corrupted` for a descent deeper than kMaxTreeDepth.
StorageError too_deep(PageNumber page);

} // namespace vora::tree_store
