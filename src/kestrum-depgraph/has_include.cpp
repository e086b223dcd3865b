#include "kestrum-depgraph/has_include.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/directive_words.hpp"

namespace kestrum_depgraph::has_include {
namespace {

constexpr std::string_view kProbe = "__has_include";
constexpr std::string_view kProbeNext = "__has_include_next";

// Whether `word` is the operand of `defined`: the word before it on its line is `defined`, with
// blanks, comments or one `(` between.
bool tested_by_defined(const DirectiveWords& w, const std::optional<Word>& prev, const Word& word) {
  if (!prev || prev->line_at != word.line_at || prev->text != "defined") return false;
  std::size_t at = w.skip_blanks(prev->at + prev->text.size());
  if (at < word.at && w.text()[at] == '(') at = w.skip_blanks(at + 1);
  return at == word.at;
}

// A header name written at `at` (`"name"` or `<name>`) and closed by `)`: the operand and where
// the text goes on.
struct Written {
  ProbeOperand op;
  std::size_t end = 0;
};
std::optional<Written> written_operand(const DirectiveWords& w, std::size_t at) {
  const std::string_view text = w.text();
  if (at >= text.size() || (text[at] != '"' && text[at] != '<')) return std::nullopt;
  const char close = text[at] == '"' ? '"' : '>';
  const std::size_t from = at + 1;
  std::size_t k = from;
  while (k < text.size() && text[k] != close && text[k] != '\n') ++k;
  if (k >= text.size() || text[k] != close || k == from) return std::nullopt;
  const std::size_t m = w.skip_blanks(k + 1);
  if (m >= text.size() || text[m] != ')') return std::nullopt;
  Written out;
  out.op.name.assign(text.substr(from, k - from));
  out.op.angled = close == '>';
  out.end = m + 1;
  return out;
}

// The text of a probe from its name on, for a message.
std::string probe_text(const DirectiveWords& w, std::size_t at) {
  const std::size_t stop = std::min(w.line_end(at), at + 80);
  return std::string(w.text().substr(at, stop - at));
}

} // namespace

ProbeScan scan_probes(std::string_view raw) {
  ProbeScan out;
  if (raw.find(kProbe) == std::string_view::npos && raw.find('\\') == std::string_view::npos)
    return out;
  const std::string text = without_splices(raw);
  if (text.find(kProbe) == std::string::npos) return out;
  DirectiveWords w(text);
  std::optional<Word> prev;
  // Where the `#define` whose record is last in `macros` begins.
  std::optional<std::size_t> macro_line;
  const auto cannot = [&](std::string why) {
    if (!out.unresolvable) out.unresolvable = std::move(why);
  };
  while (const std::optional<Word> word = w.next()) {
    const Word cur = *word;
    const std::optional<Word> before = std::exchange(prev, cur);
    if (cur.text != kProbe && cur.text != kProbeNext) continue;
    const LineDirective& line = *cur.line;
    if (line.kind == LineKind::Test || tested_by_defined(w, before, cur)) continue;
    const bool in_macro = line.kind == LineKind::Define;
    const std::size_t open = w.skip_blanks(cur.at + cur.text.size());
    if (open >= text.size() || text[open] != '(') {
      // Named, not asked; but a macro that stands for the name asks where it is used.
      if (in_macro) cannot(fmt::format("{} hands on {} without its operand", line.macro, cur.text));
      continue;
    }
    const std::size_t at = w.skip_blanks(open + 1);
    std::optional<Written> written = written_operand(w, at);
    if (written) written->op.next = cur.text == kProbeNext;
    if (!in_macro) {
      if (!written) {
        cannot(fmt::format("{} asks about no header name", probe_text(w, cur.at)));
        continue;
      }
      w.seek(written->end);
      if (std::find(out.operands.begin(), out.operands.end(), written->op) == out.operands.end())
        out.operands.push_back(std::move(written->op));
      continue;
    }
    // In a replacement: asked where the macro is used.
    MacroProbe probe;
    probe.next = cur.text == kProbeNext;
    if (written) {
      if (written->op.angled) {
        written->op.expanded = true;
        const auto pieces = expanded_identifiers(written->op.name);
        const bool built = std::any_of(pieces.begin(), pieces.end(), [&](const std::string& p) {
          return line.param_index(p).has_value();
        });
        if (built || !spelled_as_written(written->op.name)) {
          cannot(fmt::format("{} asks about a header name the macro {} builds",
                             probe_text(w, cur.at), line.macro));
          continue;
        }
      }
      w.seek(written->end);
      probe.written = std::move(written->op);
    } else {
      std::size_t end = at;
      while (end < text.size() && is_ident_char(text[end])) ++end;
      const std::optional<std::size_t> param =
          line.function_like ? line.param_index(std::string_view(text).substr(at, end - at))
                             : std::nullopt;
      const std::size_t close = w.skip_blanks(end);
      if (!param || close >= text.size() || text[close] != ')') {
        cannot(fmt::format("{} asks about no header name", probe_text(w, cur.at)));
        continue;
      }
      w.seek(close + 1);
      probe.param = *param;
    }
    if (macro_line != cur.line_at) {
      ProbeMacro m;
      m.name = std::string(line.macro);
      m.function_like = line.function_like;
      m.params = line.params.size();
      m.variadic = line.variadic;
      out.macros.push_back(std::move(m));
      macro_line = cur.line_at;
    }
    auto& probes = out.macros.back().probes;
    if (std::find(probes.begin(), probes.end(), probe) == probes.end())
      probes.push_back(std::move(probe));
  }
  return out;
}

std::vector<std::string> expanded_identifiers(std::string_view name) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < name.size();) {
    if (!is_ident_char(name[i])) {
      ++i;
      continue;
    }
    const bool number = name[i] >= '0' && name[i] <= '9';
    std::size_t end = i;
    while (end < name.size() && is_ident_char(name[end])) ++end;
    if (!number) {
      std::string piece(name.substr(i, end - i));
      if (std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(std::move(piece));
    }
    i = end;
  }
  return out;
}

