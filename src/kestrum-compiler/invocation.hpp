// Compile-invocation analysis: the compiler family of a tool path and the classification of a
// compile command line into not cacheable, several sources or one source, with each source's
// output. Purely textual: reads no file, runs nothing, knows no working directory, so a relative
// operand gives a relative path. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum-compiler/not_cacheable.hpp"
#include "kestrum-core/path.hpp"

namespace kestrum_compiler {

enum class CompilerFamily : std::uint8_t {
  Gcc = 0,     // any compiler not matched below (gcc, g++, cc, c++, cross compilers)
  Clang = 1,   // Clang and Emscripten drivers
  Msvc = 2,    // the MSVC compiler driver
  Rustc = 3,   // the Rust compiler and the Clippy driver
  Rustfmt = 4, // the Rust formatter; never cached by the compile path
};

enum class SourceKind : std::uint8_t { None = 0, Header = 1, HeaderUnit = 2, ModuleInterface = 3 };

// Whether the compile only precompiles a module interface (`--precompile`).
enum class Precompile { No, Yes };

using SharedArgs = std::shared_ptr<const std::vector<std::string>>;

struct CompileUnit {
  kestrum_core::NormalizedPath compiler;
  kestrum_core::NormalizedPath source;
  kestrum_core::NormalizedPath output;
  SharedArgs original_args; // every argument of the request; one copy for all units of a line
  std::vector<std::string> other_flags;
  CompilerFamily family = CompilerFamily::Gcc;
  // What the source is read as: a header (`-x c++-header`) makes a precompiled header.
  SourceKind kind = SourceKind::None;
};

struct Multi {
  std::vector<CompileUnit> units;
  std::vector<std::size_t> source_indices; // argument positions of the sources, from 0
  SharedArgs original_args;
};
struct Single {
  CompileUnit unit;
};
// A cacheable compile line: one source, or several compiled by one run.
using CompileLine = std::variant<Single, Multi>;
using ParsedInvocation = Cacheable<CompileLine>;

CompilerFamily detect_family(std::string_view compiler);
// The family the line is read as: `detect_family`, then a clang driver's "--driver-mode=" ("cl"
// makes an MSVC-style line, "gcc" a Clang one).
CompilerFamily line_family(std::string_view compiler, std::span<const std::string> args);

// `args` excludes the program name and has response files already expanded. The first form
// copies them into the shared list the units keep; the second shares the caller's list.
ParsedInvocation parse_invocation(std::string_view compiler, std::span<const std::string> args);
ParsedInvocation parse_invocation(std::string_view compiler, SharedArgs args);

// The file the compiler writes for `source` when no "-o" is given.
std::string default_output_name(std::string_view source, CompilerFamily family, SourceKind kind,
                                Precompile precompile);

std::optional<SourceKind> source_kind_for_language(std::string_view language);

// Options that make a gcc or clang compile write files of its own beside its output (temporary
// files, dumps, reports, records, listings), and those that make it write files named after the
// output (split DWARF, coverage notes). A link that compiles at link time writes them too.
bool writes_side_files(std::string_view a);
bool names_files_after_output(std::string_view a);

} // namespace kestrum_compiler
