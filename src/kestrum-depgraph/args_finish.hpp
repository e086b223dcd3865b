// What the GNU and MSVC argument walks share: the record being filled, the positional arguments
// and macro operations seen so far, and the end of the walk (source selection, the order of
// repeated macro definitions, the canonical sort). Plain values and pure functions, callable
// from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/args.hpp"

namespace kestrum_depgraph::args {

struct Positional {
  std::string_view text; // as written
  kestrum_core::NormalizedPath path;
  std::size_t unknown_at; // its place in `unknown_flags`
  std::size_t flags_at;   // how many `flags` entries came before it
};

// The `flags` entry that marks where the source stands among "-x" options: "-x c a.c" compiles
// C++ as C, "a.c -x c++" compiles C. No argument can contain the NUL it begins with.
inline constexpr std::string_view kSourceMarker{"\0source", 7};

// The `flags` entry that tells where each entry of `unknown_flags` stood among the flags
// ("-ansi -std=gnu11" compiles C11, "-std=gnu11 -ansi" C90; "-Xclang" passes on the option after
// it): the marker, then per unknown entry a NUL and the number of flags before it, in decimal.
inline constexpr std::string_view kUnknownOrderMarker{"\0unknown-at", 11};

enum class MacroOpKind { Define, Undefine };

struct MacroOp {
  MacroOpKind kind;
  std::string_view text; // the operand: "X=1" of -DX=1, "X" of -U X
};

// `arg` begins with `prefix` and has more after it.
inline bool longer_prefix(std::string_view arg, std::string_view prefix) {
  return arg.size() > prefix.size() && arg.starts_with(prefix);
}

// Whether the lower-cased extension of the path's last component names a source file.
bool has_source_extension(const kestrum_core::NormalizedPath& path);

// Chooses `source_file` (the first positional with a source extension, else the first
// positional, else the empty path) and removes it from `unknown_flags`, where every positional
// stands as written in its place. When `flags` holds a "-x" option, `kSourceMarker` goes where
// the source stood among the flags. When one macro name is the subject of a definition and of
// any further -D or -U, the compiler's result depends on their order, which the sorted
// definitions lose: one `flags` entry then keeps those operations in command-line order
// ("-D/-U", then "-D…" or "-U…" each, separated by NUL bytes, which no argument can contain).
// When both `flags` and the remaining `unknown_flags` are non-empty, a `kUnknownOrderMarker`
// entry ends `flags`; `unknown_at` holds, per `unknown_flags` entry, how many flags preceded it.
// Last, `defines` is sorted by bytes; the other lists keep command-line order.
void finish_walk(ParsedArgs& out, std::vector<Positional> positionals,
                 std::span<const MacroOp> macro_ops, std::vector<std::size_t> unknown_at);

// One argument walk in progress. The views point into the argument list being walked.
struct Walk {
  ParsedArgs out;
  std::vector<Positional> positionals;
  std::vector<MacroOp> macro_ops;
  std::vector<std::size_t> unknown_at; // per `out.unknown_flags` entry: flags before it

  void define(std::string_view operand) {
    out.defines.emplace_back(operand);
    macro_ops.push_back({MacroOpKind::Define, operand});
  }
  // `as_written` goes into `flags`; `operand` names the macro.
  void undefine(std::string as_written, std::string_view operand) {
    out.flags.push_back(std::move(as_written));
    macro_ops.push_back({MacroOpKind::Undefine, operand});
  }
  void unknown(std::string_view text) {
    unknown_at.push_back(out.flags.size());
    out.unknown_flags.emplace_back(text);
  }
  void positional(std::string_view text, std::string_view working_dir) {
    positionals.push_back(
        {text, resolve_operand(text, working_dir), out.unknown_flags.size(), out.flags.size()});
    unknown(text);
  }
  // A path operand: resolved into `list`, its written form into `written`.
  void path(std::vector<kestrum_core::NormalizedPath>& list, std::vector<std::string>& written,
            std::string_view operand, std::string_view working_dir) {
    list.push_back(resolve_operand(operand, working_dir));
    written.push_back(std::string(operand));
  }
  // "-imacros FILE": the file's content shapes the compile as a force include's does, but its
  // text is dropped; a `flags` entry tells the two apart.
  void macros_file(std::string_view operand, std::string_view working_dir) {
    path(out.force_includes, out.written.force_includes, operand, working_dir);
    out.flags.push_back("-imacros " + std::string(operand));
  }
  // The system root the compiler puts in front of a directory operand written "=DIR" (and, for
  // gcc, "$SYSROOT/DIR"): none when the line names none (the operand is then a plain path).
  std::optional<std::string> sysroot;
  bool gcc = true; // gcc reads both prefixes on every directory option, clang "=" on -I alone

  void dir(std::vector<kestrum_core::NormalizedPath>& list, std::vector<std::string>& written,
           std::string_view operand, std::string_view working_dir) {
    std::size_t prefix = 0;
    if (sysroot && (gcc || &list == &out.user)) {
      if (operand.starts_with('='))
        prefix = 1;
      else if (gcc && operand.starts_with("$SYSROOT"))
        prefix = 8;
    }
    list.push_back(
        prefix != 0 ? resolve_operand(*sysroot + std::string(operand.substr(prefix)), working_dir)
                    : resolve_operand(operand, working_dir));
    written.push_back(written_dir(operand));
  }
  ParsedArgs finish() && {
    finish_walk(out, std::move(positionals), macro_ops, std::move(unknown_at));
    return std::move(out);
  }
};

} // namespace kestrum_depgraph::args
