#include "kestrum-depgraph/has_include.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestrum-core/path_util.hpp"

namespace kestrum_depgraph::has_include {
namespace {

constexpr std::string_view kProbe = "__has_include";
constexpr std::string_view kProbeNext = "__has_include_next";

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
}

// The text with line splices taken out: a backslash, blanks the compilers accept after it, then
// a newline.
std::string without_splices(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\') {
      std::size_t j = i + 1;
      while (j < text.size() && is_blank(text[j])) ++j;
      if (j < text.size() && text[j] == '\n') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Whether the line up to the name reads "#define": the probe's own fallback definition.
bool defines_itself(std::string_view before) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < before.size() && is_blank(before[i])) ++i;
  };
  blanks();
  if (i >= before.size() || before[i] != '#') return false;
  ++i;
  blanks();
  if (before.substr(i, 6) != "define") return false;
  i += 6;
  if (i >= before.size() || !is_blank(before[i])) return false;
  blanks();
  return i == before.size();
}

} // namespace

ProbeScan scan_probes(std::string_view raw) {
  ProbeScan out;
  if (raw.find(kProbe) == std::string_view::npos && raw.find('\\') == std::string_view::npos)
    return out;
  const std::string text = without_splices(raw);
  const std::size_t n = text.size();
  std::size_t line_start = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      line_start = ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      for (std::size_t k = i; k < (end == std::string::npos ? n : end); ++k)
        if (text[k] == '\n') line_start = k + 1;
      i = end == std::string::npos ? n : end + 2;
      continue;
    }
    if (c == '"' || (c == '\'' && (i == 0 || !is_ident(text[i - 1])))) {
      // A literal: skipped whole, escapes included; it ends at the line's end at the latest.
      ++i;
      while (i < n && text[i] != c && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
      if (i < n && text[i] == c) ++i;
      continue;
    }
    if (!is_ident(c) || (i > 0 && is_ident(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && is_ident(text[end])) ++end;
    const std::string_view word(text.data() + i, end - i);
    const std::size_t word_at = i;
    i = end;
    if (word != kProbe && word != kProbeNext) continue;
    std::size_t j = end;
    while (j < n && is_blank(text[j])) ++j;
    if (j >= n || text[j] != '(') continue; // tested or named, not asked
    if (defines_itself(std::string_view(text).substr(line_start, word_at - line_start))) continue;
    ++j;
    while (j < n && is_blank(text[j])) ++j;
    ProbeOperand op;
    op.next = word == kProbeNext;
    bool literal = false;
    if (j < n && (text[j] == '"' || text[j] == '<')) {
      const char close = text[j] == '"' ? '"' : '>';
      op.angled = close == '>';
      const std::size_t from = j + 1;
      std::size_t k = from;
      while (k < n && text[k] != close && text[k] != '\n') ++k;
      if (k < n && text[k] == close && k > from) {
        op.name.assign(text, from, k - from);
        std::size_t m = k + 1;
        while (m < n && is_blank(text[m])) ++m;
        literal = m < n && text[m] == ')';
        if (literal) i = m + 1;
      }
    }
    if (!literal) {
      if (!out.unresolvable) {
        const std::size_t stop = std::min(text.find('\n', word_at), word_at + 80);
        out.unresolvable = fmt::format("{} asks about no header name",
                                       std::string_view(text).substr(word_at, stop - word_at));
      }
      continue;
    }
    if (std::find(out.operands.begin(), out.operands.end(), op) == out.operands.end())
      out.operands.push_back(std::move(op));
  }
  return out;
}

std::vector<ProbeRecord> resolve_probe(const ProbeOperand& probe, const NormalizedPath& includer,
                                       const context::CompileContext& c, FileExistsFn exists) {
  std::vector<ProbeRecord> out;
  const auto look = [&](const std::string& candidate) {
    const bool found = exists(candidate);
    out.push_back(ProbeRecord{NormalizedPath(candidate), found});
    return found;
  };
  if (probe.name.starts_with('/')) {
    look(probe.name);
    return out;
  }
  // The directories in search order; `first` is where an un-nexted probe of this form begins.
  std::vector<const NormalizedPath*> dirs;
  for (const auto* list : {&c.iquote, &c.user, &c.system, &c.after})
    for (const auto& d : *list) dirs.push_back(&d);
  std::size_t first = probe.angled ? c.iquote.size() : 0;
  bool beside_includer = !probe.angled;
  if (probe.next) {
    std::size_t supplier = dirs.size(), depth = 0;
    for (std::size_t k = 0; k < dirs.size(); ++k) {
      const std::string& d = dirs[k]->path();
      const std::string& p = includer.path();
      if (!d.empty() && p.size() > d.size() + 1 && p.starts_with(d) && p[d.size()] == '/' &&
          d.size() > depth) {
        supplier = k;
        depth = d.size();
      }
    }
    if (supplier != dirs.size()) {
      first = supplier + 1;
      beside_includer = false;
    }
  }
  if (beside_includer) {
    const auto parent = kestrum_core::path_util::parent(includer.path());
    if (parent && !parent->empty() && look(kestrum_core::path_util::join(*parent, probe.name)))
      return out;
  }
  for (std::size_t k = first; k < dirs.size(); ++k)
    if (look(kestrum_core::path_util::join(dirs[k]->path(), probe.name))) return out;
  return out;
}

} // namespace kestrum_depgraph::has_include
