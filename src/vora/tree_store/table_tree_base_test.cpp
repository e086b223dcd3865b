/*
 * Pins the stored form of table definitions and the errors of the checks made on them. One sample
 * definition is encoded, compared byte by byte at fixed offsets and decoded again, then damaged in
 * one place at a time to see that decoding fails. The match checks run over a table of altered
 * definitions and compare the exact message, which also shows which check fires first. The last
 * test fixes the type names and widths of the system tables, because a change there would stop
 * existing files from matching.
 */
#include "vora/tree_store/table_tree_base.hpp"

#include <gtest/gtest.h>

namespace vora::tree_store {
namespace {

// A fixed-width value type for the checks.
struct U64Value : StoredAsBytes {
  // A fixed width of 8 gives the width checks a stored number to disagree with, beside StrKey,
  // which has no fixed width.
  static std::optional<std::size_t> fixed_width() { return 8; }
  static TypeName type_name() { return {TypeKind::Internal, "u64"}; }
};

// The key width is absent and the value width present, and the two type names differ in
// classification and length, so swapped key and value fields would show up in the round trip.
InternalTableDefinition sample() {
  InternalTableDefinition d;
  d.kind = TableKind::Normal;
  d.table_length = 7;
  d.root = TreeRoot{PageNumber{1, 2, 3}, {0x1122, 0x3344}, 7};
  d.key_width = std::nullopt;
  d.value_width = 16;
  d.key_type = {TypeKind::Internal, "k"};
  d.value_type = {TypeKind::Custom, "vvvvv"};
  return d;
}

TEST(TableDefinition, StoredFormRoundTrips) {
  const auto d = sample();
  const auto bytes = d.to_bytes();
  // 64 header bytes, a 2-byte key type-name record and a 6-byte value type-name record.
  ASSERT_EQ(bytes.size(), 72u);
  EXPECT_EQ(bytes[0], 3);
  // Only the low byte of the eight-byte entry count is looked at: 7 at offset 1 shows that the low
  // byte comes first.
  EXPECT_EQ(bytes[1], 7);
  EXPECT_EQ(bytes[9], 1);
  EXPECT_EQ(bytes[42], 0);
  // Offset 47 is the flag of the value width and 48 the low byte of the width itself, while the
  // key's flag at 42 is 0 because its width is absent.
  EXPECT_EQ(bytes[47], 1);
  EXPECT_EQ(bytes[48], 16);
  EXPECT_EQ(bytes[52], 1);
  EXPECT_EQ(bytes[56], 1);
  // The key type-name record is 2 bytes, classification and "k", so the value's record starts at
  // 64 + 2 = 66.
  EXPECT_EQ(bytes[60], 2);
  EXPECT_EQ(bytes[64], 1);
  EXPECT_EQ(bytes[65], 'k');
  EXPECT_EQ(bytes[66], 2);
  const auto root = d.root->to_bytes();
  EXPECT_TRUE(std::equal(root.begin(), root.end(), bytes.begin() + 10));
  EXPECT_EQ(*InternalTableDefinition::from_bytes(bytes), d);

  // Covers the other branch of the root flag and the other kind code; the 32 root bytes must then
  // be zero, not left over from some earlier root.
  auto empty = d;
  empty.root.reset();
  empty.table_length = 0;
  empty.kind = TableKind::Multimap;
  const auto empty_bytes = empty.to_bytes();
  EXPECT_EQ(empty_bytes[0], 4);
  EXPECT_EQ(empty_bytes[9], 0);
  EXPECT_TRUE(std::all_of(empty_bytes.begin() + 10, empty_bytes.begin() + 42,
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(*InternalTableDefinition::from_bytes(empty_bytes), empty);
}

TEST(TableDefinition, DamagedRecordsAreCorrupted) {
  const auto good = sample().to_bytes();
  // Each case starts from a fresh copy of the good record, so a failure comes from that one
  // change. For instance, a key name length of 9 exceeds the 8 bytes after the header, and cutting
  // to 66 bytes leaves an empty value type-name record.
  auto with = [&](auto change) {
    auto b = good;
    change(b);
    return b;
  };
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"too short", std::vector<std::uint8_t>(good.begin(), good.begin() + 63)},
      {"old normal kind", with([](auto& b) { b[0] = 1; })},
      {"old multimap kind", with([](auto& b) { b[0] = 2; })},
      {"unknown kind", with([](auto& b) { b[0] = 5; })},
      {"key name past the end", with([](auto& b) { b[60] = 9; })},
      {"no value type name", with([](auto& b) { b.resize(66); })},
      {"bad classification", with([](auto& b) { b[64] = 7; })},
  };
  // The case name is streamed into the assertions, since the loop would otherwise not tell which
  // record was accepted.
  for (const auto& c : cases) {
    const auto d = InternalTableDefinition::from_bytes(c.bytes);
    ASSERT_FALSE(d) << c.what;
    EXPECT_TRUE(d.error().is<Corrupted>()) << c.what;
  }
}

TEST(TableDefinition, ChecksGiveTheVariantAndText) {
  const auto stored = InternalTableDefinition::make<StrKey, U64Value>(TableKind::Normal, {}, 0);
  auto with = [&](auto change) {
    auto d = stored;
    change(d);
    return d;
  };
  const struct {
    InternalTableDefinition stored;
    TableKind expected;
    const char* text; // empty: the check passes
  } cases[] = {
      {stored, TableKind::Normal, ""},
      {with([](auto& d) { d.kind = TableKind::Multimap; }), TableKind::Normal,
       "t is a multimap table"},
      {stored, TableKind::Multimap, "t is not a multimap table"},
      {with([](auto& d) { d.key_alignment = 4; }), TableKind::Normal,
       "Current definition of &str does not match stored definition (width=None, alignment=4)"},
      {with([](auto& d) {
         // The alignment check comes before the width check and reports the stored width with it,
         // so the text shows 16 and 8 together.
         d.value_alignment = 8;
         d.value_width = 16;
       }),
       TableKind::Normal,
       "Current definition of u64 does not match stored definition (width=Some(16), "
       "alignment=8)"},
      {with([](auto& d) { d.value_type = Bytes::type_name(); }), TableKind::Normal,
       "t is of type Table<&str, &[u8]>"},
      {with([](auto& d) {
         // The name is the same text and only the classification differs, yet the types must not
         // match. The message prints names without classification, so it reads like the expected
         // type.
         d.key_type = {TypeKind::Custom, "&str"};
       }),
       TableKind::Normal, "t is of type Table<&str, u64>"},
      {with([](auto& d) { d.key_width = 4; }), TableKind::Normal,
       "Current definition of &str does not match stored definition (width=Some(4), "
       "alignment=1)"},
      {with([](auto& d) { d.value_width = 4; }), TableKind::Normal,
       "Current definition of u64 does not match stored definition (width=Some(4), "
       "alignment=1)"},
      {with([](auto& d) { d.value_width.reset(); }), TableKind::Normal,
       "Current definition of u64 does not match stored definition (width=None, alignment=1)"},
  };
  for (const auto& c : cases) {
    const auto r = check_match<StrKey, U64Value>(c.stored, c.expected, "t");
    // An empty text marks the case that must pass; r holds no error then, so the message check
    // below is skipped.
    if (*c.text == 0) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The stored type names are handed back as stored.
  EXPECT_EQ(stored.private_key_type(), StrKey::type_name());
  EXPECT_EQ(stored.private_value_type(), U64Value::type_name());
}

TEST(TableDefinition, SystemTablesAreStoredAsTheFileFormatNamesThem) {
  const struct {
    InternalTableDefinition d;
    const char* key;
    std::optional<std::uint64_t> key_width;
    const char* value;
    std::optional<std::uint64_t> value_width;
  } cases[] = {
      {InternalTableDefinition::make<AllocatorStateKeyType, Bytes>(TableKind::Normal, {}, 0),
       "vora::AllocatorStateKey", 5, "&[u8]", std::nullopt},
      {InternalTableDefinition::make<Unit, SavepointIdType>(TableKind::Normal, {}, 0), "()", 0,
       "vora::SavepointId", 8},
      {InternalTableDefinition::make<SavepointIdType, SerializedSavepointType>(TableKind::Normal,
                                                                               {}, 0),
       "vora::SavepointId", 8, "vora::SerializedSavepoint", std::nullopt},
      {InternalTableDefinition::make<PaginatedKey, PageListValue>(TableKind::Normal, {}, 0),
       "vora::TransactionIdWithPagination", 16, "vora::PageList", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.key_type, (TypeName{TypeKind::Internal, c.key}));
    EXPECT_EQ(c.d.value_type, (TypeName{TypeKind::Internal, c.value}));
    // The unit key has a width of 0, which is present and differs from the absent width of a
    // variable-size type such as the page list value.
    EXPECT_EQ(c.d.key_width, c.key_width) << c.key;
    EXPECT_EQ(c.d.value_width, c.value_width) << c.value;
    EXPECT_EQ(c.d.key_alignment, 1u);
    EXPECT_EQ(c.d.value_alignment, 1u);
  }
}

} // namespace
} // namespace vora::tree_store
