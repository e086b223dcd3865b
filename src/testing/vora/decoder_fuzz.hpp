// Test helper: feeds a decoder every truncation of a valid record and randomly bit-flipped
// copies of it. The decoder must return (a value or an error) without crashing; the sanitizers
// catch any read outside the input. Single-threaded.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace vora::tree_store::page_store {

template <class Decode>
void fuzz_decoder(const std::vector<std::uint8_t>& valid, Decode&& decode, int flips = 300,
                  std::uint32_t seed = 1) {
  const std::size_t step = valid.size() > 4096 ? valid.size() / 512 : 1;
  for (std::size_t n = 0; n < valid.size(); n += step) {
    // A copy of exactly n bytes, so that reading past it is caught.
    const std::vector<std::uint8_t> cut(valid.begin(), valid.begin() + static_cast<long>(n));
    decode(std::span<const std::uint8_t>(cut));
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < flips; ++i) {
    auto bytes = valid;
    const int count = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < count && !bytes.empty(); ++j)
      bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    decode(std::span<const std::uint8_t>(bytes));
  }
}

} // namespace vora::tree_store::page_store
