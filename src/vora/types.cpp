/*
 * Encodes and decodes the stored form of a type name, and checks and orders stored text keys. A
 * type-name record is one kind byte followed by the name's bytes, with no length field, so the
 * span given to the decoder must end where the name ends. Decoding reports damage as an error
 * value, while comparing has no way to fail.
 */
#include "vora/types.hpp"

#include <algorithm>
#include <cstring>

#include "platform/utf8.hpp"
#include "vora/error.hpp"

namespace vora {

std::expected<TypeName, StorageError> TypeName::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(StorageError::corrupted("empty type name record"));
  TypeKind kind;
  if (bytes[0] == 1) {
    kind = TypeKind::Internal;
  } else if (bytes[0] == 2) {
    kind = TypeKind::Custom;
  } else {
    return std::unexpected(
        StorageError::corrupted(fmt::format("unknown type classification {}", bytes[0])));
  }
  const auto name = platform::as_chars(bytes.subspan(1));
  if (!platform::is_valid_utf8(name))
    return std::unexpected(StorageError::corrupted("type name is not valid UTF-8"));
  return TypeName{kind, std::string(name)};
}

std::vector<std::uint8_t> TypeName::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(1 + name.size());
  out.push_back(static_cast<std::uint8_t>(classification));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

std::expected<std::string_view, StorageError>
StrKey::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto text = platform::as_chars(bytes);
  if (!platform::is_valid_utf8(text))
    return std::unexpected(StorageError::corrupted("stored text key is not valid UTF-8"));
  return text;
}

std::strong_ordering StrKey::compare(std::span<const std::uint8_t> a,
                                     std::span<const std::uint8_t> b) {
  const auto common = std::min(a.size(), b.size());
  // memcmp must not be given the null pointer an empty span may hold, so with no common bytes the
  // lengths alone decide.
  if (common != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Equal up to here, so the shorter key sorts first.
  return a.size() <=> b.size();
}

} // namespace vora
