/*
 * Decides how a compiler's response files are split, splits their text, and words the errors of an
 * expansion. The family gives a starting syntax, clang's cl mode may change it to Windows, and the
 * last quoting option has the final say. The resulting `Syntax` then selects the tokenizer in
 * `parse_content`. The functions keep no state between calls.
 */
#include "kestrum-compiler/response_file.hpp"

#include "kestrum-compiler/driver_mode.hpp"

namespace kestrum_compiler::response_file {

// A family without a case of its own, Clang among them, gets the quoted syntax, so a new family
// that reads its files differently needs a case here.
Syntax syntax_for(CompilerFamily family) {
  switch (family) {
  case CompilerFamily::Rustc:
    return Syntax::LinePerArgument;
  case CompilerFamily::Msvc:
    return Syntax::Windows;
  default:
    return Syntax::Quoted;
  }
}

Syntax syntax_for_line(CompilerFamily family, std::string_view program,
                       std::span<const std::string> args) {
  // For other families the quoting option is not looked at, even when it stands among the
  // arguments.
  if (family != CompilerFamily::Clang && family != CompilerFamily::Msvc) return syntax_for(family);
  return with_quoting_option(
      args, family == CompilerFamily::Clang && clang_mode_for_line(program, args) == ClangMode::Cl
                ? Syntax::Windows
                : syntax_for(family));
}

Syntax with_quoting_option(std::span<const std::string> args, Syntax syntax) {
  constexpr std::string_view kOption = "--rsp-quoting=";
  // There is no early exit, so a later option overrides an earlier one; a value other than these
  // two leaves the syntax as it was.
  for (const std::string& a : args) {
    if (!a.starts_with(kOption)) continue;
    const std::string_view value = std::string_view(a).substr(kOption.size());
    if (value == "windows") syntax = Syntax::Windows;
    if (value == "posix") syntax = Syntax::Quoted;
  }
  return syntax;
}

std::vector<std::string> parse_response_file_content(std::string_view content) {
  // gcc reads the file as a C string: nothing after a NUL byte is an argument, and no argument
  // can hold one.
  content = content.substr(0, content.find('\0'));
  // `std::isspace` would depend on the locale and is undefined for negative values, which the
  // bytes of a multi-byte character can be where `char` is signed.
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = content.size();
  // Every separator, quote and escape is ASCII, so walking bytes keeps multi-byte characters
  // whole.
  while (i < n) {
    while (i < n && space(content[i])) ++i;
    // Separators at the end of the text must not produce an empty last argument.
    if (i == n) break;
    std::string arg;
    bool escaped = false;
    char quote = 0; // the quote character of the open quoted run, if any
    for (; i < n; ++i) {
      const char c = content[i];
      if (escaped) {
        escaped = false;
        arg.push_back(c);
      } else if (c == '\\') {
        escaped = true; // inside quotes too, single ones included
      } else if (quote != 0) {
        // A closing quote ends the quoted run but not the argument: x"y z"w gives "xy zw".
        if (c == quote)
          quote = 0;
        else
          arg.push_back(c);
      } else if (space(c)) {
        break;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else {
        arg.push_back(c);
      }
    }
    // Pushed even when empty, which is how "" becomes an empty argument.
    out.push_back(std::move(arg));
  }
  return out;
}

std::vector<std::string> parse_line_per_argument_content(std::string_view content) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // After a final "\n" `from` equals the size and the loop ends, so "a\n" is one argument and not
  // two, while "a\n\nb" keeps its empty middle line.
  while (from < content.size()) {
    auto end = content.find('\n', from);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = content.size();
    std::string_view line = content.substr(from, end - from);
    // Only a "\r\n" pair ends a line; a lone "\r" at the very end stays in the argument.
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    from = end + 1;
  }
  return out;
}

// Windows would fall through to the quoted tokenizer and lose its literal backslashes, so callers
// must turn that syntax away first.
std::vector<std::string> parse_content(Syntax syntax, std::string_view content) {
  return syntax == Syntax::LinePerArgument ? parse_line_per_argument_content(content)
                                           : parse_response_file_content(content);
}

std::string ResponseFileError::message() const {
  // There is one overload for each alternative of `detail`; a new alternative does not compile
  // until it has its text here.
  struct Visitor {
    std::string operator()(const ReadFailed& e) const {
      return fmt::format("failed to read response file '{}': {}", e.path, e.error);
    }
    std::string operator()(const Circular& e) const {
      return fmt::format("circular response file reference: '{}'", e.path);
    }
    std::string operator()(const TooDeep& e) const {
      return fmt::format("response file nesting too deep (max {}): '{}'", kMaxNestingDepth, e.path);
    }
    std::string operator()(const TooLarge& e) const {
      return fmt::format("response file expansion too large (max {} arguments, {} bytes): '{}'",
                         e.max_args, e.max_bytes, e.path);
    }
  };
  return std::visit(Visitor{}, detail);
}

} // namespace kestrum_compiler::response_file
