// Strict and lossy UTF-8: validation with the position and length of the first ill-formed
// sequence, and conversion that replaces each maximal ill-formed sequence with U+FFFD.
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the ill-formed sequence; absent when the input ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string message() const;
};

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  return validate_utf8(bytes).has_value();
}

// The text with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

inline std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

} // namespace platform
