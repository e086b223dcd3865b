// The 32-byte root record of every tree (root page, its checksum, number of entries) and the
// placeholder checksum of pages the running write transaction wrote. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vora/tree_store/page_store/base.hpp"
#include "vora/tree_store/page_store/xxh3.hpp"

namespace vora::tree_store {

using page_store::Checksum128;
using page_store::PageNumber;

// Stands for the checksum of a page written by the running transaction until it is recomputed.
constexpr Checksum128 PLACEHOLDER_CHECKSUM{999, 0};

struct TreeRoot {
  static constexpr std::size_t kSize = 32;

  PageNumber root_page;
  Checksum128 checksum;
  std::uint64_t length = 0;

  std::array<std::uint8_t, kSize> to_bytes() const;
  // Any 32 bytes decode; the page number is checked against the layout before it is read.
  static TreeRoot from_bytes(std::span<const std::uint8_t, kSize> bytes);

  friend bool operator==(const TreeRoot&, const TreeRoot&) = default;
};

} // namespace vora::tree_store
