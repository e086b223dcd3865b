// The geometry of a database file: the header page, then full regions of equal size and an
// optional shorter trailing region, each with its header pages and data pages. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vora::tree_store::page_store {

struct RegionLayout {
  std::uint32_t num_pages = 0;
  std::uint32_t header_pages = 0;
  std::uint32_t page_size = 0;

  static RegionLayout create(std::uint32_t num_pages, std::uint32_t header_pages,
                             std::uint32_t page_size);
  static RegionLayout for_usable_bytes(std::uint64_t desired_usable_bytes,
                                       std::uint32_t page_capacity, std::uint32_t page_size);
  // Header pages of a region whose allocator can manage `page_capacity` pages.
  static std::uint32_t header_pages_for(std::uint32_t page_size, std::uint32_t page_capacity);

  std::uint64_t len() const { return (std::uint64_t{header_pages} + num_pages) * page_size; }
  std::uint64_t data_section_offset() const { return std::uint64_t{header_pages} * page_size; }
  std::string debug() const;

  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

struct DatabaseLayout {
  RegionLayout full_region;
  std::uint32_t full_region_count = 0;
  std::optional<RegionLayout> trailing_region;

  static DatabaseLayout for_usable_bytes(std::uint64_t desired_usable_bytes,
                                         std::uint32_t page_capacity, std::uint32_t page_size);
  // The layout a file of `file_length` bytes has: a partial region too short for one data page,
  // and bytes short of a page, are ignored. The result may have no region at all.
  static DatabaseLayout from_file_length(std::uint64_t file_length, std::uint32_t header_pages,
                                         std::uint32_t page_capacity, std::uint32_t page_size);

  std::uint32_t num_regions() const { return full_region_count + (trailing_region ? 1 : 0); }
  RegionLayout region_geometry(std::uint32_t i) const;
  std::uint64_t region_start(std::uint32_t i) const;
  std::uint64_t total_length() const;
  void trim_last_region(std::uint32_t pages);

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;
};

} // namespace vora::tree_store::page_store
