/*
 * Checks the record encoding and the key rules by comparing exact bytes as well as round trips.
 * Records come from two sources: `create` followed by `encode`, and `Fields`, which writes the
 * layout by hand so that a single count, length or value can be wrong while the rest stays well
 * formed. The trailer tests encode a record, add one optional part, encode again and expect the
 * earlier bytes as an unchanged prefix. Whatever is cut short or contradicts its own counts must
 * come back from `decode` as an error.
 */
#include "kestrum-artifact/artifact_index.hpp"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace kestrum_artifact {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `create` stamps the current time, so it is reset to 0 here; otherwise the encoded bytes would
// differ from run to run.
ArtifactIndex empty_record(std::int32_t exit_code) {
  ArtifactIndex index = ArtifactIndex::create({}, {}, {}, {}, exit_code);
  index.stored_at_secs = 0;
  return index;
}

// The sizes 5 and 7 give a total of 12. The stored time stays at the wall clock, so two calls may
// differ in those 8 bytes and a byte comparison between them has to leave them out.
ArtifactIndex two_outputs(std::optional<std::vector<std::uint32_t>> modes = std::nullopt) {
  return ArtifactIndex::create({"a.o", "a.d"}, {5, 7}, SharedBytes::copy_of("out"),
                               SharedBytes::copy_of("warning"), 1, std::move(modes));
}

// Low byte first whatever the host's byte order: 3 becomes 03 followed by seven zero bytes.
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Same order in four bytes: the mode 0755 is 0x1ED and becomes ED 01 00 00.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length counts bytes and no terminator follows, so "x.o" takes 8 + 3 = 11 bytes and an empty
// text takes 8.
void put_text(Bytes& b, std::string_view t) {
  put_u64(b, t.size());
  b.insert(b.end(), t.begin(), t.end());
}

// A record written field by field, so that each field can be damaged on its own.
struct Fields {
  // Names and their count are set apart, so a test can announce more names than it writes.
  std::vector<std::string> names{"x.o"};
  // Sets both the count written and, up to four, how many sizes follow it. A case with 2 therefore
  // has both sizes present and disagrees only with the single name.
  std::uint64_t size_count = 1;
  std::uint64_t name_count = 1;
  std::string stdout_text = "so";
  // Written in place of the real length of `stdout_text`; a test that changes one without the
  // other makes the two disagree.
  std::uint64_t stdout_len = 2;
  bool modes = false;
  std::uint64_t mode_count = 1;
  std::uint32_t mode = 0755;

  // The defaults give 73 bytes: 8 + 11 for the names, 8 + 8 for the sizes, 8 + 2 for the output, 8
  // for the empty error text, then 4 + 8 + 8. The mode trailer adds 8 + 8 + 4, making 93.
  Bytes bytes() const {
    Bytes b;
    put_u64(b, name_count);
    for (const auto& n : names) put_text(b, n);
    put_u64(b, size_count);
    // The cap of four keeps a count of 2^64 - 1 from filling memory: the count goes out as given,
    // with only four entries behind it.
    for (std::uint64_t i = 0; i < size_count && i < 4; ++i) put_u64(b, 3);
    put_u64(b, stdout_len);
    b.insert(b.end(), stdout_text.begin(), stdout_text.end());
    put_text(b, "");
    put_u32(b, 0);
    // The total matches the one default size of 3.
    put_u64(b, 3);
    put_u64(b, 1700000000);
    if (modes) {
      b.insert(b.end(), kModesMarker.begin(), kModesMarker.end());
      put_u64(b, mode_count);
      for (std::uint64_t i = 0; i < mode_count && i < 4; ++i) put_u32(b, mode);
    }
    return b;
  }
};

// Four zero counts or lengths of 8 bytes fill the first 32 bytes, the exit code takes 4, and the
// total and the time take 8 each: 52. As -1 is all one bits, its four bytes are FF in any byte
// order, and the test pins their place.
TEST(ArtifactIndexTest, EmptyRecordIsFiftyTwoZeroBytesAndExitMinusOneSitsAtBytes33To36) {
  const Bytes zero = empty_record(0).encode();
  EXPECT_EQ(zero, Bytes(52, 0));
  const Bytes minus = empty_record(-1).encode();
  ASSERT_EQ(minus.size(), 52u);
  for (std::size_t i = 0; i < 52; ++i)
    EXPECT_EQ(minus[i], (i >= 32 && i < 36) ? 0xFF : 0x00) << "byte " << i + 1;
}