bool spelled_as_written(std::string_view name) {
  if (name.empty() || name.find("//") != std::string_view::npos ||
      name.find("/*") != std::string_view::npos || name.find("->") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '/' || c == '.' || c == '+' || c == '-';
  });
}

namespace {

// The directories of the context in search order (iquote, user, system, after), without the
// unplaced ones, and how many of them are quote directories.
struct SearchDirs {
  std::vector<const NormalizedPath*> dirs;
  std::size_t quote = 0;
};

SearchDirs search_dirs(const context::CompileContext& c) {
  SearchDirs out;
  const auto unplaced = [&](const NormalizedPath& d) {
    return std::find(c.unplaced.begin(), c.unplaced.end(), d) != c.unplaced.end();
  };
  for (const auto* list : {&c.iquote, &c.user, &c.system, &c.after}) {
    for (const auto& d : *list)
      if (!unplaced(d)) out.dirs.push_back(&d);
    if (list == &c.iquote) out.quote = out.dirs.size();
  }
  return out;
}

// How far a search goes: up to the first candidate that exists, or every candidate.
enum class Until { Found, End };

// Looks for `name` in `first` (when given), then in the unplaced directories (searched, for all
// the driver says, wherever the search begins), then in `dirs` from `from` on, recording each
// candidate up to the first that exists; an absolute name is its own only candidate.
std::vector<ProbeRecord> search(std::string_view name, std::optional<std::string_view> first,
                                std::span<const NormalizedPath> unplaced,
                                std::span<const NormalizedPath* const> dirs, std::size_t from,
                                FileExistsFn exists, Until until = Until::Found) {
  std::vector<ProbeRecord> out;
  const auto look = [&](const std::string& candidate) {
    const bool found = exists(candidate);
    out.push_back(ProbeRecord{NormalizedPath(candidate), found});
    return found && until == Until::Found;
  };
  if (name.starts_with('/')) {
    look(std::string(name));
    return out;
  }
  if (first && !first->empty() && look(kestrum_core::path_util::join(*first, name))) return out;
  for (const NormalizedPath& d : unplaced)
    if (look(kestrum_core::path_util::join(d.path(), name))) return out;
  for (std::size_t k = from; k < dirs.size(); ++k)
    if (look(kestrum_core::path_util::join(dirs[k]->path(), name))) return out;
  return out;
}

// Whether `dir` holds `path` below it.
bool holds(std::string_view dir, std::string_view path) {
  return !dir.empty() && path.size() > dir.size() + 1 && path.starts_with(dir) &&
         path[dir.size()] == '/';
}

} // namespace

std::vector<ProbeRecord> resolve_probe(const ProbeOperand& probe, const NormalizedPath& includer,
                                       const context::CompileContext& c, FileExistsFn exists) {
  // `first` is where an un-nexted probe of this form begins.
  const SearchDirs list = search_dirs(c);
  const auto& dirs = list.dirs;
  std::size_t first = probe.angled ? list.quote : 0;
  bool beside_includer = !probe.angled;
  if (probe.next) {
    std::size_t supplier = dirs.size(), depth = 0;
    for (std::size_t k = 0; k < dirs.size(); ++k) {
      const std::string& d = dirs[k]->path();
      if (holds(d, includer.path()) && d.size() > depth) {
        supplier = k;
        depth = d.size();
      }
    }
    // A file of a directory whose place is not known may have been found anywhere: every
    // candidate along the list may answer the probe.
    for (const NormalizedPath& d : c.unplaced)
      if (holds(d.path(), includer.path()) && d.path().size() > depth)
        return search(probe.name, std::nullopt, c.unplaced, dirs, 0, exists, Until::End);
    if (supplier != dirs.size()) {
      first = supplier + 1;
      beside_includer = false;
    }
  }
  std::optional<std::string_view> beside;
  const auto parent = kestrum_core::path_util::parent(includer.path());
  if (beside_includer && parent) beside = *parent;
  return search(probe.name, beside, c.unplaced, dirs, first, exists);
}

std::vector<ProbeRecord> resolve_force_include(std::string_view name,
                                               const context::CompileContext& c,
                                               FileExistsFn exists) {
  return search(name, std::string_view(c.working_dir), c.unplaced, search_dirs(c).dirs, 0, exists);
}

} // namespace kestrum_depgraph::has_include
