/*
 * Converts savepoint records and ids to and from their stored bytes, and gives back an ephemeral
 * savepoint's registration on destruction. Decoding runs a `Cursor` over the record in the same
 * field order that `to_bytes` writes, so the two must change together. Bad input bytes come back
 * as `Corrupted`, while a record that cannot be encoded trips an invariant.
 */
#include "vora/tree_store/page_store/savepoint.hpp"

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store::page_store {

namespace {

std::unexpected<StorageError> malformed(const std::string& what) {
  return std::unexpected(StorageError::corrupted("Savepoint record " + what));
}

// Reads a record front to back; every read is checked against the record's length.
class Cursor {
public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t position() const { return position_; }
  // Returns a view into the record, valid only while the caller's bytes are. `position_` never
  // exceeds the size, so the subtraction cannot wrap, whereas adding `n` to the position could.
  std::expected<std::span<const std::uint8_t>, StorageError> take(std::size_t n, const char* what) {
    if (bytes_.size() - position_ < n)
      return malformed(fmt::format("of {} bytes ends inside its {} (at byte {})", bytes_.size(),
                                   what, position_));
    const auto out = bytes_.subspan(position_, n);
    position_ += n;
    return out;
  }
  std::expected<std::uint64_t, StorageError> u64(const char* what) {
    auto b = take(8, what);
    if (!b) return std::unexpected(b.error());
    return load_u64(b->first<8>());
  }
  std::expected<std::uint32_t, StorageError> u32(const char* what) {
    auto b = take(4, what);
    if (!b) return std::unexpected(b.error());
    return load_u32(b->first<4>());
  }
  // A presence byte and a 32-byte root slot, read only when the byte is 1.
  std::expected<std::optional<TreeRoot>, StorageError> root(const char* what) {
    auto present = take(1, what);
    if (!present) return std::unexpected(present.error());
    const auto flag = (*present)[0];
    if (flag > 1) return malformed(fmt::format("has presence byte {} for its {}", flag, what));
    // The slot is consumed even when the root is absent, which keeps later fields at fixed
    // offsets. Its content is then ignored.
    auto slot = take(TreeRoot::kSize, what);
    if (!slot) return std::unexpected(slot.error());
    if (flag == 0) return std::optional<TreeRoot>();
    return std::optional(TreeRoot::from_bytes(slot->first<TreeRoot::kSize>()));
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Writes 33 bytes in either case: the presence byte and a 32-byte slot, zeroed when there is no
// root.
void put_root(std::vector<std::uint8_t>& out, const std::optional<TreeRoot>& root) {
  out.push_back(root ? 1 : 0);
  const auto bytes = root ? root->to_bytes() : std::array<std::uint8_t, TreeRoot::kSize>{};
  out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

std::expected<SerializedSavepoint, StorageError>
SerializedSavepoint::from_bytes(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  SerializedSavepoint s;
  auto version = in.take(1, "version");
  if (!version) return std::unexpected(version.error());
  s.version = (*version)[0];
  // Checked before anything else is read, because the version decides which fields follow.
  if (s.version != 2 && s.version != 3) return malformed(fmt::format("has version {}", s.version));
  auto id = in.u64("id");
  if (!id) return std::unexpected(id.error());
  auto transaction = in.u64("transaction id");
  if (!transaction) return std::unexpected(transaction.error());
  auto user = in.root("user root");
  if (!user) return std::unexpected(user.error());
  s.id = *id;
  s.transaction_id = *transaction;
  s.user_root = *user;
  // The shared part is 1 + 8 + 8 + 33 = 50 bytes. Version 2 adds two roots and two counts, 33 + 33
  // + 4 + 4, so its region states start at byte 124.
  if (s.version == 2) {
    auto system = in.root("system root");
    if (!system) return std::unexpected(system.error());
    auto freed = in.root("freed root");
    if (!freed) return std::unexpected(freed.error());
    auto regions = in.u32("region count");
    if (!regions) return std::unexpected(regions.error());
    auto length = in.u32("state length");
    if (!length) return std::unexpected(length.error());
    // The states must fit in what is left before any is copied.
    if (static_cast<std::uint64_t>(*regions) * *length != bytes.size() - in.position())
      return malformed(fmt::format("of {} bytes does not end after its {} region states of {} "
                                   "bytes",
                                   bytes.size(), *regions, *length));
    s.system_root = *system;
    s.freed_root = *freed;
    s.region_states.reserve(*regions);
    for (std::uint32_t i = 0; i < *regions; ++i) {
      auto state = in.take(*length, "region states");
      if (!state) return std::unexpected(state.error());
      s.region_states.emplace_back(state->begin(), state->end());
    }
  }
  // Refuses trailing bytes: a version 3 record of 51 bytes is `Corrupted`, since reading stops at
  // 50.
  if (in.position() != bytes.size())
    return malformed(fmt::format("of version {} is {} bytes long, not {}", s.version, bytes.size(),
                                 in.position()));
  return s;
}

std::vector<std::uint8_t> SerializedSavepoint::to_bytes() const {
  KESTRUM_INVARIANT(version == 2 || version == 3, "a savepoint record of an unknown version");
  std::vector<std::uint8_t> out;
  out.push_back(version);
  put_u64(out, id);
  put_u64(out, transaction_id);
  put_root(out, user_root);
  // System root, freed root and region states are not written for version 3, even if the struct
  // holds some.
  if (version == 3) return out;
  put_root(out, system_root);
  put_root(out, freed_root);
  // The record stores one length for all states, taken from the first, or 0 when there are none.
  // Two states of 928 bytes give a record of 124 + 2 * 928 = 1980 bytes.
  const std::size_t length = region_states.empty() ? 0 : region_states.front().size();
  put_u32(out, static_cast<std::uint32_t>(region_states.size()));
  put_u32(out, static_cast<std::uint32_t>(length));
  for (const auto& state : region_states) {
    KESTRUM_INVARIANT(state.size() == length, "region states of a savepoint differ in length");
    out.insert(out.end(), state.begin(), state.end());
  }
  return out;
}

// Moving a savepoint leaves the source with a null tracker, so the registration is released once,
// by the final owner. A panic is reported here because an exception leaving a destructor would end
// the process.
Savepoint::~Savepoint() {
  if (kind_ != SavepointKind::Ephemeral || !tracker_) return;
  try {
    tracker_->release_savepoint(record_.id, record_.transaction_id);
  } catch (const platform::Panic& p) {
    platform::report_panic(p);
  }
}

// The size test has to precede `first<8>()`, which requires 8 bytes to be present.
std::expected<SavepointId, StorageError> savepoint_id_from_bytes(std::span<const std::uint8_t> b) {
  if (b.size() != 8)
    return std::unexpected(
        StorageError::corrupted(fmt::format("a savepoint id of {} bytes, not 8", b.size())));
  return load_u64(b.first<8>());
}

// The inverse of `savepoint_id_from_bytes`: id 258 is stored as 2, 1 and six zero bytes.
std::array<std::uint8_t, 8> savepoint_id_bytes(SavepointId id) {
  std::array<std::uint8_t, 8> out{};
  store_u64(out, id);
  return out;
}

} // namespace vora::tree_store::page_store