TEST(ArtifactIndexTest, RoundTripsEveryFieldWithAndWithoutModes) {
  for (auto modes : {std::optional<std::vector<std::uint32_t>>{},
                     std::optional<std::vector<std::uint32_t>>{{0755, 0644}}}) {
    const ArtifactIndex index = two_outputs(modes);
    const Bytes bytes = index.encode();
    EXPECT_EQ(bytes.size(), index.encoded_size());
    auto back = ArtifactIndex::decode(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back->output_names, (std::vector<std::string>{"a.o", "a.d"}));
    EXPECT_EQ(back->output_sizes, (std::vector<std::uint64_t>{5, 7}));
    EXPECT_EQ(back->stdout_bytes.view(), "out");
    EXPECT_EQ(back->stderr_bytes.view(), "warning");
    EXPECT_EQ(back->exit_code, 1);
    EXPECT_EQ(back->total_size, 12u);
    // Compared with the record's own stamp, so the clock does not matter.
    EXPECT_EQ(back->stored_at_secs, index.stored_at_secs);
    EXPECT_EQ(back->output_modes, modes);
  }
}

TEST(ArtifactIndexTest, ModeTrailerFollowsSeventhFieldOnlyWhenModesAndOutputsExist) {
  const Bytes plain = two_outputs().encode();
  const Bytes with = two_outputs(std::vector<std::uint32_t>{0755, 0644}).encode();
  // Marker, count and two 4-byte modes: 24 bytes on top of the plain record.
  ASSERT_EQ(with.size(), plain.size() + 8 + 8 + 2 * 4);
  // The range starts after the name count and the whole first name (8 + 8 + 3 = 19 bytes) and
  // stops before the 8-byte time, because the two records were stamped separately.
  EXPECT_TRUE(std::equal(plain.begin() + 8 + 3 + 8, plain.end() - 8,
                         with.begin() + 8 + 3 + 8)); // stored time differs at most
  EXPECT_EQ(std::string(with.begin() + plain.size(), with.begin() + plain.size() + 8),
            std::string(kModesMarker));
  // No outputs: byte-identical to the record without modes.
  ArtifactIndex none = ArtifactIndex::create({}, {}, {}, {}, 0, std::vector<std::uint32_t>{});
  // With the time cleared, an empty mode list must leave no trace: `stores_modes` also asks for an
  // output.
  none.stored_at_secs = 0;
  EXPECT_EQ(none.encode(), Bytes(52, 0));
  // Higher bits never reach the record.
  EXPECT_EQ(two_outputs(std::vector<std::uint32_t>{0104755, 0644}).output_modes->at(0), 0755u);
}

TEST(ArtifactIndexTest, BytesWithoutTheMarkerAfterTheSeventhFieldAreIgnored) {
  for (std::string_view extra : {"x", "kmodes", "kmodes\0\2rest", "0123456789abcdef"}) {
    // `Fields` writes no trailer by default, so the added bytes stand exactly where a marker
    // would.
    Bytes b = Fields{}.bytes();
    b.insert(b.end(), extra.begin(), extra.end());
    auto back = ArtifactIndex::decode(b);
    ASSERT_TRUE(back) << extra;
    EXPECT_FALSE(back->output_modes.has_value());
    EXPECT_EQ(*back->output_names, std::vector<std::string>{"x.o"});
  }
}

