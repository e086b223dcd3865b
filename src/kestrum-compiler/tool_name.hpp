// Name pieces of tool paths (operands follow `kestrum_core::path_util`) and the small text rules
// the command-line analyses share. Pure functions over text, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_compiler {

// Tool rules: the file name is the text after the last "/" or "\" (a tool may be named by a
// Windows path); the stem is the name up to its last ".". `dot_file` says what a name whose only
// "." is its first character gives: the empty stem (compiler families) or the whole name
// (linker families).
enum class LeadingDot { EmptyStem, WholeName };
std::string_view tool_file_name(std::string_view path);
std::string_view tool_stem(std::string_view path, LeadingDot dot_file);

// ASCII upper case; other bytes unchanged.
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list)
    if (text == item) return true;
  return false;
}

template <std::size_t N>
bool has_prefix_in(std::string_view text, const std::array<std::string_view, N>& list) {
  for (std::string_view item : list)
    if (text.starts_with(item)) return true;
  return false;
}

// Appends the pieces of `text` between commas, empty ones included ("a,,b" gives three).
template <typename Piece> void split_commas(std::string_view text, std::vector<Piece>& out) {
  std::size_t from = 0;
  while (true) {
    const auto comma = text.find(',', from);
    out.emplace_back(text.substr(from, comma == std::string_view::npos ? comma : comma - from));
    if (comma == std::string_view::npos) return;
    from = comma + 1;
  }
}

} // namespace kestrum_compiler
