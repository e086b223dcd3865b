// The variables a link or archive line's tool reads, by the tool it names: what its manual (and
// its binary) names as changing its output or its messages. A variable no tool of the line reads
// stays out of its key, so that it splits no key. Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum_compiler {

// Whether the tool a link or archive line runs (GNU ld, LLD, a compiler driver, GNU ar, llvm-ar,
// named by its path) reads the variable: every program reads LD_PRELOAD and LD_LIBRARY_PATH;
// GNU ld its emulation and target (LDEMULATION, GNUTARGET), COLLECT_NO_DEMANGLE and the locale
// of its messages; LLD its version override and test mode (LLD_VERSION, LLD_IN_TEST); a driver
// what GNU ld and LLD read (it may run either), the locale, colours, links and extra lines of its
// diagnostics and Clang's CCC_OVERRIDE_OPTIONS; GNU ar GNUTARGET and the locale; llvm-ar the size
// at which it writes a 64-bit symbol table (SYM64_THRESHOLD).
bool link_tool_reads(std::string_view tool, std::string_view name);

// Why the line's tool, given these variables, writes a file a hit would not write (LLD's
// LLD_REPRODUCE archive); none when it does not.
std::optional<std::string>
link_env_refusal(std::string_view tool, std::span<const std::pair<std::string, std::string>> env);

} // namespace kestrum_compiler
