/*
 * Finds where preprocessor lines use macros that may stand for a `__has_include` question, and
 * works out which header names those uses ask about. The scans strip line splices, walk the
 * directive words and return each distinct use with its arguments. `probes_of_use` then matches a
 * use against known macro definitions, while `probes_of_unknown` handles a macro whose definition
 * is not at hand. Whatever cannot be followed textually is reported as a reason, either in the
 * scan's `unresolvable` or as the error value, so callers must look at both. Nothing is shared
 * between calls.
 */
#include "kestrum-depgraph/macro_probes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "kestrum-depgraph/directive_words.hpp"

namespace kestrum_depgraph::has_include {
namespace {

// `names` holds `word`.
bool among(std::span<const std::string> names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// The arguments of an invocation whose `(` is at `open`, split at the commas outside nested
// parentheses, each without the blanks around it; none when no `)` closes it on its line.
struct Args {
  std::vector<std::string> args;
  std::size_t end = 0;
};
// `M(a, (b, c))` gives `a` and `(b, c)`, and `M()` gives one empty argument, not none. `end` is
// the offset just past the closing parenthesis.
std::optional<Args> read_args(const DirectiveWords& w, std::size_t open) {
  const std::string_view t = w.text();
  const std::size_t stop = w.line_end(open);
  Args out;
  int depth = 0;
  std::size_t from = open + 1;
  const auto take = [&](std::size_t to) {
    std::string_view a = t.substr(from, to - from);
    while (!a.empty() && is_blank(a.front())) a.remove_prefix(1);
    while (!a.empty() && is_blank(a.back())) a.remove_suffix(1);
    out.args.emplace_back(a);
  };
  for (std::size_t i = open + 1; i < stop;) {
    const char c = t[i];
    if (c == '"' || c == '\'') {
      // A literal in an argument: to its closing quote.
      ++i;
      while (i < stop && t[i] != c) i += t[i] == '\\' ? 2 : 1;
      // An escape or an unclosed literal can carry `i` past `stop`; the loop then ends and the
      // invocation counts as not closed.
      ++i;
      continue;
    }
    if (t.substr(i, 2) == "/*" || t.substr(i, 2) == "//") return std::nullopt;
    if (c == '(') ++depth;
    // The decrement runs for each `)`, but only one met at depth 0 closes the invocation itself.
    if (c == ')' && depth-- == 0) {
      take(i);
      out.end = i + 1;
      return out;
    }
    if (c == ',' && depth == 0) {
      take(i);
      from = i + 1;
    }
    ++i;
  }
  return std::nullopt;
}

// A header name written out as a whole argument: `"name"` or `<name>` spelled as written.
std::optional<ProbeOperand> header_argument(std::string_view arg, bool next) {
  // Turns away `""`, `<>` and a lone quote, which could pass as both the first and the last
  // character.
  if (arg.size() < 3) return std::nullopt;
  const std::string_view name = arg.substr(1, arg.size() - 2);
  ProbeOperand op;
  op.next = next;
  if (arg.front() == '"' && arg.back() == '"') {
    // An inner quote means more than one literal: `"a" "b"` also starts and ends with a quote but
    // is no single name.
    if (name.find_first_of("\"\\\n") != std::string_view::npos) return std::nullopt;
  } else if (arg.front() == '<' && arg.back() == '>') {
    if (!spelled_as_written(name)) return std::nullopt;
    op.angled = true;
    op.expanded = true;
  } else {
    return std::nullopt;
  }
  op.name = std::string(name);
  return op;
}

constexpr std::array<std::string_view, 13> kSystemNames = {
    "linux", "unix",    "i386", "sun", "sparc",   "mips", "vax",
    "m68k",  "mc68000", "hppa", "PPC", "powerpc", "sgi"};

} // namespace

UseScan scan_macro_uses(std::string_view raw, std::span<const std::string> names) {
  UseScan out;
  const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return raw.find(n) != std::string_view::npos;
  });
  // A name can be cut in two by a backslash at a line end, so text without the name is dismissed
  // early only if it has no backslash either.
  if (!named && raw.find('\\') == std::string_view::npos) return out;
  const std::string text = without_splices(raw);
  if (std::none_of(names.begin(), names.end(),
                   [&](const std::string& n) { return text.find(n) != std::string::npos; }))
    return out;
  DirectiveWords w(text);
  std::optional<Word> prev;
  // Keeps the first reason only; the scan goes on and still collects later uses.
  const auto cannot = [&](std::string why) {
    if (!out.unresolvable) out.unresolvable = std::move(why);
  };
  while (const std::optional<Word> word = w.next()) {
    const Word cur = *word;
    // Must run before the filter on `names`, because `defined` has to be remembered as the
    // previous word although it is not searched for.
    const std::optional<Word> before = std::exchange(prev, cur);
    if (!among(names, cur.text)) continue;
    const LineDirective& line = *cur.line;
    if (line.kind == LineKind::Test) continue;
    // `defined X` and `defined(X)` ask only whether the macro exists, so they are no use of its
    // value. For `defined(X)` the position moves past the parenthesis and lands exactly on `X`; if
    // anything else stands between, the word counts as a use.
    if (before && before->line_at == cur.line_at && before->text == "defined") {
      std::size_t at = w.skip_blanks(before->at + before->text.size());
      if (at < cur.at && text[at] == '(') at = w.skip_blanks(at + 1);
      if (at == cur.at) continue;
    }
    if (line.kind == LineKind::Define) {
      cannot(fmt::format("{} is handed on by the macro {}", cur.text, line.macro));
      continue;
    }
    MacroUse use;
    use.name = std::string(cur.text);
    const std::size_t open = w.skip_blanks(cur.at + cur.text.size());
    if (open < text.size() && text[open] == '(') {
      std::optional<Args> args = read_args(w, open);
      if (!args) {
        cannot(fmt::format("{}(...) does not close on its line", cur.text));
        continue;
      }
      // Resuming behind the parenthesis keeps words inside the arguments from being listed as uses
      // of their own.
      w.seek(args->end);
      use.args = std::move(args->args);
    }
    if (std::find(out.uses.begin(), out.uses.end(), use) == out.uses.end())
      out.uses.push_back(std::move(use));
  }
  return out;
}

