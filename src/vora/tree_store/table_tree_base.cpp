/*
 * Turns table definitions into their stored bytes and back, and makes the part of the comparison
 * with a caller's expectations that needs no key or value type. A record is a 64-byte header with
 * fixed offsets, then the key and value type-name records, so to_bytes and from_bytes must agree
 * on each offset. Encoding treats an oversized field as a broken invariant, while decoding returns
 * an error for bad bytes, since those come from storage.
 */
#include "vora/tree_store/table_tree_base.hpp"

#include <limits>

#include "platform/panic.hpp"
#include "vora/tree_store/page_store/le.hpp"

namespace vora::tree_store {

namespace {

using page_store::load_u32;
using page_store::load_u64;
using page_store::store_u32;
using page_store::store_u64;

// Checks before the cast because a silent cut would store a wrong but readable number: 4294967296
// would become 0.
std::uint32_t narrow(std::uint64_t v) {
  KESTRUM_INVARIANT(v <= std::numeric_limits<std::uint32_t>::max(),
                    "table definition field does not fit in 32 bits");
  return static_cast<std::uint32_t>(v);
}

// The flag byte keeps an absent width apart from a width of 0: absent is five zero bytes, a width
// of 0 is a 1 and four zero bytes.
void put_width(std::span<std::uint8_t, 5> out, std::optional<std::uint64_t> width) {
  out[0] = width ? 1 : 0;
  store_u32(out.subspan<1, 4>(), width ? narrow(*width) : 0);
}

std::optional<std::uint64_t> get_width(std::span<const std::uint8_t, 5> in) {
  if (in[0] == 0) return std::nullopt;
  return load_u32(in.subspan<1, 4>());
}

StorageError bad_definition(std::string_view what) {
  return StorageError::corrupted(fmt::format("stored table definition {}", what));
}

} // namespace

std::vector<std::uint8_t> InternalTableDefinition::to_bytes() const {
  const auto key_name = key_type.to_bytes();
  const auto value_name = value_type.to_bytes();
  std::vector<std::uint8_t> out(kDefinitionHeaderSize, 0);
  const std::span<std::uint8_t> head(out);
  head[0] = kind == TableKind::Normal ? kNormalTableCode : kMultimapTableCode;
  store_u64(head.subspan<1, 8>(), table_length);
  // Without a root, bytes 10 to 41 stay zero because the buffer starts zero-filled.
  head[9] = root ? 1 : 0;
  if (root) {
    const auto r = root->to_bytes();
    std::copy(r.begin(), r.end(), head.begin() + 10);
  }
  put_width(head.subspan<42, 5>(), key_width);
  put_width(head.subspan<47, 5>(), value_width);
  store_u32(head.subspan<52, 4>(), narrow(key_alignment));
  store_u32(head.subspan<56, 4>(), narrow(value_alignment));
  // The length counts the whole type-name record, classification byte included, so a key type
  // named "k" stores 2. The value record needs no length, as it runs to the end.
  store_u32(head.subspan<60, 4>(), narrow(key_name.size()));
  out.insert(out.end(), key_name.begin(), key_name.end());
  out.insert(out.end(), value_name.begin(), value_name.end());
  return out;
}

std::expected<InternalTableDefinition, StorageError>
InternalTableDefinition::from_bytes(ByteView bytes) {
  if (bytes.size() < kDefinitionHeaderSize)
    return std::unexpected(bad_definition(fmt::format("of {} bytes", bytes.size())));
  InternalTableDefinition d;
  if (bytes[0] == kNormalTableCode) {
    d.kind = TableKind::Normal;
  } else if (bytes[0] == kMultimapTableCode) {
    d.kind = TableKind::Multimap;
  } else {
    return std::unexpected(bad_definition(fmt::format("has kind {}", bytes[0])));
  }
  d.table_length = load_u64(bytes.subspan<1, 8>());
  if (bytes[9] != 0) d.root = TreeRoot::from_bytes(bytes.subspan<10, TreeRoot::kSize>());
  d.key_width = get_width(bytes.subspan<42, 5>());
  d.value_width = get_width(bytes.subspan<47, 5>());
  d.key_alignment = load_u32(bytes.subspan<52, 4>());
  d.value_alignment = load_u32(bytes.subspan<56, 4>());
  const std::uint64_t key_name_length = load_u32(bytes.subspan<60, 4>());
  // The size check at the top keeps this subtraction from wrapping. In a 72-byte record 8 bytes
  // follow the header, so a length of 9 is refused before subspan could run past the end.
  if (key_name_length > bytes.size() - kDefinitionHeaderSize)
    return std::unexpected(bad_definition("has a key type name past its end"));
  auto key_type = TypeName::from_bytes(bytes.subspan(kDefinitionHeaderSize, key_name_length));
  if (!key_type) return std::unexpected(key_type.error());
  auto value_type = TypeName::from_bytes(bytes.subspan(kDefinitionHeaderSize + key_name_length));
  if (!value_type) return std::unexpected(value_type.error());
  d.key_type = std::move(*key_type);
  d.value_type = std::move(*value_type);
  return d;
}

// Kind is compared before alignment, so a table of the wrong kind is reported as that even if its
// alignment is off too.
std::expected<void, TableError> check_match_untyped(const InternalTableDefinition& definition,
                                                    TableKind expected, std::string_view name) {
  if (definition.kind == TableKind::Multimap && expected == TableKind::Normal)
    return std::unexpected(TableError{TableIsMultimap{std::string(name)}});
  if (definition.kind == TableKind::Normal && expected == TableKind::Multimap)
    return std::unexpected(TableError{TableIsNotMultimap{std::string(name)}});
  if (definition.key_alignment != 1)
    return std::unexpected(TableError{
        DefinitionMismatch{definition.key_type, definition.key_width, definition.key_alignment}});
  if (definition.value_alignment != 1)
    return std::unexpected(TableError{DefinitionMismatch{
        definition.value_type, definition.value_width, definition.value_alignment}});
  return {};
}

} // namespace vora::tree_store
