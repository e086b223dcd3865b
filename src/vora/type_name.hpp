// The stored name of a type, recorded in table definitions and compared when a table is opened
// again. Plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vora {

struct StorageError;

enum class TypeKind : std::uint8_t { Internal = 1, Custom = 2 };

// The name under which a type is recorded in table definitions.
struct TypeName {
  TypeKind classification = TypeKind::Internal;
  std::string name;

  // Decodes a stored record (classification byte, then the UTF-8 name). An empty record, an
  // unknown classification or a name that is not UTF-8 comes only from a damaged file and is
  // reported as `Corrupted`.
  static std::expected<TypeName, StorageError> from_bytes(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> to_bytes() const;

  friend bool operator==(const TypeName&, const TypeName&) = default;
};

} // namespace vora
