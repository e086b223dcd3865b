// Small rules shared by the linker and archiver analyses. Pure functions, any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum-compiler/response_file.hpp"

namespace kestrum_compiler {

// A response-file argument: "@" and a path. The tool reads further arguments from the file: the
// daemon expands those of the line's own arguments before the analysis, so one that is still
// there (unreadable, or handed on through "-Wl,") names what the key cannot see, and a link or
// archive line holding one is not cacheable.
inline bool is_response_file_arg(std::string_view arg) {
  return arg.size() >= 2 && arg.front() == '@';
}

// How the linker, archiver or driver `tool` reads its response files with the arguments `args`
// as given: the Windows way for the MSVC linker and librarian (and where "--rsp-quoting=windows"
// tells LLD or llvm-ar so), a driver as a compile line of its family reads them, else quoted.
response_file::Syntax link_response_syntax(std::string_view tool,
                                           std::span<const std::string> args);

// The reason for the first response-file argument of `args`, if any.
std::optional<std::string> response_file_refusal(std::span<const std::string> args);
std::string response_file_reason(std::string_view arg);

// An MSVC option as it is matched: ASCII upper case with a leading "-" read as "/"; the text
// that keeps its case (after the colon) is taken from the original argument.
std::string msvc_option_name(std::string_view arg);
// The file an MSVC option names for the tool to read ("/DEF:x.def" gives "x.def"), if it is one
// of those; `name` is `msvc_option_name(arg)`.
std::optional<std::string_view> msvc_file_operand(std::string_view name, std::string_view arg);
inline bool is_msvc_option(std::string_view arg) {
  return !arg.empty() && (arg.front() == '/' || arg.front() == '-');
}

} // namespace kestrum_compiler
