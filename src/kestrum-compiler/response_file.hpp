// Response files: the tokenizers that split a response file's text into arguments, and the error
// of expanding one (reading files and following nested "@file" arguments: response_expand.hpp).
// Pure functions and plain values, callable from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kestrum-compiler/invocation.hpp"
#include "kestrum-core/path.hpp"
#include "platform/io_error.hpp"

namespace kestrum_compiler::response_file {

// Response files nest at most this deep: depths 0 to 9 are expanded.
inline constexpr std::size_t kMaxNestingDepth = 10;

// How a tool reads its response files. The C and C++ drivers split on white space with quotes
// and backslash escapes; rustc takes every line as one argument, quotes and backslashes included,
// and does not look for "@" inside. The MSVC driver, and clang in its cl mode or when told
// "--rsp-quoting=windows", split the Windows way (a backslash is literal but before a quote):
// such files are not expanded here, so that the compiler reads them itself.
enum class Syntax { Quoted, LinePerArgument, Windows };

Syntax syntax_for(CompilerFamily family);

// The syntax the compiler `program` of `family` reads its response files in with the arguments
// `args` as given (before any expansion): clang's "--driver-mode=" and "--rsp-quoting=" count.
Syntax syntax_for_line(CompilerFamily family, std::string_view program,
                       std::span<const std::string> args);

// `syntax`, or what the last "--rsp-quoting=windows" or "--rsp-quoting=posix" of `args` says
// (LLVM's tools take the option).
Syntax with_quoting_option(std::span<const std::string> args, Syntax syntax);

// Quoted syntax, read as gcc reads it: space, tab, line feed, carriage return, vertical tab and
// form feed separate arguments; single and double quotes group (a quote of the other kind is an
// ordinary character inside); a backslash takes the next character as it is, inside quotes and
// outside ("-DX=\"a\"" gives X="a", "\n" gives n); a NUL byte ends the text. An empty quoted
// pair is an empty argument. Never fails: an unterminated quote or a final backslash ends with
// the text. (clang agrees but for vertical tab, form feed and NUL.)
std::vector<std::string> parse_response_file_content(std::string_view content);

// Line syntax: lines end at "\n" or "\r\n"; an empty line is an empty
// argument; a final line needs no "\n".
std::vector<std::string> parse_line_per_argument_content(std::string_view content);

// One of the two syntaxes above (Windows-quoted files are not read).
std::vector<std::string> parse_content(Syntax syntax, std::string_view content);

struct ReadFailed {
  kestrum_core::NormalizedPath path;
  platform::IoError error;
};
struct Circular {
  kestrum_core::NormalizedPath path;
};
struct TooDeep {
  kestrum_core::NormalizedPath path;
};
// The expansion of the top-level file `path` went past its limits (response_expand.hpp).
struct TooLarge {
  kestrum_core::NormalizedPath path;
  std::size_t max_args = 0;
  std::size_t max_bytes = 0;
};

struct ResponseFileError {
  std::variant<ReadFailed, Circular, TooDeep, TooLarge> detail;

  // "failed to read response file '{}': {}", "circular response file reference: '{}'",
  // "response file nesting too deep (max 10): '{}'" or
  // "response file expansion too large (max {} arguments, {} bytes): '{}'".
  std::string message() const;
};

} // namespace kestrum_compiler::response_file

template <>
struct fmt::formatter<kestrum_compiler::response_file::ResponseFileError>
    : fmt::formatter<std::string> {
  auto format(const kestrum_compiler::response_file::ResponseFileError& e,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
