// Stored types: the interfaces every key and value type of the database meets, the stored
// type-name record, and the text key, byte string and unit types. Pure values and functions,
// callable from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vora/error.hpp"
#include "vora/type_name.hpp"

namespace vora {

// Every type that can be stored. `from_bytes` of a stored form gives a view of the value.
template <class T>
concept Value = requires(std::span<const std::uint8_t> bytes, const typename T::View& v) {
  typename T::View;
  { T::fixed_width() } -> std::same_as<std::optional<std::size_t>>;
  { T::alignment() } -> std::same_as<std::size_t>;
  T::from_bytes(bytes);
  { T::as_bytes(v) } -> std::same_as<std::span<const std::uint8_t>>;
  { T::type_name() } -> std::same_as<TypeName>;
};

// A value type that orders its stored forms.
template <class T>
concept Key = Value<T> && requires(std::span<const std::uint8_t> a) {
  { T::compare(a, a) } -> std::same_as<std::strong_ordering>;
};

// Text keys: UTF-8 text ordered by plain byte order (which is code-point order).
struct StrKey {
  using View = std::string_view;
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  static std::size_t alignment() { return 1; }
  // A stored text key that is not UTF-8 comes from a damaged page: `Corrupted`.
  static std::expected<std::string_view, StorageError>
  from_bytes(std::span<const std::uint8_t> bytes);
  static std::span<const std::uint8_t> as_bytes(const std::string_view& v) {
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
  }
  static TypeName type_name() { return {TypeKind::Internal, "&str"}; }
  // Plain byte order. A stored key that is not UTF-8 (only a damaged page holds one) is ordered
  // by its bytes too, so a search over a damaged page goes on and reports what it finds there.
  static std::strong_ordering compare(std::span<const std::uint8_t> a,
                                      std::span<const std::uint8_t> b);
};

// Byte strings, stored as they are. Not used as a key.
struct Bytes {
  using View = std::span<const std::uint8_t>;
  static std::optional<std::size_t> fixed_width() { return std::nullopt; }
  static std::size_t alignment() { return 1; }
  static View from_bytes(std::span<const std::uint8_t> bytes) { return bytes; }
  static std::span<const std::uint8_t> as_bytes(const View& v) { return v; }
  static TypeName type_name() { return {TypeKind::Internal, "&[u8]"}; }
};

// The unit type: a single value with an empty stored form.
struct Unit {
  struct View {};
  static std::optional<std::size_t> fixed_width() { return 0; }
  static std::size_t alignment() { return 1; }
  static View from_bytes(std::span<const std::uint8_t>) { return {}; }
  static std::span<const std::uint8_t> as_bytes(const View&) { return {}; }
  static TypeName type_name() { return {TypeKind::Internal, "()"}; }
  static std::strong_ordering compare(std::span<const std::uint8_t>,
                                      std::span<const std::uint8_t>) {
    return std::strong_ordering::equal;
  }
};

static_assert(Key<StrKey>);
static_assert(Value<Bytes>);
static_assert(Key<Unit>);

} // namespace vora