// Every way a stored value can be damaged: the decoder refuses it and reads nothing beyond.
TEST(ArtifactIndexTest, DamagedRecordsDoNotDecode) {
  struct Case {
    const char* what;
    // Each case builds its bytes only when the loop reaches it.
    std::function<Bytes()> make;
  };
  // The lambda is called on the spot, so this name holds the finished list of cases and not a
  // function.
  const auto cut_every_field = [] {
    std::vector<Case> cases;
    const Bytes whole = Fields{.modes = true}.bytes();
    // Every proper prefix that ends inside a field (the mode trailer counts once its marker is
    // complete; a prefix ending before that is a valid record without modes).
    const std::size_t seventh_end = whole.size() - (8 + 8 + 4);
    // With 93 bytes and the seventh field ending at 73, the lengths 73 to 80 are left out, which
    // leaves 85 cuts. Length 81 stays in: the marker is whole but its count is missing.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      if (n == seventh_end || (n > seventh_end && n < seventh_end + 8)) continue;
      // `whole` is captured by copy because the case outlives this lambda's locals; a reference
      // would dangle.
      cases.push_back({"cut", [whole, n] { return Bytes(whole.begin(), whole.begin() + n); }});
    }
    return cases;
  }();
  std::vector<Case> cases = cut_every_field;
  cases.push_back({"more sizes than names", [] { return Fields{.size_count = 2}.bytes(); }});
  cases.push_back({"fewer sizes than names", [] { return Fields{.size_count = 0}.bytes(); }});
  // The byte FF occurs in no valid UTF-8 text.
  cases.push_back({"name not UTF-8", [] { return Fields{.names = {"a\xff.o"}}.bytes(); }});
  // A count must be held against the bytes that remain before anything is allocated or looped over
  // by it.
  cases.push_back({"huge name count",
                   [] { return Fields{.names = {}, .name_count = ~std::uint64_t{0}}.bytes(); }});
  cases.push_back({"huge size count", [] {
                     return Fields{.size_count = ~std::uint64_t{0}, .name_count = 1}.bytes();
                   }});
  cases.push_back(
      {"length past the end", [] { return Fields{.stdout_len = std::uint64_t{1} << 62}.bytes(); }});
  // Two modes are really written, so the trailer is complete and only its count disagrees with the
  // single output.
  cases.push_back(
      {"mode count differs", [] { return Fields{.modes = true, .mode_count = 2}.bytes(); }});
  cases.push_back(
      {"mode count zero", [] { return Fields{.modes = true, .mode_count = 0}.bytes(); }});
  cases.push_back({"huge mode count",
                   [] { return Fields{.modes = true, .mode_count = ~std::uint64_t{0}}.bytes(); }});
  // 04755 has a bit outside `kModeMask`. `create` masks such bits away, but `decode` must refuse
  // them.
  cases.push_back(
      {"mode beyond 0777", [] { return Fields{.modes = true, .mode = 04755}.bytes(); }});
  for (const Case& c : cases) {
    const Bytes b = c.make();
    EXPECT_FALSE(ArtifactIndex::decode(b).has_value()) << c.what << " (" << b.size() << " bytes)";
  }
}

// The dependency trailer rides after the modes or directly after the seventh field; a reader that
// knows neither trailer sees the old seven fields.
TEST(ArtifactIndexTest, DependencyTrailerRoundTripsWithAndWithoutModes) {
  // The space and the empty last text check that entries are kept by length, not split at a
  // separator.
  const std::vector<std::string> deps{"a.c", "inc/my header.h", "/usr/include/stdio.h", ""};
  for (bool modes : {false, true}) {
    ArtifactIndex index =
        modes ? two_outputs(std::vector<std::uint32_t>{0755, 0644}) : two_outputs();
    const Bytes without = index.encode();
    index.dependencies = deps;
    const Bytes with = index.encode();
    ASSERT_GT(with.size(), without.size());
    // Both encodings come from the same record, so even the stored time must match.
    EXPECT_TRUE(std::equal(without.begin(), without.end(), with.begin())) << modes;
    EXPECT_EQ(std::string(with.begin() + without.size(), with.begin() + without.size() + 8),
              std::string(kDepsMarker));
    auto back = ArtifactIndex::decode(with);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->dependencies, deps);
    EXPECT_EQ(back->output_modes.has_value(), modes);
    auto old = ArtifactIndex::decode(without);
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->dependencies.has_value());
  }
  // An empty list is kept apart from none.
  ArtifactIndex none = two_outputs();
  // The optional is set but holds nothing, and that difference must survive the round trip.
  none.dependencies = std::vector<std::string>{};
  auto back = ArtifactIndex::decode(none.encode());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->dependencies.has_value());
  EXPECT_TRUE(back->dependencies->empty());
  // A cut dependency trailer does not decode.
  ArtifactIndex cut = two_outputs();
  cut.dependencies = deps;
  Bytes b = cut.encode();
  for (std::size_t drop : {1, 5, 20}) {
    Bytes shorter(b.begin(), b.end() - static_cast<std::ptrdiff_t>(drop));
    EXPECT_FALSE(ArtifactIndex::decode(shorter).has_value()) << drop;
  }
}

