// Name pieces of tool paths and operands: file names, stems and extensions under the two rule
// sets the command-line analysis needs. Pure functions over text, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrum_compiler {

// Tool rules: the file name is the text after the last "/" or "\" (a tool may be named by a
// Windows path); the stem is the name up to its last ".". `dot_file` says what a name whose only
// "." is its first character gives: the empty stem (compiler families) or the whole name
// (linker families).
enum class LeadingDot { EmptyStem, WholeName };
std::string_view tool_file_name(std::string_view path);
std::string_view tool_stem(std::string_view path, LeadingDot dot_file);

// Operand rules of this platform: only "/" separates; "." components are skipped and a final
// ".." has no file name. The stem is the name up to its last "." unless that "." is the first
// character; the extension is what follows that ".".
std::optional<std::string_view> path_file_name(std::string_view path);
std::optional<std::string_view> path_stem(std::string_view path);
std::optional<std::string_view> path_extension(std::string_view path);

// `path` with its extension replaced by `ext` (or `ext` appended when it has none); the text is
// unchanged when it has no file name.
std::string with_extension(std::string_view path, std::string_view ext);

// ASCII upper case; other bytes unchanged.
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

} // namespace kestrum_compiler
