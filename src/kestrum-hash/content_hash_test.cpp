/*
 * Checks the text form of a digest and that hashing in pieces gives the same result as hashing at
 * once.
 */
#include "kestrum-hash/content_hash.hpp"

#include <gtest/gtest.h>

namespace kestrum_hash {
namespace {

TEST(ContentHash, HexForm) {
  EXPECT_EQ(ContentHash{}.to_hex(), std::string(64, '0'));
  ContentHash h;
  // First and last byte, each with one zero half, would expose swapped digits or a dropped leading
  // zero.
  h.bytes[0] = 0x0a;
  h.bytes[31] = 0xf0;
  const std::string hex = h.to_hex();
  EXPECT_EQ(hex.substr(0, 2), "0a");
  EXPECT_EQ(hex.substr(62), "f0");
  EXPECT_EQ(hex.size(), 64u);
}

TEST(ContentHash, KnownDigestsAndStreaming) {
  // The published BLAKE3 digest of no input.
  EXPECT_EQ(hash_bytes(std::string_view()).to_hex(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  StreamHasher pieces;
  // 200,000 bytes make 200 pieces of 999 and a last one of 200, which `substr` cuts at the end.
  for (std::size_t i = 0; i < big.size(); i += 999)
    pieces.update(std::string_view(big).substr(i, 999));
  EXPECT_EQ(pieces.finalize(), hash_bytes(big));
  // The separator byte is a real zero.
  EXPECT_EQ(StreamHasher().update("tag").nul().finalize(),
            hash_bytes(std::string_view("tag\0", 4)));
}

} // namespace
} // namespace kestrum_hash
