/*
 * Checks the header's byte format and the recovery decisions built on it. Most tests start from
 * `sample()`, encode it, alter chosen bytes or fields, and compare what the decoder reports. Slots
 * begin at bytes 64 and 192 of the header, which is where the offsets in the tests come from. A
 * last test feeds damaged input through decoding, layout and slot choice in turn.
 */
#include "vora/tree_store/page_store/header.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "testing/vora/decoder_fuzz.hpp"

namespace vora::tree_store::page_store {
namespace {

// The two slots differ in which roots they hold and in their ids, so a mix-up between them shows
// in a comparison. Slot 0 is primary with id 7, and slot 1 carries the newer id 8. The geometry is
// one that `geometry_valid` accepts.
FileHeader sample() {
  FileHeader h;
  h.page_size = 4096;
  h.region_header_pages = 1;
  h.region_max_data_pages = 1024;
  h.full_region_count = 2;
  h.trailing_region_data_pages = 7;
  h.free_index_page = {0, 1, 0};
  h.slots[0].data_root = TreeRoot{{0, 3, 0}, {11, 12}, 5};
  h.slots[0].transaction_id = 7;
  h.slots[1].system_root = TreeRoot{{1, 4, 1}, {13, 14}, 6};
  h.slots[1].freed_root = TreeRoot{{1, 9, 0}, PLACEHOLDER_CHECKSUM, 1};
  h.slots[1].transaction_id = 8;
  return h;
}

// Expects the decoding to succeed; a reported checksum or magic problem still counts as success
// and is left for the test to examine.
FileHeader::Decoded decode(const std::array<std::uint8_t, DB_HEADER_SIZE>& bytes) {
  auto d = FileHeader::from_bytes(bytes);
  EXPECT_TRUE(d);
  return *d;
}

TEST(FileHeader, RoundTripAndMagic) {
  const auto h = sample();
  const auto with = decode(h.to_bytes(WithMagic::Yes));
  EXPECT_EQ(with.header, h);
  EXPECT_FALSE(with.repair.invalid_magic_number);
  EXPECT_FALSE(with.repair.primary_damaged);
  EXPECT_FALSE(with.repair.secondary_damaged);
  const auto bytes = h.to_bytes(WithMagic::Yes);
  EXPECT_TRUE(std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), bytes.begin()));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "vora");
  // Without the magic the first nine bytes stay zero; the header still decodes and just carries
  // the flag.
  EXPECT_TRUE(decode(h.to_bytes(WithMagic::No)).repair.invalid_magic_number);
}

TEST(FileHeader, FlagsByte) {
  const struct {
    std::uint32_t primary;
    bool recovery, two_phase;
    std::uint8_t byte;
  } cases[] = {{0, false, false, 0}, {1, true, false, 3}, {1, true, true, 7}, {0, false, true, 4}};
  for (const auto& c : cases) {
    auto h = sample();
    h.primary_slot = c.primary;
    h.recovery_required = c.recovery;
    h.two_phase_used = c.two_phase;
    const auto bytes = h.to_bytes(WithMagic::Yes);
    EXPECT_EQ(bytes[9], c.byte);
    EXPECT_EQ(decode(bytes).header, h);
  }
}

TEST(CommitSlot, AbsentRootsAndChecksumCoverage) {
  CommitSlot slot;
  slot.system_root = TreeRoot{{0, 1, 0}, {1, 2}, 3};
  slot.freed_root = TreeRoot{{0, 2, 0}, {1, 2}, 3};
  const auto bytes = slot.to_bytes();
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[3], 1);
  // Bytes 8..39 belong to the data root, which this slot lacks, so they must remain zero.
  for (std::size_t i = 8; i < 40; ++i) EXPECT_EQ(bytes[i], 0);
  // Starts at 1 because flipping 0x10 in the version byte gives 18, which is rejected outright
  // instead of failing the checksum. Byte 0 is covered below by changing 2 to 3, another accepted
  // version. The range ends at 112, where the checksum itself begins.
  for (std::size_t i = 1; i < 112; ++i) {
    auto changed = bytes;
    changed[i] ^= 0x10;
    const auto d = CommitSlot::from_bytes(changed);
    ASSERT_TRUE(d) << i;
    EXPECT_TRUE(d->checksum_failed) << "byte " << i;
  }
  auto v3 = bytes;
  v3[0] = 3;
  EXPECT_TRUE(CommitSlot::from_bytes(v3)->checksum_failed);
  EXPECT_FALSE(CommitSlot::from_bytes(bytes)->checksum_failed);
}

