// What the encoder, decoder and diagnostic form need to know about a message type: whether it
// is a variant wrapper (a `value` that is a std::variant, numbered by position), a record with a
// field list (`each`), or a variant with one unnamed payload (`kUnnamed`). Compile-time only.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrum_protocol::fields {

template <typename T> struct IsStdVariant : std::false_type {};
template <typename... A> struct IsStdVariant<std::variant<A...>> : std::true_type {};

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};

template <typename T> struct IsPair : std::false_type {};
template <typename A, typename B> struct IsPair<std::pair<A, B>> : std::true_type {};

template <typename T>
concept VariantWrapper = requires(T t) {
  t.value;
}
&&IsStdVariant<decltype(T::value)>::value;

template <typename T>
concept Record = !VariantWrapper<T> && requires {
  T::kName;
};

template <typename T>
concept Unnamed = requires {
  T::kUnnamed;
};

} // namespace kestrum_protocol::fields