// Gathers calls in conditions that pass something starting like a header name, without needing to
// know the macro. Unlike `scan_macro_uses`, it skips a call that does not close on its line, and
// it does not jump over the arguments, so a call nested in them is examined too.
UseScan scan_probe_like_uses(std::string_view raw) {
  UseScan out;
  if (raw.find("#") == std::string_view::npos && raw.find("%:") == std::string_view::npos)
    return out;
  const std::string text = without_splices(raw);
  DirectiveWords w(text);
  while (const std::optional<Word> word = w.next()) {
    if (word->line->kind != LineKind::Condition || word->text == "defined" ||
        word->text == "__has_include" || word->text == "__has_include_next")
      continue;
    const std::size_t open = w.skip_blanks(word->at + word->text.size());
    if (open >= text.size() || text[open] != '(') continue;
    std::optional<Args> args = read_args(w, open);
    if (!args) continue;
    MacroUse use;
    use.name = std::string(word->text);
    const bool names_header =
        std::any_of(args->args.begin(), args->args.end(), [](const std::string& a) {
          return !a.empty() && (a.front() == '<' || a.front() == '"');
        });
    if (!names_header) continue;
    use.args = std::move(args->args);
    if (std::find(out.uses.begin(), out.uses.end(), use) == out.uses.end())
      out.uses.push_back(std::move(use));
  }
  return out;
}

// An unknown macro might pass its argument to either form of the question, so `F(<a.h>, 1)` yields
// two operands for `a.h`, one with `next` and one without; the `1` is ignored. One malformed
// header argument fails the whole use.
std::expected<std::vector<ProbeOperand>, std::string> probes_of_unknown(const MacroUse& use) {
  std::vector<ProbeOperand> out;
  if (!use.args) return out;
  for (const std::string& a : *use.args) {
    if (a.empty() || (a.front() != '<' && a.front() != '"')) continue;
    for (const bool next : {false, true}) {
      std::optional<ProbeOperand> op = header_argument(a, next);
      if (!op)
        return std::unexpected(
            fmt::format("{}(...) hands on {}, no header name as written", use.name, a));
      if (std::find(out.begin(), out.end(), *op) == out.end()) out.push_back(std::move(*op));
    }
  }
  return out;
}

