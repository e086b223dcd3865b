#include "kestrum-daemon/pipeline/pch_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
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

// Whether `memory` vouches that nothing lies at `dir` joined with `name.gch`.
bool absent_under(GchMemory& memory, std::string_view dir, std::string_view name) {
  const std::string path = pu::join(dir, std::string(name) + ".gch");
  const auto parent = pu::parent(path);
  const auto base = pu::file_name(path);
  if (!parent || !base) return false;
  const std::vector<std::string>* names = memory.gch_names(std::string(*parent));
  return names && !std::binary_search(names->begin(), names->end(), *base);
}

// Whether `memory` vouches that no directory gcc would search for `name` holds `name.gch`: then
// gcc takes none for it, wherever the header itself lies.
bool vouched_absent(GchMemory& memory, const kestrum_depgraph::context::CompileContext& c,
                    std::string_view name, std::optional<std::string_view> first_dir) {
  if (!name.empty() && name.front() == '/') return absent_under(memory, "/", name);
  auto all_absent = [&](std::span<const NormalizedPath> dirs) {
    return std::all_of(dirs.begin(), dirs.end(), [&](const NormalizedPath& d) {
      return absent_under(memory, d.path(), name);
    });
  };
  if (first_dir && !(absent_under(memory, *first_dir, name) && all_absent(c.iquote))) return false;
  return all_absent(c.user) && all_absent(c.system) && all_absent(c.after);
}

// What one guard call knows beforehand: with every directory it may search known to hold no
// ".gch", a name without a directory part needs no look at all.
struct Known {
  GchMemory* memory = nullptr;
  bool dirs_clear = false;

  Known(GchMemory* m, const kestrum_depgraph::context::CompileContext& c,
        std::span<const std::string_view> first_dirs)
      : memory(m) {
    if (!memory) return;
    auto clear = [&](std::string_view d) {
      const std::vector<std::string>* names = memory->gch_names(std::string(d));
      return names && names->empty();
    };
    auto all_clear = [&](std::span<const NormalizedPath> dirs) {
      return std::all_of(dirs.begin(), dirs.end(),
                         [&](const NormalizedPath& d) { return clear(d.path()); });
    };
    dirs_clear = std::all_of(first_dirs.begin(), first_dirs.end(), clear) && all_clear(c.iquote) &&
                 all_clear(c.user) && all_clear(c.system) && all_clear(c.after);
  }
  bool vouches(const kestrum_depgraph::context::CompileContext& c, std::string_view name,
               std::optional<std::string_view> first_dir) const {
    if (!memory) return false;
    if (dirs_clear && !name.empty() && name.find('/') == std::string_view::npos) return true;
    return vouched_absent(*memory, c, name, first_dir);
  }
};

// `first_dir` is the includer's directory for a quoted name, none for an angled one.
std::optional<std::string> find_pch(const kestrum_depgraph::context::CompileContext& c,
                                    std::string_view name,
                                    std::optional<std::string_view> first_dir, const Known& known) {
  if (known.vouches(c, name, first_dir)) return std::nullopt;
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
gcc_precompiled_header(const kestrum_depgraph::context::CompileContext& c, std::string_view cwd,
                       GchMemory* memory) {
  const auto source_dir = pu::parent(c.source_file.path());
  // The first directories: the source's for quoted names, the working directory for force
  // includes (when there are any).
  const std::string_view firsts[] = {source_dir ? *source_dir : std::string_view("/"), cwd};
  const Known known(memory, c, std::span(firsts).first(c.written.force_includes.empty() ? 1 : 2));
  for (const std::string& written : c.written.force_includes)
    if (auto pch = find_pch(c, written, cwd, known)) return pch;
  auto text = kestrum_depgraph::source_text::read_source_text(c.source_file.path());
  if (!text) return std::nullopt;
  for (const auto& d : kestrum_depgraph::scanner::scan_includes_str(directive_prefix(*text))) {
    if (d.kind == IncludeKind::Computed) continue;
    const bool quoted = d.kind == IncludeKind::Quoted;
    std::optional<std::string_view> first;
    if (quoted) first = source_dir ? std::string_view(*source_dir) : std::string_view("/");
    if (auto pch = find_pch(c, d.name, first, known)) return pch;
  }
  return std::nullopt;
}

} // namespace kestrum_daemon::pipeline
