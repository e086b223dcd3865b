#include "kestrum-daemon/pipeline/pch_guard.hpp"

#include <sys/stat.h>

#include <span>
#include <vector>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/scanner.hpp"
#include "kestrum-depgraph/source_text.hpp"

namespace kestrum_daemon::pipeline {
namespace {

namespace pu = kestrum_core::path_util;
using kestrum_core::NormalizedPath;
using kestrum_depgraph::scanner::IncludeKind;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Walks the directories in gcc's order up to the first that holds the header itself; the first
// of them holding "name.gch" is the one gcc would take.
struct Search {
  std::string_view name;
  std::optional<std::string> found;

  // True once the search for this name is over.
  bool in(std::string_view dir) {
    const std::string header = pu::join(dir, name);
    if (std::string pch = header + ".gch"; exists(pch)) {
      found = std::move(pch);
      return true;
    }
    return exists(header);
  }
  bool in(std::span<const NormalizedPath> dirs) {
    for (const NormalizedPath& d : dirs)
      if (in(d.path())) return true;
    return false;
  }
};

// `first_dir` is the includer's directory for a quoted name, none for an angled one.
std::optional<std::string> find_pch(const kestrum_depgraph::context::CompileContext& c,
                                    std::string_view name,
                                    std::optional<std::string_view> first_dir) {
  Search s{name, std::nullopt};
  if (!name.empty() && name.front() == '/') {
    if (std::string pch = std::string(name) + ".gch"; exists(pch)) return pch;
    return std::nullopt;
  }
  if (first_dir && (s.in(*first_dir) || s.in(c.iquote))) return s.found;
  if (s.in(c.user) || s.in(c.system)) return s.found;
  s.in(c.after);
  return s.found;
}

// The directives before the text's first token: gcc takes no precompiled header after that
// point, so no later include needs a look. Comments, blanks and directive lines (with their
// continuations) are skipped; a byte-order mark is blank.
std::string_view directive_prefix(std::string_view t) {
  std::size_t i = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto skip_block_comment = [&] {
    const std::size_t end = t.find("*/", i + 2);
    i = end == std::string_view::npos ? t.size() : end + 2;
  };
  while (i < t.size()) {
    const char ch = t[i];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
      ++i;
    } else if (t.substr(i, 2) == "/*") {
      skip_block_comment();
    } else if (t.substr(i, 2) == "//") {
      const std::size_t end = t.find('\n', i);
      i = end == std::string_view::npos ? t.size() : end + 1;
    } else if (ch == '#') {
      // To the end of the line, over backslash-newlines and block comments inside it.
      while (i < t.size() && t[i] != '\n') {
        if (t.substr(i, 2) == "/*") {
          skip_block_comment();
        } else if (t.substr(i, 2) == "\\\n") {
          i += 2;
        } else if (t.substr(i, 3) == "\\\r\n") {
          i += 3;
        } else {
          ++i;
        }
      }
    } else {
      return t.substr(0, i);
    }
  }
  return t;
}

} // namespace

std::optional<std::string>
gcc_precompiled_header(const kestrum_depgraph::context::CompileContext& c, std::string_view cwd) {
  for (const std::string& written : c.written.force_includes)
    if (auto pch = find_pch(c, written, cwd)) return pch;
  auto text = kestrum_depgraph::source_text::read_source_text(c.source_file.path());
  if (!text) return std::nullopt;
  const auto source_dir = pu::parent(c.source_file.path());
  for (const auto& d : kestrum_depgraph::scanner::scan_includes_str(directive_prefix(*text))) {
    if (d.kind == IncludeKind::Computed) continue;
    const bool quoted = d.kind == IncludeKind::Quoted;
    std::optional<std::string_view> first;
    if (quoted) first = source_dir ? std::string_view(*source_dir) : std::string_view("/");
    if (auto pch = find_pch(c, d.name, first)) return pch;
  }
  return std::nullopt;
}

} // namespace kestrum_daemon::pipeline
