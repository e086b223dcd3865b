/*
 * Cuts tool paths into file name and stem, and compares text with only ASCII letters folded,
 * whatever the locale.
 */
#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler {

std::string_view tool_file_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The result is a view into `path`. "/usr/bin/ld.lld" gives "ld"; ".gcc" gives ".gcc" with
// WholeName and an empty stem otherwise.
std::string_view tool_stem(std::string_view path, LeadingDot dot_file) {
  const std::string_view name = tool_file_name(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return name;
  if (dot == 0 && dot_file == LeadingDot::WholeName) return name;
  return name.substr(0, dot);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

} // namespace kestrum_compiler
