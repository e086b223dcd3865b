/*
 * Ends an argument walk: one positional becomes the source, and order that the separate lists lose
 * is written into extra `flags` entries. Positions noted during the walk refer to the lists as the
 * walk left them, so the source is taken out and its marker inserted before anything is appended.
 * The macro and unknown-order entries then go at the end, where they shift no position.
 * Definitions can be sorted last because their order is read from the macro operations.
 */
#include "kestrum-depgraph/args_finish.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "kestrum-core/path_util.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace kestrum_depgraph::args {
namespace {

// Lower case and without the dot, as the lookup lower-cases the extension first: "A.C" and "b.CPP"
// both match.
constexpr std::array<std::string_view, 11> kSourceExtensions = {
    "c", "i", "m", "s", "cc", "ii", "mm", "sx", "cpp", "cxx", "c++"};

// The macro a -D or -U operand names: "X" of "X=1" and of "X(a)=a".
std::string_view macro_name(std::string_view operand) {
  // A missing character gives `npos`, so the nearer one cuts and an operand with neither stays
  // whole. "F(a)=a" has '(' at 1 and '=' at 4, giving "F".
  return operand.substr(0, std::min(operand.find('='), operand.find('(')));
}

void keep_macro_order(ParsedArgs& out, std::span<const MacroOp> ops) {
  if (ops.size() < 2) return;
  struct Named {
    std::string_view name;
    std::size_t index;
  };
  std::vector<Named> by_name;
  by_name.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) by_name.push_back({macro_name(ops[i].text), i});
  std::sort(by_name.begin(), by_name.end(), [](const Named& a, const Named& b) {
    return a.name < b.name || (a.name == b.name && a.index < b.index);
  });
  // Marked by command-line index, so the last loop writes the operations in their original order:
  // for -DX -UY -UX, 0 and 2 are marked and the entry holds -DX, then -UX.
  std::vector<bool> ordered(ops.size(), false);
  bool any = false;
  for (std::size_t g = 0; g < by_name.size();) {
    std::size_t end = g;
    bool defined = false;
    while (end < by_name.size() && by_name[end].name == by_name[g].name) {
      defined = defined || ops[by_name[end].index].kind == MacroOpKind::Define;
      ++end;
    }
    // Undefinitions alone leave the macro undefined in whatever order, so a group needs a
    // definition to count.
    if (end - g > 1 && defined) {
      for (std::size_t k = g; k < end; ++k) ordered[by_name[k].index] = true;
      any = true;
    }
    g = end;
  }
  if (!any) return;
  std::string entry = "-D/-U";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!ordered[i]) continue;
    entry.push_back('\0');
    entry.append(ops[i].kind == MacroOpKind::Define ? "-D" : "-U");
    entry.append(ops[i].text);
  }
  out.flags.push_back(std::move(entry));
}

} // namespace

bool has_source_extension(const kestrum_core::NormalizedPath& path) {
  const auto ext = kestrum_core::path_util::extension(path.path());
  if (!ext || ext->empty() || !platform::is_valid_utf8(*ext)) return false;
  const std::string lower = platform::to_lower_utf8(*ext);
  return std::find(kSourceExtensions.begin(), kSourceExtensions.end(), lower) !=
         kSourceExtensions.end();
}

void finish_walk(ParsedArgs& out, std::vector<Positional> positionals,
                 std::span<const MacroOp> macro_ops, std::vector<std::size_t> unknown_at) {
  if (!positionals.empty()) {
    auto chosen = std::find_if(positionals.begin(), positionals.end(),
                               [](const Positional& p) { return has_source_extension(p.path); });
    if (chosen == positionals.end()) chosen = positionals.begin();
    // `unknown_at` runs parallel to `unknown_flags`, so the same index must leave both.
    out.unknown_flags.erase(out.unknown_flags.begin() +
                            static_cast<std::ptrdiff_t>(chosen->unknown_at));
    unknown_at.erase(unknown_at.begin() + static_cast<std::ptrdiff_t>(chosen->unknown_at));
    out.written.source = std::string(chosen->text);
    const bool has_language = std::any_of(out.flags.begin(), out.flags.end(),
                                          [](const auto& f) { return f.starts_with("-x"); });
    if (has_language) {
      // For "-x c -ansi a.c -pedantic" the marker goes in at 1, and the remaining counts, 1 and 1,
      // become 1 and 2.
      out.flags.insert(out.flags.begin() + static_cast<std::ptrdiff_t>(chosen->flags_at),
                       std::string(kSourceMarker));
      // The marker is a flag before every unknown entry that followed the source.
      for (std::size_t i = chosen->unknown_at; i < unknown_at.size(); ++i) ++unknown_at[i];
    }
    out.source_file = std::move(chosen->path);
  }
  keep_macro_order(out, macro_ops);
  if (!out.flags.empty() && !out.unknown_flags.empty()) {
    std::string entry(kUnknownOrderMarker);
    for (const std::size_t at : unknown_at) {
      entry.push_back('\0');
      entry.append(std::to_string(at));
    }
    out.flags.push_back(std::move(entry));
  }
  // Equal strings are indistinguishable, so an unstable sort gives the same list.
  std::sort(out.defines.begin(), out.defines.end());
}

} // namespace kestrum_depgraph::args
