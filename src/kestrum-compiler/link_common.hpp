// Small rules shared by the linker and archiver analyses. Pure functions, any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum_compiler {

// A response-file argument: "@" and a path. The tool reads further arguments from the file,
// naming files the key cannot see, so a link or archive line holding one is not cacheable.
inline bool is_response_file_arg(std::string_view arg) {
  return arg.size() >= 2 && arg.front() == '@';
}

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
