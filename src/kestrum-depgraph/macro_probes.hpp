// Header probes asked through macros: where a macro whose replacement asks `__has_include`
// (`#define HAS(x) __has_include(x)`) is used, the probe is asked from the file of the use, with
// the header name written there (`HAS(<string_view>)`). The uses are found in the text of every
// file of the compile; a use the daemon cannot read so (the macro handed on by another one, its
// argument built by a macro) is a probe it cannot describe. An angled name read through a macro
// is replaced identifier by identifier where they name macros, so it stands only where none of
// them is defined: not by the compiler itself, the command line or a file read before the use.
// Pure functions, callable from any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-depgraph/has_include.hpp"

namespace kestrum_depgraph::has_include {

// One use of a probe macro in a text.
struct MacroUse {
  std::string name;
  // The arguments as written, blanks around each taken away; none when the name stands alone.
  std::optional<std::vector<std::string>> args;

  friend bool operator==(const MacroUse&, const MacroUse&) = default;
};

struct UseScan {
  std::vector<MacroUse> uses; // in text order, each once
  // Why some use cannot be read: the macro handed on in a replacement, an invocation that does
  // not close on its line.
  std::optional<std::string> unresolvable;

  friend bool operator==(const UseScan&, const UseScan&) = default;
};

// The uses of the macros named `names` in a text, outside comments and literals; a definition of
// one of them, `#ifdef`, `#ifndef`, `#undef` and `defined` are no use.
UseScan scan_macro_uses(std::string_view text, std::span<const std::string> names);

// The invocations in `#if` and `#elif` lines that hand a header name written out (`M(<a.h>)`,
// `M(x, "b.h")`) to a macro other than `defined` and `__has_include`: where the macros may be
// defined out of sight (in a precompiled header the compile loads), each such name is taken for
// a probe, and `probes_of_unknown` gives them.
UseScan scan_probe_like_uses(std::string_view text);
std::expected<std::vector<ProbeOperand>, std::string> probes_of_unknown(const MacroUse& use);

// The probes a use asks, by every definition of its name among `macros`; why it cannot be told
// when an argument handed to a probe is no header name written out, or the use does not fit the
// definition (a function-like macro named without arguments, another count of them).
std::expected<std::vector<ProbeOperand>, std::string>
probes_of_use(const MacroUse& use, std::span<const ProbeMacro> macros);

// The first of `names` that the text defines with `#define` (or `%:define`), if any.
std::optional<std::string> defines_one_of(std::string_view text,
                                          std::span<const std::string> names);

// Whether gcc or clang defines the name before reading anything, on any target they build for:
// the system names of GNU modes (`linux`, `unix`, `i386`, ...); names beginning with two
// underscores or an underscore and a capital are the implementation's own and counted too.
bool predefined_name(std::string_view name);

// The name a `-D` operand defines ("X" of "X=1", "F" of "F(a)=a").
std::string_view defined_name(std::string_view operand);

} // namespace kestrum_depgraph::has_include
