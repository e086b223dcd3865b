/*
 * Encodes and decodes the 320-byte file header and picks the commit slot to trust after a crash.
 * Decoding notes a bad magic number or slot checksum in the repair info and carries on, while an
 * unsupported slot version ends it with an error. The caller then passes that info to
 * `choose_primary_slot`, which may flip `primary_slot`. Page geometry is decoded unchecked, so
 * `geometry_valid` belongs before `layout` for bytes that came from disk.
 */
#include "vora/tree_store/page_store/header.hpp"

#include <algorithm>
#include <bit>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"
#include "vora/tree_store/page_store/xxh3.hpp"

namespace vora::tree_store::page_store {

namespace {

// Bytes 0..111 of a slot are hashed, and the 16 bytes from here to the slot's end hold the hash.
constexpr std::size_t kSlotChecksumAt = 112;

std::unexpected<DatabaseError> corrupt(std::string detail) {
  return std::unexpected(DatabaseError{StorageError::corrupted(std::move(detail))});
}

} // namespace

std::array<std::uint8_t, kCommitSlotSize> CommitSlot::to_bytes() const {
  KESTRUM_INVARIANT(version == FILE_FORMAT_VERSION2 || version == FILE_FORMAT_VERSION3,
                    "commit slot version must be 2 or 3");
  std::array<std::uint8_t, kCommitSlotSize> out{};
  out[0] = version;
  const std::array<const std::optional<TreeRoot>*, 3> roots{&data_root, &system_root, &freed_root};
  // Root i has its presence flag at byte 1 + i and its 32 bytes at 8 + 32 * i, so the three roots
  // start at 8, 40 and 72 and end just before the transaction id at 104. An absent root leaves
  // flag and bytes zero.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!*roots[i]) continue;
    out[1 + i] = 1;
    const auto bytes = (*roots[i])->to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.begin() + 8 + 32 * static_cast<std::ptrdiff_t>(i));
  }
  const std::span<std::uint8_t, kCommitSlotSize> s(out);
  store_u64(s.subspan<104, 8>(), transaction_id);
  // Must stay the last store, since it hashes the version, flags, roots and id written above.
  store_checksum(xxh3_128(s.first<kSlotChecksumAt>()), s.subspan<kSlotChecksumAt, 16>());
  return out;
}

bool CommitSlot::checksum_matches(std::span<const std::uint8_t, kCommitSlotSize> bytes) {
  return xxh3_128(bytes.first<kSlotChecksumAt>()) ==
         load_checksum(bytes.subspan<kSlotChecksumAt, 16>());
}

std::expected<CommitSlot::Decoded, DatabaseError>
CommitSlot::from_bytes(std::span<const std::uint8_t, kCommitSlotSize> bytes) {
  Decoded d;
  d.slot.version = bytes[0];
  // The version is judged before the checksum, so a damaged version byte gives an error and not a
  // slot marked `checksum_failed`.
  if (d.slot.version == 1) return std::unexpected(DatabaseError{UpgradeRequired{1}});
  if (d.slot.version != FILE_FORMAT_VERSION2 && d.slot.version != FILE_FORMAT_VERSION3)
    return corrupt(fmt::format("Expected file format version <= {}, found {}", FILE_FORMAT_VERSION3,
                               d.slot.version));
  // A mismatch doesn't stop the decoding: the fields below are filled in from the damaged bytes,
  // and it is up to the caller to look at the flag before relying on them.
  d.checksum_failed = !checksum_matches(bytes);
  const std::array<std::optional<TreeRoot>*, 3> roots{&d.slot.data_root, &d.slot.system_root,
                                                      &d.slot.freed_root};
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (bytes[1 + i] != 0)
      *roots[i] = TreeRoot::from_bytes(bytes.subspan(8 + 32 * i).first<TreeRoot::kSize>());
  }
  d.slot.transaction_id = load_u64(bytes.subspan<104, 8>());
  return d;
}

// Encodes both slots afresh, which recomputes their checksums; the overload below copies slot
// bytes as they are given.
std::array<std::uint8_t, DB_HEADER_SIZE> FileHeader::to_bytes(WithMagic with_magic) const {
  return to_bytes(with_magic, {slots[0].to_bytes(), slots[1].to_bytes()});
}

std::array<std::uint8_t, DB_HEADER_SIZE>
FileHeader::to_bytes(WithMagic with_magic, const std::array<SlotBytes, 2>& stored) const {
  KESTRUM_INVARIANT(primary_slot <= 1, "primary slot must be 0 or 1");
  std::array<std::uint8_t, DB_HEADER_SIZE> out{};
  if (with_magic == WithMagic::Yes) std::copy(MAGICNUMBER.begin(), MAGICNUMBER.end(), out.begin());
  // Bit 0 is the primary slot, bit 1 recovery required, bit 2 two-phase commit: slot 1 with both
  // flags set gives 1 + 2 + 4 = 7. The invariant above keeps a larger slot number from spilling
  // into the flag bits.
  out[9] = static_cast<std::uint8_t>(primary_slot | (recovery_required ? 2 : 0) |
                                     (two_phase_used ? 4 : 0));
  const std::span<std::uint8_t, DB_HEADER_SIZE> s(out);
  store_u32(s.subspan<12, 4>(), page_size);
  store_u32(s.subspan<16, 4>(), region_header_pages);
  store_u32(s.subspan<20, 4>(), region_max_data_pages);
  store_u32(s.subspan<24, 4>(), full_region_count);
  store_u32(s.subspan<28, 4>(), trailing_region_data_pages);
  store_u64(s.subspan<32, 8>(), free_index_page.to_u64());
  // The slots lie at 64 and 192, and the second ends exactly at byte 320.
  for (std::size_t i = 0; i < 2; ++i)
    std::copy(stored[i].begin(), stored[i].end(),
              out.begin() + 64 + 128 * static_cast<std::ptrdiff_t>(i));
  return out;
}