// The hash trailer rides last, after whichever trailers are there; records of older daemons
// decode without it and cannot be checked.
TEST(ArtifactIndexTest, PayloadHashTrailerRoundTripsAfterTheOtherTrailers) {
  // The payloads are 5 and 7 bytes long, like the sizes in `two_outputs`.
  const SharedBytes payloads[] = {SharedBytes::copy_of("five!"), SharedBytes::copy_of("seven!!")};
  for (const bool modes : {false, true})
    for (const bool deps : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "modes " << modes << ", deps " << deps);
      ArtifactIndex index =
          modes ? two_outputs(std::vector<std::uint32_t>{0755, 0644}) : two_outputs();
      if (deps) index.dependencies = std::vector<std::string>{"a.c", "a.h"};
      const Bytes without = index.encode();
      EXPECT_FALSE(ArtifactIndex::decode(without)->verifiable());
      index.seal_payloads(payloads);
      ASSERT_TRUE(index.verifiable());
      // Checking the second entry shows that hashes keep the order of the outputs.
      EXPECT_EQ((*index.payload_hashes)[1], kestrum_hash::hash_bytes("seven!!"));
      const Bytes with = index.encode();
      // Marker, count and two 32-byte hashes: 80 bytes.
      ASSERT_EQ(with.size(), without.size() + 8 + 8 + 2 * 32);
      EXPECT_TRUE(std::equal(without.begin(), without.end(), with.begin()));
      EXPECT_EQ(std::string(with.begin() + without.size(), with.begin() + without.size() + 8),
                std::string(kHashesMarker));
      auto back = ArtifactIndex::decode(with);
      ASSERT_TRUE(back) << back.error().text;
      EXPECT_EQ(back->payload_hashes, index.payload_hashes);
      EXPECT_EQ(back->dependencies.has_value(), deps);
      EXPECT_EQ(back->output_modes.has_value(), modes);
      // Dropping 1 byte cuts the last hash, 32 removes it whole while the count still says two,
      // and 70 leaves the marker and 2 bytes of the count.
      for (std::size_t drop : {1, 32, 70}) {
        const Bytes shorter(with.begin(), with.end() - static_cast<std::ptrdiff_t>(drop));
        EXPECT_FALSE(ArtifactIndex::decode(shorter).has_value()) << drop;
      }
    }
  // A count other than the outputs' does not decode.
  ArtifactIndex wrong = two_outputs();
  wrong.seal_payloads(payloads);
  Bytes b = wrong.encode();
  b[b.size() - 64 - 8] = 1; // the count, little-endian, now 1 for two outputs
  EXPECT_FALSE(ArtifactIndex::decode(b).has_value());
}

TEST(ArtifactIndexTest, KeysThatNameOneFileInsideTheDirectory) {
  const std::string hex(64, 'a');
  struct Case {
    std::string key;
    bool record;
    bool handler;
  };
  // The key with a NUL is built with its length, as a bare literal would end at the NUL. ".."
  // passes as a record key because the suffix turns it into the plain name ".._0". The last four
  // keys miss the handler form by one digit too few, one too many, upper case, and a digit outside
  // hexadecimal.
  const Case cases[] = {
      {"", false, false},
      {"../../x", false, false},
      {std::string("a\0b", 3), false, false},
      {"a/b", false, false},
      {"legacy-stem", true, false},
      {"..", true, false},
      {hex, true, true},
      {std::string(63, 'a'), true, false},
      {std::string(65, 'a'), true, false},
      {std::string(64, 'A'), true, false},
      {std::string(63, '0') + "g", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_record_key(c.key), c.record) << c.key;
    EXPECT_EQ(is_handler_key(c.key), c.handler) << c.key;
  }
  EXPECT_EQ(payload_file_name(hex, 12), hex + "_12");
}

} // namespace
} // namespace kestrum_artifact