TEST(CommitSlot, VersionErrors) {
  auto h = sample();
  auto bytes = h.to_bytes(WithMagic::Yes);
  bytes[64 + 128] = 0; // the second slot's version, while slot 0 is the intact primary
  const auto zero = FileHeader::from_bytes(bytes);
  ASSERT_FALSE(zero);
  EXPECT_EQ(Error(zero.error()).message(),
            "DB corrupted: Expected file format version <= 3, found 0");
  bytes[64 + 128] = 1;
  EXPECT_EQ(Error(FileHeader::from_bytes(bytes).error()).message(),
            "Manual upgrade required. Expected file format version 2, but file is version 1");
  // The encoder panics on a version it can't write, where the decoder returns an error: a bad
  // value in memory is a programming mistake, a bad byte on disk is not.
  h.slots[0].version = 1;
  EXPECT_THROW((void)h.to_bytes(WithMagic::Yes), platform::Panic);
}

TEST(FileHeader, ChoiceOfThePrimaryAfterACrash) {
  const struct {
    bool two_phase, primary_damaged, secondary_damaged;
    std::uint64_t primary_id, secondary_id;
    int chosen; // -1: Corrupted
    const char* error;
  } cases[] = {
      {true, false, false, 7, 8, 0, ""},
      {true, true, false, 7, 8, -1, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {false, false, false, 7, 8, 1, ""},
      {false, false, false, 7, 7, 0, ""},
      {false, false, true, 7, 8, 0, ""},
      {false, true, false, 7, 3, 1, ""},
      {false, true, true, 7, 3, -1, "DB corrupted: Both commit slots are corrupted"},
  };
  for (const auto& c : cases) {
    auto h = sample();
    h.two_phase_used = c.two_phase;
    h.slots[0].transaction_id = c.primary_id;
    h.slots[1].transaction_id = c.secondary_id;
    const auto r = h.choose_primary_slot({false, c.primary_damaged, c.secondary_damaged});
    if (c.chosen < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Error(r.error()).message(), c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(h.primary_slot, static_cast<std::uint32_t>(c.chosen));
    }
  }
}

TEST(FileHeader, DamagedPrimaryIsReportedFromTheBytes) {
  auto h = sample();
  h.primary_slot = 1;
  auto bytes = h.to_bytes(WithMagic::Yes);
  // Byte 50 of slot 1 lies in its system root. Since slot 1 is the primary here, the damage must
  // be reported under that role and not by slot number.
  bytes[192 + 50] ^= 1;
  const auto d = decode(bytes);
  EXPECT_TRUE(d.repair.primary_damaged);
  EXPECT_FALSE(d.repair.secondary_damaged);
}

TEST(FileHeader, LayoutAndGeometryChecks) {
  auto h = sample();
  EXPECT_TRUE(h.geometry_valid());
  const auto l = h.layout();
  EXPECT_EQ(l.full_region_count, 2u);
  EXPECT_EQ(l.trailing_region->num_pages, 7u);
  auto grown = l;
  grown.trailing_region.reset();
  grown.full_region_count = 3;
  h.set_layout(grown);
  EXPECT_EQ(h.trailing_region_data_pages, 0u);
  EXPECT_EQ(h.layout(), grown);
  auto other = grown;
  // 512 pages would be a legal capacity, but not this header's, so `set_layout` panics.
  other.full_region.num_pages = 512;
  EXPECT_THROW(h.set_layout(other), platform::Panic);
  // One more makes the capacity 1025 and the page size 4097, neither a power of two, and gives 2
  // header pages where 1 is needed.
  for (auto field : {&FileHeader::region_max_data_pages, &FileHeader::region_header_pages,
                     &FileHeader::page_size}) {
    auto bad = sample();
    bad.*field += 1;
    EXPECT_FALSE(bad.geometry_valid());
  }
  auto huge = sample();
  huge.full_region_count = 0xFFFFFFFF;
  // The larger page still needs one header page, so the earlier checks pass and the size
  // computation has to refuse it: 1025 * 2^30 bytes times 2^32 regions doesn't fit in 64 bits.
  huge.page_size = 1u << 30;
  EXPECT_FALSE(huge.geometry_valid());
}

TEST(FileHeader, DamagedBytesNeverCrashTheDecoder) {
  const auto valid = sample().to_bytes(WithMagic::Yes);
  std::vector<std::uint8_t> bytes(valid.begin(), valid.end());
  fuzz_decoder(
      bytes,
      [](std::span<const std::uint8_t> b) {
        if (b.size() < DB_HEADER_SIZE) return; // the page manager always reads exactly 320 bytes
        if (auto d = FileHeader::from_bytes(b.first<DB_HEADER_SIZE>())) {
          // `layout()` panics on a capacity of zero, which damaged bytes can contain, hence the
          // check in front of it.
          if (d->header.geometry_valid()) (void)d->header.layout();
          (void)d->header.choose_primary_slot(d->repair);
        }
      },
      2000);
}

} // namespace
} // namespace vora::tree_store::page_store
