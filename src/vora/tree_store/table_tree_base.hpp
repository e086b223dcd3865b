// Table definitions: the stored record that ties a table name to its tree (kind, entry count,
// root, and the widths, alignments and type names of its key and value types), the checks that
// compare a stored definition with the types a caller expects, and the engine's system tables.
// Plain values and pure functions, callable from any thread. A stored record that does not
// decode comes from a damaged page and is `Corrupted`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vora/error.hpp"
#include "vora/page_lists.hpp"
#include "vora/tree_store/btree_checksums.hpp"
#include "vora/tree_store/tree_root.hpp"
#include "vora/types.hpp"

namespace vora::tree_store {

// Stored kind codes; 1 and 2 belonged to an older layout.
inline constexpr std::uint8_t kNormalTableCode = 3;
inline constexpr std::uint8_t kMultimapTableCode = 4;
inline constexpr std::size_t kDefinitionHeaderSize = 64;

struct InternalTableDefinition {
  TableKind kind = TableKind::Normal;
  std::uint64_t table_length = 0;
  std::optional<TreeRoot> root;
  std::optional<std::uint64_t> key_width;
  std::optional<std::uint64_t> value_width;
  std::uint64_t key_alignment = 1;
  std::uint64_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  template <Key K, Value V>
  static InternalTableDefinition make(TableKind kind, std::optional<TreeRoot> root,
                                      std::uint64_t length) {
    auto width = [](std::optional<std::size_t> w) -> std::optional<std::uint64_t> {
      if (!w) return std::nullopt;
      return static_cast<std::uint64_t>(*w);
    };
    return {kind,
            length,
            root,
            width(K::fixed_width()),
            width(V::fixed_width()),
            K::alignment(),
            V::alignment(),
            K::type_name(),
            V::type_name()};
  }

  // Widths, alignments and the key type-name length must each fit in 32 bits (an internal
  // failure otherwise).
  std::vector<std::uint8_t> to_bytes() const;
  // Too short, an unknown kind, or a type-name record that runs past the value: `Corrupted`.
  static std::expected<InternalTableDefinition, StorageError> from_bytes(ByteView bytes);

  const TypeName& private_key_type() const { return key_type; }
  const TypeName& private_value_type() const { return value_type; }
  friend bool operator==(const InternalTableDefinition&, const InternalTableDefinition&) = default;
};

// The kind, then the alignments, which must be 1.
std::expected<void, TableError> check_match_untyped(const InternalTableDefinition& definition,
                                                    TableKind expected, std::string_view name);

// The untyped check, then the type names, then the fixed widths, against K and V.
template <Key K, Value V>
std::expected<void, TableError> check_match(const InternalTableDefinition& definition,
                                            TableKind expected, std::string_view name) {
  if (auto untyped = check_match_untyped(definition, expected, name); !untyped) return untyped;
  if (definition.key_type != K::type_name() || definition.value_type != V::type_name())
    return std::unexpected(TableError{
        TableTypeMismatch{std::string(name), definition.key_type, definition.value_type}});
  auto same = [](std::optional<std::uint64_t> stored, std::optional<std::size_t> wanted) {
    return stored.has_value() == wanted.has_value() && (!stored || *stored == *wanted);
  };
  if (!same(definition.key_width, K::fixed_width()))
    return std::unexpected(TableError{
        DefinitionMismatch{K::type_name(), definition.key_width, definition.key_alignment}});
  if (!same(definition.value_width, V::fixed_width()))
    return std::unexpected(TableError{
        DefinitionMismatch{V::type_name(), definition.value_width, definition.value_alignment}});
  return {};
}

// A table as callers name it: its name and, as template arguments, its key and value types.
template <Key K, Value V> struct TableDefinition {
  using KeyType = K;
  using ValueType = V;
  std::string_view name;
};

// The system tables, in the system table tree.
inline constexpr TableDefinition<AllocatorStateKeyType, Bytes> ALLOCATOR_STATE{"allocator_state"};
inline constexpr TableDefinition<Unit, SavepointIdType> NEXT_SAVEPOINT_ID{"next_savepoint_id"};
inline constexpr TableDefinition<SavepointIdType, SerializedSavepointType> PERSISTENT_SAVEPOINTS{
    "persistent_savepoints"};
inline constexpr TableDefinition<PaginatedKey, PageListValue> DATA_PAGES_ALLOCATED{
    "data_pages_allocated"};
inline constexpr TableDefinition<PaginatedKey, PageListValue> DATA_PAGES_UNREACHABLE{
    "data_pages_unreachable"};
inline constexpr TableDefinition<PaginatedKey, PageListValue> SYSTEM_PAGES_UNREACHABLE{
    "system_pages_unreachable"};

} // namespace vora::tree_store
