// Header probes: `__has_include(...)` and `__has_include_next(...)` in a file's text, and what the
// preprocessor looks at to answer one. The operands are a fact of the bytes (kept per content by
// the daemon); resolving them needs the compile's search list, so the candidates, each with
// whether a file was there, belong to the compile. A probe in a macro's replacement asks where
// the macro is used: the file's scan gives the macro (`ProbeMacro`), and `macro_probes` finds its
// uses in every file of the compile. A probe whose operand is no header name the text shows (a
// macro, a computed name) cannot be resolved here. Pure functions, callable from any thread;
// `resolve_probe` asks the file system only through the callback it is given.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "kestrum-core/path.hpp"
#include "kestrum-depgraph/context.hpp"

namespace kestrum_depgraph::has_include {

using kestrum_core::NormalizedPath;

struct ProbeOperand {
  std::string name;    // between the delimiters
  bool angled = false; // <name>, else "name"
  bool next = false;   // __has_include_next
  // An angled name read from the tokens a macro hands on: the preprocessor replaces each
  // identifier in it that names a macro ("<linux/x.h>" asks for "1/x.h" where `linux` is 1), so
  // it stands only where none of them does (`expanded_identifiers`).
  bool expanded = false;

  friend bool operator==(const ProbeOperand&, const ProbeOperand&) = default;
};

// A probe in a macro's replacement: a header name written there, or the argument given for one
// of the macro's parameters.
struct MacroProbe {
  std::optional<ProbeOperand> written;
  std::size_t param = 0; // without `written`: the parameter's place
  bool next = false;

  friend bool operator==(const MacroProbe&, const MacroProbe&) = default;
};

// A macro whose replacement asks `__has_include`: the probes are asked where it is used.
struct ProbeMacro {
  std::string name;
  bool function_like = false;
  std::size_t params = 0; // parameters, the variadic one counted
  bool variadic = false;
  std::vector<MacroProbe> probes;

  friend bool operator==(const ProbeMacro&, const ProbeMacro&) = default;
};

struct ProbeScan {
  std::vector<ProbeOperand> operands; // in text order, each once
  std::vector<ProbeMacro> macros;     // in text order, one per definition
  // Why some probe of the text cannot be resolved (its operand is no literal header name).
  std::optional<std::string> unresolvable;

  friend bool operator==(const ProbeScan&, const ProbeScan&) = default;
};

// The probes of a text, outside comments and after line splices are taken out. A name that is
// only tested or defined (`#ifdef __has_include`, `defined(__has_include)`, `#define
// __has_include(x) 0`) is no probe. A probe in a `#define` goes into the macro's record: a written
// name as it is, a parameter handed on unchanged as that parameter; an angled name that one of
// the parameters builds, or `__has_include` itself handed on without its operand, is a probe the
// text cannot describe.
ProbeScan scan_probes(std::string_view text);

// The identifiers of a header name as the preprocessor would replace them when a macro hands the
// name on ("tbb/tbb.h": "tbb", "h"); digits-first pieces are numbers and none.
std::vector<std::string> expanded_identifiers(std::string_view name);

// Whether an angled name handed on by a macro reads back as written: only letters, digits, `_`,
// `/`, `.`, `+` and `-`, with no `//`, `/*` or `->` (blanks, comments and multi-character
// punctuators are spelled back differently, and differently by each compiler).
bool spelled_as_written(std::string_view name);

// A place a probe looked, and whether a file was there.
struct ProbeRecord {
  NormalizedPath path;
  bool existed = false;

  friend bool operator==(const ProbeRecord&, const ProbeRecord&) = default;
};

// Whether a file the preprocessor would take is at the path (not a directory).
using FileExistsFn = absl::FunctionRef<bool(const std::string&)>;

// The candidates of one probe in the order the preprocessor tries them, up to and including the
// first that exists. A quoted name is looked for beside `includer` first, then in the iquote
// directories; both forms then in the user, system and after lists of `context`. The `_next`
// form starts after the directory that supplied `includer` (the deepest directory of the list
// that holds it), and searches from the start when none did. The context's unplaced directories
// are looked in first, wherever the search begins (where the driver would search them is not
// known); a `_next` probe of a file in one of them records every candidate of the list. An
// absolute name is its own only candidate.
std::vector<ProbeRecord> resolve_probe(const ProbeOperand& probe, const NormalizedPath& includer,
                                       const context::CompileContext& context, FileExistsFn exists);

// The candidates of a file the line force-includes (`-include NAME`, `-imacros NAME`), as gcc
// and clang look for it: in the working directory (`context.working_dir`), never beside the
// source, then in the unplaced directories and along the iquote, user, system and after lists,
// up to the first that exists. An absolute name is its own only candidate.
std::vector<ProbeRecord> resolve_force_include(std::string_view name,
                                               const context::CompileContext& context,
                                               FileExistsFn exists);

} // namespace kestrum_depgraph::has_include
