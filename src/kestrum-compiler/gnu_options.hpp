// The options of the GCC and Clang drivers that take their value as the next argument(s), one
// table read by every reader of a GNU-style compile line (the classifier here and the argument
// parser of the dependency graph), so that the two can never pick different sources. Long
// spellings are given with the short option they stand for. Pure functions over a constant
// table, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum-compiler/invocation.hpp"

namespace kestrum_compiler {

// Which driver's reading of the line applies. The two disagree on a few options: gcc takes a
// value after "-aux-info" or "-dumpdir" where clang reads a flag, and reads "-isystem-after" as
// "-isystem" joined with "-after" where clang takes a value.
enum class GnuDriver : std::uint8_t { Gcc, Clang };

// Clang's reading for the Clang family and for MSVC-style lines (clang-cl is clang; cl takes
// "-D X" and "-I X" the same way); gcc's for every other compiler.
GnuDriver gnu_driver_for(CompilerFamily family);

struct SeparateValueOption {
  std::string_view canonical; // "-I" for "--include-directory"; the option itself otherwise
  std::uint8_t values;        // arguments taken after the option: 1, or 2 and 3 for a few
};

// `arg` as an option that takes the following argument(s) as its value under `driver`, if it is
// one. Only the exact option text matches: joined forms ("-Iinc", "--output=x") are not this.
std::optional<SeparateValueOption> separate_value_option(std::string_view arg, GnuDriver driver);

struct JoinedValueOption {
  std::string_view canonical;
  std::string_view value; // a view into the argument
};

// "--NAME=VALUE" where "--NAME" is a long option of the table taking one value: the drivers read
// it as "--NAME VALUE" ("--output=x.o" names the output as "-o x.o" does).
std::optional<JoinedValueOption> joined_value_option(std::string_view arg, GnuDriver driver);

// Whether a GCC or Clang driver compiles, assembles or precompiles an operand with this extension
// (compared case-sensitively) instead of handing it to the linker as it is: C-family sources and
// headers, assembler sources, LLVM IR, and the languages of other front ends.
bool is_driver_compiled_extension(std::string_view extension);

} // namespace kestrum_compiler
