#include "kestrum-daemon/toolchain/pch_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/args.hpp"
#include "kestrum-depgraph/scanner.hpp"
#include "kestrum-depgraph/source_text.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace pu = kestrum_core::path_util;
using kestrum_core::NormalizedPath;
using kestrum_depgraph::scanner::IncludeKind;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Walks the directories in gcc's order up to the first that holds the header itself; every one
// of them holding "name.gch" on the way gives a precompiled header gcc may take (it takes the
// first valid one), each standing for that header.
struct Search {
  std::string_view name;
  std::vector<PchUse> found;
  std::optional<std::string> header;

  // True once the search for this name is over.
  bool in(std::string_view dir) {
    std::string path = pu::join(dir, name);
    if (std::string pch = path + ".gch"; exists(pch)) found.push_back(PchUse{std::move(pch), {}});
    if (!exists(path)) return false;
    header = std::move(path);
    return true;
  }
  bool in(std::span<const NormalizedPath> dirs) {
    for (const NormalizedPath& d : dirs)
      if (in(d.path())) return true;
    return false;
  }
  std::vector<PchUse> uses() && {
    for (PchUse& u : found) u.header = header;
    return std::move(found);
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
std::vector<PchUse> find_pch(const kestrum_depgraph::context::CompileContext& c,
                             std::string_view name, std::optional<std::string_view> first_dir,
                             const Known& known) {
  if (known.vouches(c, name, first_dir)) return {};
  Search s{name, {}, std::nullopt};
  if (!name.empty() && name.front() == '/') {
    if (std::string pch = std::string(name) + ".gch"; exists(pch))
      s.found.push_back(PchUse{std::move(pch), {}});
    if (exists(std::string(name))) s.header = std::string(name);
    return std::move(s).uses();
  }
  if (!(first_dir && (s.in(*first_dir) || s.in(c.iquote))))
    if (!s.in(c.user) && !s.in(c.system)) s.in(c.after);
  return std::move(s).uses();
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

std::vector<PchUse> gcc_precompiled_headers(const kestrum_depgraph::context::CompileContext& c,
                                            std::string_view cwd, GchMemory* memory) {
  std::vector<PchUse> out;
  const auto add = [&](std::vector<PchUse> found) {
    for (PchUse& u : found)
      if (std::none_of(out.begin(), out.end(), [&](const PchUse& o) { return o.gch == u.gch; }))
        out.push_back(std::move(u));
  };
  const auto source_dir = pu::parent(c.source_file.path());
  // The first directories: the source's for quoted names, the working directory for force
  // includes (when there are any).
  const std::string_view firsts[] = {source_dir ? *source_dir : std::string_view("/"), cwd};
  const Known known(memory, c, std::span(firsts).first(c.written.force_includes.empty() ? 1 : 2));
  for (const std::string& written : c.written.force_includes) add(find_pch(c, written, cwd, known));
  auto text = kestrum_depgraph::source_text::read_source_text(c.source_file.path());
  if (!text) return out;
  for (const auto& d : kestrum_depgraph::scanner::scan_includes_str(directive_prefix(*text))) {
    if (d.kind == IncludeKind::Computed) continue;
    const bool quoted = d.kind == IncludeKind::Quoted;
    std::optional<std::string_view> first;
    if (quoted) first = source_dir ? std::string_view(*source_dir) : std::string_view("/");
    add(find_pch(c, d.name, first, known));
  }
  return out;
}

std::vector<NormalizedPath> clang_pch_places(const kestrum_depgraph::context::CompileContext& c,
                                             std::string_view cwd) {
  std::vector<NormalizedPath> out;
  for (const std::string& written : c.written.force_includes) {
    const std::string header = kestrum_depgraph::args::resolve_operand(written, cwd).path();
    for (const char* ext : {".pch", ".gch"}) out.emplace_back(header + ext);
  }
  return out;
}

std::vector<PchUse> clang_precompiled_headers(const kestrum_depgraph::context::CompileContext& c,
                                              std::string_view cwd) {
  std::vector<PchUse> out;
  const std::vector<NormalizedPath> places = clang_pch_places(c, cwd);
  for (std::size_t i = 0; i * 2 < places.size(); ++i) {
    for (std::size_t k = i * 2; k < i * 2 + 2; ++k) {
      struct stat st {};
      if (::stat(places[k].path().c_str(), &st) != 0) continue;
      PchUse use{places[k].path(), std::nullopt};
      if (i < c.force_includes.size()) use.header = c.force_includes[i].path();
      out.push_back(std::move(use));
      break;
    }
  }
  return out;
}

std::optional<std::string>
gcc_precompiled_header(const kestrum_depgraph::context::CompileContext& c, std::string_view cwd,
                       GchMemory* memory) {
  std::vector<PchUse> uses = gcc_precompiled_headers(c, cwd, memory);
  if (uses.empty()) return std::nullopt;
  return std::move(uses.front().gch);
}

std::optional<std::string> key_precompiled_headers(kestrum_depgraph::context::CompileContext& c,
                                                   const std::vector<PchUse>& uses) {
  const auto add = [&](NormalizedPath p) {
    if (std::find(c.force_includes.begin(), c.force_includes.end(), p) == c.force_includes.end())
      c.force_includes.push_back(std::move(p));
  };
  for (const PchUse& use : uses) {
    auto files = pch_files(use);
    if (!files) return std::move(files.error());
    for (NormalizedPath& f : *files) add(std::move(f));
    if (use.header) add(NormalizedPath(*use.header));
  }
  return std::nullopt;
}

std::expected<std::vector<NormalizedPath>, std::string> pch_files(const PchUse& use) {
  struct stat st {};
  if (::stat(use.gch.c_str(), &st) != 0)
    return std::unexpected(fmt::format("{} went away while the compile was keyed", use.gch));
  if (!S_ISDIR(st.st_mode)) return std::vector<NormalizedPath>{NormalizedPath(use.gch)};
  // gcc tries every file of a ".gch" directory: each is an input, and a directory without one
  // would be told of a file appearing in it by no watch on any input.
  std::vector<NormalizedPath> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(use.gch, ec)) {
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec)) files.emplace_back(entry.path().native());
  }
  if (ec) return std::unexpected(fmt::format("{} cannot be listed: {}", use.gch, ec.message()));
  if (files.empty())
    return std::unexpected(
        fmt::format("{} is a precompiled-header directory without a file", use.gch));
  std::sort(files.begin(), files.end(),
            [](const NormalizedPath& a, const NormalizedPath& b) { return a.path() < b.path(); });
  return files;
}

} // namespace kestrum_daemon::toolchain
