#include "kestrum-depgraph/pragmas.hpp"

#include <string>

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

// The text as the compiler's tokens see it: line splices removed and each comment made one
// blank, as the compiler replaces them before it reads directives (a block comment spanning
// lines does not end the line it begins in; a comment opener inside a string or character
// literal opens nothing).
std::string plain_text(std::string_view text) {
  std::string spliced;
  spliced.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      std::size_t j = i + 1;
      while (j < text.size() && blank(text[j]) && text[j] != '\r') ++j;
      if (j < text.size() && text[j] == '\r') ++j;
      if (j < text.size() && text[j] == '\n') {
        i = j;
        continue;
      }
    }
    spliced += text[i];
  }
  std::string out;
  out.reserve(spliced.size());
  for (std::size_t i = 0; i < spliced.size();) {
    const char c = spliced[i];
    if (c == '"' || c == '\'') {
      out += c;
      for (++i; i < spliced.size() && spliced[i] != '\n'; ++i) {
        out += spliced[i];
        if (spliced[i] == '\\' && i + 1 < spliced.size() && spliced[i + 1] != '\n')
          out += spliced[++i];
        else if (spliced[i] == c) {
          ++i;
          break;
        }
      }
    } else if (spliced.compare(i, 2, "//") == 0) {
      out += ' ';
      while (i < spliced.size() && spliced[i] != '\n') ++i;
    } else if (spliced.compare(i, 2, "/*") == 0) {
      out += ' ';
      const std::size_t end = spliced.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? spliced.size() : end + 2;
      i = stop;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Whether `word` stands whole somewhere in `text`.
bool has_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !ident(text[at - 1])) && (end >= text.size() || !ident(text[end]))) return true;
  }
  return false;
}

// Whether `dependency` stands whole after the word `GCC` or `clang` (blanks between), as in
// a pragma written out or handed to a macro that makes one.
bool names_dependency(std::string_view text) {
  constexpr std::string_view kWord = "dependency";
  for (std::size_t at = text.find(kWord); at != std::string_view::npos;
       at = text.find(kWord, at + 1)) {
    const std::size_t end = at + kWord.size();
    if ((at > 0 && ident(text[at - 1])) || (end < text.size() && ident(text[end]))) continue;
    std::size_t before = at;
    while (before > 0 && (blank(text[before - 1]) || text[before - 1] == '\n')) --before;
    for (const std::string_view vendor : {std::string_view("GCC"), std::string_view("clang")})
      if (before >= vendor.size() && text.substr(before - vendor.size(), vendor.size()) == vendor &&
          (before == vendor.size() || !ident(text[before - vendor.size() - 1])))
        return true;
  }
  return false;
}

} // namespace

FilePragmas scan_pragmas(std::string_view raw) {
  FilePragmas found;
  if (raw.find("pragma") == std::string_view::npos &&
      raw.find("import") == std::string_view::npos &&
      raw.find("Pragma") == std::string_view::npos && raw.find('\\') == std::string_view::npos &&
      raw.find("dependency") == std::string_view::npos)
    return found;
  const std::string plain = plain_text(raw);
  const std::string_view text = plain;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t nl = text.find('\n', from);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(from, end - from);
    from = end + 1;
    std::size_t at = 0;
    while (at < line.size() && blank(line[at])) ++at;
    // The directive's `#`, or its digraph `%:`, or its trigraph `??=` (read under -trigraphs;
    // taken always, which only keeps more lines from being stored).
    if (line.substr(at, 1) == "#")
      at += 1;
    else if (line.substr(at, 2) == "%:")
      at += 2;
    else if (line.substr(at, 3) == "?\?=")
      at += 3;
    else
      continue;
    if (take_word(line, at, "import")) {
      found.imports = true;
      continue;
    }
    if (!take_word(line, at, "pragma")) continue;
    if (take_word(line, at, "once")) found.once = true;
  }
  if (names_dependency(text)) found.dependency = true;
  // A pragma made by the operator (or by a macro around it) is not read: its file counts as
  // holding the pragma whose word it holds anywhere.
  if (has_word(text, "_Pragma") || has_word(text, "__pragma")) {
    if (has_word(text, "dependency")) found.dependency = true;
    if (has_word(text, "once")) found.once = true;
  }
  return found;
}

} // namespace kestrum_depgraph::pragmas
