/*
 * Pins down the stored bytes and the order of the stored types. Both are checked against literal
 * bytes, since a change in either would make existing data unreadable or leave its keys out of
 * order. Damaged input is covered from both sides: decoding must refuse it, comparing must still
 * place it.
 */
#include "vora/types.hpp"

#include <random>

#include <gtest/gtest.h>

#include "platform/panic.hpp"

namespace vora {
namespace {

std::span<const std::uint8_t> b(std::string_view s) {
  return StrKey::as_bytes(s);
}

TEST(StoredTypes, TextKeysOrderByBytes) {
  const struct {
    std::string_view a, b;
    std::strong_ordering order;
  } cases[] = {
      {"", "", std::strong_ordering::equal},       {"", "a", std::strong_ordering::less},
      {"ab", "abc", std::strong_ordering::less},   {"abc", "abd", std::strong_ordering::less},
      {"Z", "a", std::strong_ordering::less},      {"\xC3\xA9", "z", std::strong_ordering::greater},
      {"abc", "abc", std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrKey::compare(b(c.a), b(c.b)), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must reverse the result. Comparing an ordering with 0 gives the same
    // ordering back, and putting the 0 on the left flips it: less becomes greater, equal stays
    // equal.
    EXPECT_EQ(StrKey::compare(b(c.b), b(c.a)), 0 <=> (c.order <=> 0)) << c.b << " vs " << c.a;
  }
}

TEST(StoredTypes, DamagedTextKeysAreRefusedButStillOrdered) {
  const std::uint8_t bad[] = {0x61, 0xFF};
  EXPECT_TRUE(StrKey::from_bytes(bad).error().is<Corrupted>());
  EXPECT_EQ(*StrKey::from_bytes(b("key")), "key");
  // A search meeting a damaged key orders it by its bytes instead of stopping.
  const std::uint8_t ff_fe[] = {0xFF, 0xFE};
  EXPECT_EQ(StrKey::compare(bad, b("a")), std::strong_ordering::greater);
  EXPECT_EQ(StrKey::compare(bad, b("b")), std::strong_ordering::less);
  // The right side is U+10FFFF, the highest code point, so a key starting with 0xFF sorts after
  // all valid text.
  EXPECT_EQ(StrKey::compare(ff_fe, b("\xF4\x8F\xBF\xBF")), std::strong_ordering::greater);
  EXPECT_EQ(StrKey::compare(ff_fe, ff_fe), std::strong_ordering::equal);
}

TEST(StoredTypes, TypeNameRecords) {
  using V = std::vector<std::uint8_t>;
  EXPECT_EQ(StrKey::type_name().to_bytes(), (V{0x01, 0x26, 0x73, 0x74, 0x72}));
  EXPECT_EQ(Bytes::type_name().to_bytes(), (V{0x01, 0x26, 0x5B, 0x75, 0x38, 0x5D}));
  EXPECT_EQ(Unit::type_name().to_bytes(), (V{0x01, 0x28, 0x29}));
  EXPECT_EQ(Unit::fixed_width(), 0u);
  EXPECT_EQ(StrKey::fixed_width(), std::nullopt);

  // The same name as StrKey's under kind byte 2: the kind alone must keep the two types apart.
  const V custom{0x02, 0x26, 0x73, 0x74, 0x72};
  const auto decoded = TypeName::from_bytes(custom);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->classification, TypeKind::Custom);
  EXPECT_EQ(decoded->name, "&str");
  EXPECT_NE(*decoded, StrKey::type_name());
  EXPECT_EQ(*TypeName::from_bytes(StrKey::type_name().to_bytes()), StrKey::type_name());
}

TEST(StoredTypes, DamagedTypeNamesAreCorrupted) {
  // In turn: no kind byte, two unknown kinds, and a known kind whose name holds 0xC0, a byte UTF-8
  // never uses.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 'a'},
                            std::vector<std::uint8_t>{3}, std::vector<std::uint8_t>{1, 0xC0}})
    EXPECT_TRUE(TypeName::from_bytes(bytes).error().is<Corrupted>());
  // The fixed seed gives the same 500 records on each run, from 0 to 5 bytes long.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::vector<std::uint8_t> bytes(rng() % 6);
    for (auto& x : bytes) x = static_cast<std::uint8_t>(rng());
    (void)TypeName::from_bytes(bytes); // must not crash whatever it holds
  }
}

} // namespace
} // namespace vora
