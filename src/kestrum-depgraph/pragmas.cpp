#include "kestrum-depgraph/pragmas.hpp"

namespace kestrum_depgraph::pragmas {
namespace {

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
}

bool ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Passes blanks, then takes `word` when it stands whole at `at`.
bool take_word(std::string_view line, std::size_t& at, std::string_view word) {
  while (at < line.size() && blank(line[at])) ++at;
  if (line.substr(at, word.size()) != word) return false;
  const std::size_t end = at + word.size();
  if (end < line.size() && ident(line[end])) return false;
  at = end;
  return true;
}

} // namespace

FilePragmas scan_pragmas(std::string_view text) {
  FilePragmas found;
  if (text.find("pragma") == std::string_view::npos) return found;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t nl = text.find('\n', from);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(from, end - from);
    from = end + 1;
    std::size_t at = 0;
    while (at < line.size() && blank(line[at])) ++at;
    if (at >= line.size() || line[at] != '#') continue;
    ++at;
    if (!take_word(line, at, "pragma")) continue;
    if (take_word(line, at, "once"))
      found.once = true;
    else if (take_word(line, at, "GCC") && take_word(line, at, "dependency"))
      found.dependency = true;
  }
  return found;
}

} // namespace kestrum_depgraph::pragmas
