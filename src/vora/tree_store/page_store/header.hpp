// The 320-byte file header with its two checksummed commit slots: in-memory form, encoder,
// decoder, and the choice of the primary slot after a crash. Plain values, callable from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vora/error.hpp"
#include "vora/tree_store/page_store/base.hpp"
#include "vora/tree_store/page_store/layout.hpp"
#include "vora/tree_store/tree_root.hpp"

namespace vora::tree_store::page_store {

constexpr std::array<std::uint8_t, 9> MAGICNUMBER{'v', 'o', 'r', 'a', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
constexpr std::uint8_t FILE_FORMAT_VERSION2 = 2;
constexpr std::uint8_t FILE_FORMAT_VERSION3 = 3;
constexpr std::size_t kCommitSlotSize = 128;
using SlotBytes = std::array<std::uint8_t, kCommitSlotSize>;

struct CommitSlot {
  std::uint8_t version = FILE_FORMAT_VERSION2;
  std::optional<TreeRoot> data_root;
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_root;
  std::uint64_t transaction_id = 0;

  struct Decoded;
  // Version 1 is `UpgradeRequired`; any other but 2 and 3 is `Corrupted`. A checksum mismatch
  // is only reported.
  static std::expected<Decoded, DatabaseError>
  from_bytes(std::span<const std::uint8_t, kCommitSlotSize> bytes);
  std::array<std::uint8_t, kCommitSlotSize> to_bytes() const;
  // Whether a stored slot's checksum matches its other bytes.
  static bool checksum_matches(std::span<const std::uint8_t, kCommitSlotSize> bytes);

  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

struct CommitSlot::Decoded {
  CommitSlot slot;
  bool checksum_failed = false;
};

struct HeaderRepairInfo {
  bool invalid_magic_number = false;
  bool primary_damaged = false;
  bool secondary_damaged = false;
};

enum class WithMagic { No, Yes };

struct FileHeader {
  std::array<CommitSlot, 2> slots;
  std::uint32_t primary_slot = 0;
  bool recovery_required = false;
  bool two_phase_used = false;
  std::uint32_t page_size = 0;
  std::uint32_t region_header_pages = 0;
  std::uint32_t region_max_data_pages = 0;
  std::uint32_t full_region_count = 0;
  std::uint32_t trailing_region_data_pages = 0;
  PageNumber free_index_page;

  struct Decoded;
  static std::expected<Decoded, DatabaseError>
  from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE> bytes);
  std::array<std::uint8_t, DB_HEADER_SIZE> to_bytes(WithMagic with_magic) const;
  // The same header with both slots taken byte for byte from `stored` (slot 0 first) instead of
  // encoded: a slot the engine did not write itself keeps the bytes, and the checksum, it had.
  std::array<std::uint8_t, DB_HEADER_SIZE> to_bytes(WithMagic with_magic,
                                                    const std::array<SlotBytes, 2>& stored) const;

  // Whether the geometry fields describe a layout this engine can work with: a page capacity
  // that is a power of two up to 2^20, the matching header pages, a trailing region no larger
  // than a full one, and a total length that fits in 64 bits.
  bool geometry_valid() const;
  DatabaseLayout layout() const;
  void set_layout(const DatabaseLayout& layout);
  std::expected<void, StorageError> choose_primary_slot(const HeaderRepairInfo& info);

  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& secondary() { return slots[primary_slot ^ 1]; }
  const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }
  void swap_primary() { primary_slot ^= 1; }

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

struct FileHeader::Decoded {
  FileHeader header;
  HeaderRepairInfo repair;
  // Both slots exactly as read, slot 0 first.
  std::array<SlotBytes, 2> slot_bytes;
};

} // namespace vora::tree_store::page_store
