// Header probes: `__has_include(...)` and `__has_include_next(...)` in a file's text, and what the
// preprocessor looks at to answer one. The operands are a fact of the bytes (kept per content by
// the daemon); resolving them needs the compile's search list, so the candidates, each with
// whether a file was there, belong to the compile. A probe whose operand is not a literal header
// name (a macro, a computed name) cannot be resolved here. Pure functions, callable from any
// thread; `resolve_probe` asks the file system only through the callback it is given.
#pragma once

#include <optional>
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

  friend bool operator==(const ProbeOperand&, const ProbeOperand&) = default;
};

struct ProbeScan {
  std::vector<ProbeOperand> operands; // in text order, each once
  // Why some probe of the text cannot be resolved (its operand is no literal header name).
  std::optional<std::string> unresolvable;

  friend bool operator==(const ProbeScan&, const ProbeScan&) = default;
};

// The probes of a text, outside comments and after line splices are taken out. A name that is
// only tested or defined (`#ifdef __has_include`, `defined(__has_include)`, `#define
// __has_include(x) 0`) is no probe.
ProbeScan scan_probes(std::string_view text);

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
// that holds it), and searches from the start when none did. An absolute name is its own only
// candidate.
std::vector<ProbeRecord> resolve_probe(const ProbeOperand& probe, const NormalizedPath& includer,
                                       const context::CompileContext& context, FileExistsFn exists);

} // namespace kestrum_depgraph::has_include