// Several definitions may share the name; their probes are merged without duplicates, and one that
// does not fit the use fails the whole call. A name with no entry in `macros` gives an empty list.
std::expected<std::vector<ProbeOperand>, std::string>
probes_of_use(const MacroUse& use, std::span<const ProbeMacro> macros) {
  std::vector<ProbeOperand> out;
  const auto add = [&](ProbeOperand op) {
    if (std::find(out.begin(), out.end(), op) == out.end()) out.push_back(std::move(op));
  };
  const auto shown = [&] {
    if (!use.args) return use.name;
    std::string text = use.name + "(";
    for (std::size_t i = 0; i < use.args->size(); ++i) text += (i ? ", " : "") + (*use.args)[i];
    return text + ")";
  };
  for (const ProbeMacro& m : macros) {
    if (m.name != use.name) continue;
    if (m.function_like) {
      if (!use.args)
        return std::unexpected(fmt::format("{} is named without its arguments", use.name));
      // "M()" hands one empty argument, which a macro without parameters takes as none.
      const std::size_t given = m.params == 0 && use.args->size() == 1 && use.args->front().empty()
                                    ? 0
                                    : use.args->size();
      // `params` counts the variadic parameter. With `params` 2, a variadic macro refuses one
      // argument and accepts two or more, while any other needs exactly two.
      if (m.variadic ? given < m.params : given != m.params)
        return std::unexpected(
            fmt::format("{} gives {} arguments to a macro of {}", shown(), given, m.params));
    }
    for (const MacroProbe& p : m.probes) {
      if (p.written) {
        add(*p.written);
        continue;
      }
      // The variadic parameter takes the rest: it stands for one name only when one is left.
      const bool rest = m.variadic && p.param + 1 == m.params;
      std::optional<ProbeOperand> op;
      // Indexing relies on this count check and on `p.param` being below `m.params`. For a
      // variadic macro with `params` 2, `M(x, <a.h>)` resolves through the last parameter, but
      // `M(x, <a.h>, y)` gives it two arguments and ends in the error.
      if (!rest || use.args->size() == m.params) op = header_argument((*use.args)[p.param], p.next);
      if (!op) return std::unexpected(fmt::format("{} asks about no header name", shown()));
      add(std::move(*op));
    }
  }
  return out;
}

// Returns the first match in text order, not in the order of `names`.
std::optional<std::string> defines_one_of(std::string_view raw,
                                          std::span<const std::string> names) {
  const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return raw.find(n) != std::string_view::npos;
  });
  if ((!named && raw.find('\\') == std::string_view::npos) ||
      raw.find("define") == std::string_view::npos)
    return std::nullopt;
  const std::string text = without_splices(raw);
  DirectiveWords w(text);
  while (const LineDirective* line = w.next_directive())
    if (line->kind == LineKind::Define && among(names, line->macro))
      return std::string(line->macro);
  return std::nullopt;
}

// Compilers may define such names without any `#define` in the sources. `__x`, `_X` and `linux`
// match; `_x` does not.
bool predefined_name(std::string_view name) {
  if (name.starts_with("__") ||
      (name.size() > 1 && name[0] == '_' && name[1] >= 'A' && name[1] <= 'Z'))
    return true;
  return std::find(kSystemNames.begin(), kSystemNames.end(), name) != kSystemNames.end();
}

// `X=5` and `X(a)=a` both give `X`; without either character the whole operand is the name. The
// result points into `operand`, which must outlive it.
std::string_view defined_name(std::string_view operand) {
  const std::size_t end = operand.find_first_of("=(");
  return operand.substr(0, end);
}

} // namespace kestrum_depgraph::has_include
