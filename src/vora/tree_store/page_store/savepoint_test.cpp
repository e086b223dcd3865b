/*
 * Checks the byte layout of savepoint records by encoding, decoding and damaging them. Version 3
 * bytes are laid out by hand, so their decoding is tested without the encoder, while the version 2
 * tests start from to_bytes and edit its output at fixed offsets. A change to the layout therefore
 * moves the expected sizes and those offsets together.
 */
#include "vora/tree_store/page_store/savepoint.hpp"

#include <gtest/gtest.h>

namespace vora::tree_store::page_store {
namespace {

TreeRoot root_at(std::uint32_t index) {
  return {PageNumber{0, index, 0}, Checksum128{index, 7}, 42};
}

std::vector<std::uint8_t> version3(std::uint8_t presence) {
  // The 0xEE filler stays in the 32-byte root slot at offsets 18 to 49, so a decoder that read the
  // slot of an absent root would meet nonzero bytes there.
  std::vector<std::uint8_t> b(50, 0xEE);
  b[0] = 3;
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<std::uint8_t>(i == 0 ? 9 : 0);  // id 9
  for (int i = 0; i < 8; ++i) b[9 + i] = static_cast<std::uint8_t>(i == 0 ? 17 : 0); // tx 17
  b[17] = presence;
  return b;
}

TEST(SavepointRecord, AVersion3RecordIsExactlyFiftyBytes) {
  const auto decoded = SerializedSavepoint::from_bytes(version3(0));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->version, 3);
  EXPECT_EQ(decoded->id, 9u);
  EXPECT_EQ(decoded->transaction_id, 17u);
  EXPECT_FALSE(decoded->user_root) << "an absent root's slot is not read, whatever it holds";
  EXPECT_FALSE(decoded->system_root);
  EXPECT_TRUE(decoded->region_states.empty());
  for (const int delta : {-1, 1}) {
    auto b = version3(0);
    // For delta -1 the addition wraps in size_t and still gives 49; for 1 it gives 51. Both
    // lengths must be refused.
    b.resize(b.size() + delta);
    const auto bad = SerializedSavepoint::from_bytes(b);
    ASSERT_FALSE(bad) << "length " << b.size();
    EXPECT_TRUE(bad.error().is<Corrupted>());
  }
}

TEST(SavepointRecord, AVersion2RecordEndsAfterItsRegionStates) {
  SerializedSavepoint s{
      2, 5, 11, root_at(3), std::nullopt, root_at(4), {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}};
  const auto bytes = s.to_bytes();
  // 17 bytes of version and ids, three root slots of 1 + 32 bytes, two 4-byte counts and 2 * 5
  // state bytes: 17 + 99 + 8 + 10 = 134.
  ASSERT_EQ(bytes.size(), 134u);
  const auto decoded = SerializedSavepoint::from_bytes(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->user_root, root_at(3));
  EXPECT_FALSE(decoded->system_root);
  EXPECT_EQ(decoded->freed_root, root_at(4));
  EXPECT_EQ(decoded->region_states,
            (std::vector<std::vector<std::uint8_t>>{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}));
  SerializedSavepoint empty_states{2, 1, 1, std::nullopt, std::nullopt, std::nullopt, {{}, {}, {}}};
  const auto three_empty = SerializedSavepoint::from_bytes(empty_states.to_bytes());
  ASSERT_TRUE(three_empty);
  EXPECT_EQ(three_empty->region_states.size(), 3u) << "m = 0 gives n empty states";
}

// Records come from file pages: every malformed one is damaged data, never an internal failure.
TEST(SavepointRecord, MalformedRecordsAreCorrupted) {
  // Presence bytes sit at 17, 50 and 83, the region count n at 116 and the state length m at 120,
  // with 2 * 2 state bytes from 124 on. Setting n or m to 3 asks for 6 bytes where 4 remain; 0xFF
  // at 119 and 123 makes both counts 0xFF000002, whose product does not fit 32 bits.
  const auto v2 =
      SerializedSavepoint{2, 5, 11, root_at(3), root_at(5), root_at(4), {{1, 2}, {3, 4}}}
          .to_bytes();
  auto with = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](std::vector<std::uint8_t> b, std::size_t n) {
    b.resize(n);
    return b;
  };
  auto grown = [](std::vector<std::uint8_t> b) {
    b.push_back(0);
    return b;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"version 1", with(version3(0), 0, 1)},
      {"version 4", with(version3(0), 0, 4)},
      {"user presence byte 2", version3(2)},
      {"ends inside the id", cut(version3(0), 5)},
      {"ends inside the transaction id", cut(version3(0), 12)},
      {"ends inside the user root", cut(version3(1), 30)},
      {"version 2 ends at the user root", cut(v2, 50)},
      {"system presence byte 7", with(v2, 50, 7)},
      {"freed presence byte 2", with(v2, 83, 2)},
      {"region count past the end", with(v2, 116, 3)},
      {"state length past the end", with(v2, 120, 3)},
      {"region count overflowing", with(with(v2, 119, 0xFF), 123, 0xFF)},
      {"one state byte missing", cut(v2, v2.size() - 1)},
      {"one byte after the states", grown(v2)},
  };
  for (const auto& c : cases) {
    const auto decoded = SerializedSavepoint::from_bytes(c.bytes);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_TRUE(decoded.error().is<Corrupted>()) << c.what;
  }
}

TEST(SavepointRecord, SavepointIdsAreEightBytes) {
  // Eight different byte values make a lost or misplaced byte show up; the round trip alone does
  // not fix the byte order.
  EXPECT_EQ(*savepoint_id_from_bytes(savepoint_id_bytes(0x0102030405060708)), 0x0102030405060708u);
  for (const std::size_t length : {0u, 7u, 9u}) {
    const std::vector<std::uint8_t> b(length, 1);
    const auto id = savepoint_id_from_bytes(b);
    ASSERT_FALSE(id) << length;
    EXPECT_TRUE(id.error().is<Corrupted>());
  }
}

} // namespace
} // namespace vora::tree_store::page_store
