/*
 * Picks the quoting rules for a tool's response files, words the refusal for a response-file
 * argument still on the line, and matches MSVC options whatever their case. An option is matched
 * on its normalised name but its file is cut from the original argument, so both must come from
 * the same argument and keep equal offsets.
 */
#include "kestrum-compiler/link_common.hpp"

#include <array>

#include <fmt/format.h>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-compiler/parse_archiver.hpp"
#include "kestrum-compiler/parse_linker.hpp"
#include "kestrum-compiler/tool_name.hpp"

namespace kestrum_compiler {

std::string response_file_reason(std::string_view arg) {
  return fmt::format("response file argument not cacheable: {}", arg);
}

std::optional<std::string> response_file_refusal(std::span<const std::string> args) {
  for (const std::string& a : args)
    if (is_response_file_arg(a)) return response_file_reason(a);
  return std::nullopt;
}

response_file::Syntax link_response_syntax(std::string_view tool,
                                           std::span<const std::string> args) {
  using response_file::Syntax;
  // A name that also matches a linker family is read as that linker, not as a driver.
  if (parse_linker::is_compiler_driver(tool) && !parse_linker::detect_linker_family(tool))
    return response_file::syntax_for_line(detect_family(tool), tool, args);
  if (parse_linker::detect_linker_family(tool) == parse_linker::LinkerFamily::MsvcLink ||
      parse_archiver::detect_archiver_family(tool) == parse_archiver::ArchiverFamily::MsvcLib)
    return Syntax::Windows;
  return response_file::with_quoting_option(args, Syntax::Quoted);
}

std::string msvc_option_name(std::string_view arg) {
  std::string name = ascii_upper(arg);
  // Swapping one character for another keeps the length, which msvc_file_operand relies on.
  if (!name.empty() && name.front() == '-') name.front() = '/';
  return name;
}

std::optional<std::string_view> msvc_file_operand(std::string_view name, std::string_view arg) {
  static constexpr std::array<std::string_view, 5> kFileOptions = {
      "/DEF:", "/MANIFESTINPUT:", "/NATVIS:", "/SOURCELINK:", "/ORDER:@"};
  // "-def:x.def" arrives as "/DEF:X.DEF"; dropping 5 characters from the argument gives "x.def", a
  // view valid only while the argument lives. A bare "/DEF:" names no file and gives nothing.
  for (std::string_view option : kFileOptions)
    if (name.starts_with(option) && name.size() > option.size()) return arg.substr(option.size());
  return std::nullopt;
}

} // namespace kestrum_compiler