std::expected<FileHeader::Decoded, DatabaseError>
FileHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE> bytes) {
  Decoded d;
  FileHeader& h = d.header;
  d.repair.invalid_magic_number =
      !std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), bytes.begin());
  h.primary_slot = bytes[9] & 1;
  h.recovery_required = (bytes[9] & 2) != 0;
  h.two_phase_used = (bytes[9] & 4) != 0;
  h.page_size = load_u32(bytes.subspan<12, 4>());
  h.region_header_pages = load_u32(bytes.subspan<16, 4>());
  h.region_max_data_pages = load_u32(bytes.subspan<20, 4>());
  h.full_region_count = load_u32(bytes.subspan<24, 4>());
  h.trailing_region_data_pages = load_u32(bytes.subspan<28, 4>());
  h.free_index_page = PageNumber::from_u64(load_u64(bytes.subspan<32, 8>()));
  std::array<bool, 2> failed{};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto raw = bytes.subspan(64 + 128 * i).first<kCommitSlotSize>();
    auto slot = CommitSlot::from_bytes(raw);
    // An unsupported version in either slot fails the whole header, even when the other slot is
    // the intact primary.
    if (!slot) return std::unexpected(slot.error());
    std::copy(raw.begin(), raw.end(), d.slot_bytes[i].begin());
    h.slots[i] = slot->slot;
    failed[i] = slot->checksum_failed;
  }
  // The checksum results are kept by slot position and translated here into roles: with
  // `primary_slot` 1, a bad slot 1 is the damaged primary and slot 0 the secondary.
  d.repair.primary_damaged = failed[h.primary_slot];
  d.repair.secondary_damaged = failed[h.primary_slot ^ 1];
  return d;
}

bool FileHeader::geometry_valid() const {
  const std::uint32_t cap = region_max_data_pages;
  // These two checks come first because `header_pages_for` divides by the page size and sizes an
  // allocator state for `cap`.
  if (cap == 0 || cap > (1u << kMaxOrder) || !std::has_single_bit(cap)) return false;
  if (page_size < DB_HEADER_SIZE || !std::has_single_bit(page_size)) return false;
  if (region_header_pages != RegionLayout::header_pages_for(page_size, cap)) return false;
  if (trailing_region_data_pages > cap) return false;
  // The last byte of the layout must be addressable in 64 bits.
  std::uint64_t region_len = 0;
  std::uint64_t regions_len = 0;
  std::uint64_t total = 0;
  // The trailing region is counted as a full one, which gives an upper bound. With 1024 data
  // pages, 1 header page, 4096-byte pages and 2 full regions: 1025 * 4096 = 4198400, times 3 is
  // 12595200, plus the leading header page 12599296.
  if (__builtin_mul_overflow(std::uint64_t{cap} + region_header_pages, std::uint64_t{page_size},
                             &region_len) ||
      __builtin_mul_overflow(region_len, std::uint64_t{full_region_count} + 1, &regions_len) ||
      __builtin_add_overflow(regions_len, std::uint64_t{page_size}, &total))
    return false;
  // Staying below 2^63 keeps offsets within the signed range that file calls take.
  return total < (std::uint64_t{1} << 63);
}

DatabaseLayout FileHeader::layout() const {
  KESTRUM_INVARIANT(region_max_data_pages != 0, "header without region capacity");
  DatabaseLayout l;
  l.full_region = {region_max_data_pages, region_header_pages, page_size};
  l.full_region_count = full_region_count;
  // Zero pages is the stored form of "no trailing region"; `set_layout` writes it the same way.
  if (trailing_region_data_pages != 0)
    l.trailing_region = RegionLayout{trailing_region_data_pages, region_header_pages, page_size};
  return l;
}

void FileHeader::set_layout(const DatabaseLayout& layout) {
  const RegionLayout full{region_max_data_pages, region_header_pages, page_size};
  // Region capacity, header pages and page size are fixed for a header; a new layout may change
  // just the number of full regions and the size of the trailing one.
  KESTRUM_INVARIANT(layout.full_region == full, "layout with another region geometry");
  if (layout.trailing_region)
    KESTRUM_INVARIANT(layout.trailing_region->header_pages == region_header_pages &&
                          layout.trailing_region->page_size == page_size,
                      "trailing region with another geometry");
  full_region_count = layout.full_region_count;
  trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
}

// `info` must come from decoding this same header, and the roles in it are those from before the
// call. Don't pass it twice: with a damaged primary a second call would swap back to the damaged
// slot.
std::expected<void, StorageError> FileHeader::choose_primary_slot(const HeaderRepairInfo& info) {
  // After a two-phase commit the primary stands as recorded, so a newer secondary is ignored and a
  // damaged primary is an error with no fallback.
  if (two_phase_used) {
    if (info.primary_damaged)
      return std::unexpected(
          StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    return {};
  }
  if (info.primary_damaged) {
    if (info.secondary_damaged)
      return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    swap_primary();
    return {};
  }
  // Without two-phase commit the newer intact slot wins: ids 7 and 8 move the primary to the slot
  // with 8. Equal ids leave it alone, and a damaged secondary is passed over however high its id
  // reads.
  if (!info.secondary_damaged && secondary().transaction_id > primary().transaction_id)
    swap_primary();
  return {};
}

} // namespace vora::tree_store::page_store
