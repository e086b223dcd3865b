// Unicode white space and alphanumeric tests over UTF-8 text, as the directive and dependency
// parsers trim and split it. Pure functions over valid UTF-8, callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrum_depgraph::unicode_text {

// The code point starting at `text[pos]` and its length in bytes (the text must be valid UTF-8).
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint decode_at(std::string_view text, std::size_t pos);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Alphabetic, or a number of category Nd, Nl or No.
bool is_unicode_alnum(char32_t c);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

} // namespace kestrum_depgraph::unicode_text
