// What the GNU and MSVC argument walks share: the record being filled, the positional arguments
// and macro operations seen so far, and the end of the walk (source selection, the order of
// repeated macro definitions, the canonical sort). Plain values and pure functions, callable
// from any thread.
#pragma once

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
};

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
// positional, else the empty path) and files every other positional in `unknown_flags` as
// written. When one macro name is the subject of a definition and of any further -D or -U, the
// compiler's result depends on their order, which the sorted lists lose: one `flags` entry then
// keeps those operations in command-line order ("-D/-U", then "-D…" or "-U…" each, separated by
// NUL bytes, which no argument can contain). Last, `defines`, `flags` and `unknown_flags` are
// sorted by bytes.
void finish_walk(ParsedArgs& out, std::vector<Positional> positionals,
                 std::span<const MacroOp> macro_ops);

// One argument walk in progress. The views point into the argument list being walked.
struct Walk {
  ParsedArgs out;
  std::vector<Positional> positionals;
  std::vector<MacroOp> macro_ops;

  void define(std::string_view operand) {
    out.defines.emplace_back(operand);
    macro_ops.push_back({MacroOpKind::Define, operand});
  }
  // `as_written` goes into `flags`; `operand` names the macro.
  void undefine(std::string as_written, std::string_view operand) {
    out.flags.push_back(std::move(as_written));
    macro_ops.push_back({MacroOpKind::Undefine, operand});
  }
  void positional(std::string_view text, std::string_view working_dir) {
    positionals.push_back({text, resolve_operand(text, working_dir)});
  }
  ParsedArgs finish() && {
    finish_walk(out, std::move(positionals), macro_ops);
    return std::move(out);
  }
};

} // namespace kestrum_depgraph::args
