// GCC- and Clang-style compile command lines parsed into `ParsedArgs`, the raw material of a
// compile context and of the compile's dependency-file set-up. Parsing never fails and touches no
// file: path operands are resolved lexically against the request's working directory. Pure
// functions, callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-core/path.hpp"

namespace kestrum_depgraph::args {

// The path operands as the command line writes them, for the context key: the compilers write
// these texts into `__FILE__`, debug line tables and dependency output, so "inc", "./inc",
// "/w/inc" and "lnk/../inc" each compile differently. Only trailing slashes of directories are
// dropped (the compilers drop them too). One entry per entry of the matching `ParsedArgs` list, in
// the same order; entries added to those lists later (the compiler's own system directories)
// have none.
struct WrittenPaths {
  // The selected positional exactly as written; whoever replaces `source_file` (each source of
  // a multi-source line) replaces this with the operand it names.
  std::string source;
  std::vector<std::string> iquote, user, system, after, force_includes;

  friend bool operator==(const WrittenPaths&, const WrittenPaths&) = default;
};

struct ParsedArgs {
  // The selected positional argument; the empty path when there is none.
  kestrum_core::NormalizedPath source_file;
  std::vector<kestrum_core::NormalizedPath> iquote;
  std::vector<kestrum_core::NormalizedPath> user;
  std::vector<kestrum_core::NormalizedPath> system;
  std::vector<kestrum_core::NormalizedPath> after;
  // Text after "-D" (or "/D"), sorted: definitions of distinct macros commute.
  std::vector<std::string> defines;
  // Options that change what the compile produces, in command-line order (the last of -O0 -O2
  // wins); with one entry keeping the order of the -D and -U options of a macro that several of
  // them name, one marking where the source stands among "-x" options, and one telling where
  // each `unknown_flags` entry stood among these (see `finish_walk`).
  std::vector<std::string> flags;
  std::vector<kestrum_core::NormalizedPath> force_includes;
  // Every other option and every positional argument but the source, as written, in
  // command-line order.
  std::vector<std::string> unknown_flags;
  // The operand of the last "-MF".
  std::optional<kestrum_core::NormalizedPath> depfile;
  // The command line itself asked for dependency output ("-MD", "-MMD", "/showIncludes").
  bool deps_requested = false;
  WrittenPaths written;

  friend bool operator==(const ParsedArgs&, const ParsedArgs&) = default;
};

// An absolute operand (leading "/") as it stands, a relative one joined to `working_dir`; then
// lexically normalised.
kestrum_core::NormalizedPath resolve_operand(std::string_view operand,
                                             std::string_view working_dir);

// A directory operand's written form: trailing slashes dropped ("/" stays).
std::string written_dir(std::string_view operand);

// `args` are the command line's arguments without the compiler, response files already expanded.
// `driver` says which driver's options take a separate value (`gnu_driver_for` of the family);
// the classifier reads the line with the same table.
ParsedArgs parse_gnu_args(std::span<const std::string> args, std::string_view working_dir,
                          kestrum_compiler::GnuDriver driver = kestrum_compiler::GnuDriver::Gcc);

} // namespace kestrum_depgraph::args
