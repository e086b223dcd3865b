// Bitmaps of the allocators: `FlatBitmap`, a plain bit array, and `LevelBitmap`, a bitmap with
// summary levels above it that finds the lowest clear bit reading one word per level. Not
// synchronised: the page manager's state lock guards every bitmap.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vora/error.hpp"

namespace vora::tree_store::page_store {

class FlatBitmap {
public:
  // `len` bits, all clear.
  static FlatBitmap new_clear(std::uint32_t len);
  // `len` bits, all set, spare bits of the last word included.
  static FlatBitmap new_full(std::uint32_t len);

  std::uint32_t len() const { return len_; }
  std::size_t word_count() const { return words_.size(); }
  std::uint64_t word(std::size_t i) const { return words_[i]; }
  bool get(std::uint32_t bit) const;
  void set(std::uint32_t bit);
  void clear(std::uint32_t bit);
  // Whether the word holding `bit` has all 64 bits set, spare bits included.
  bool word_full(std::uint32_t bit) const { return words_[bit / 64] == ~std::uint64_t{0}; }

  std::vector<std::uint8_t> to_bytes() const;
  void append_to(std::vector<std::uint8_t>& out) const;
  // The word count must match the bit length, so no bit below `len` lies outside the words.
  static std::expected<FlatBitmap, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const FlatBitmap&, const FlatBitmap&) = default;

private:
  std::uint32_t len_ = 0;
  std::vector<std::uint64_t> words_;
};

class LevelBitmap {
public:
  // `len` bits, all set.
  explicit LevelBitmap(std::uint32_t len);

  std::uint32_t len() const { return levels_.back().len(); }
  std::size_t get_height() const { return levels_.size(); }
  // 64 times the bottom level's word count.
  std::uint64_t capacity() const { return 64 * levels_.back().word_count(); }
  const FlatBitmap& level(std::size_t i) const { return levels_[i]; }
  bool get(std::uint32_t i) const;
  void set(std::uint32_t i);
  void clear(std::uint32_t i);
  std::optional<std::uint32_t> first_clear_bit() const;
  bool has_clear_bit() const;

  std::vector<std::uint8_t> to_bytes() const;
  // Checks the whole structure: level sizes, summary bits that agree with the level below and
  // spare bits set, so that no later search can leave the bitmap.
  static std::expected<LevelBitmap, StorageError> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const LevelBitmap&, const LevelBitmap&) = default;

private:
  explicit LevelBitmap(std::vector<FlatBitmap> levels) : levels_(std::move(levels)) {}
  std::vector<FlatBitmap> levels_; // top first
};

} // namespace vora::tree_store::page_store
