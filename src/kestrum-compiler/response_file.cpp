#include "kestrum-compiler/response_file.hpp"

namespace kestrum_compiler::response_file {

Syntax syntax_for(CompilerFamily family) {
  return family == CompilerFamily::Rustc ? Syntax::LinePerArgument : Syntax::Quoted;
}

std::vector<std::string> parse_response_file_content(std::string_view content) {
  std::vector<std::string> out;
  std::string current;
  bool open = false;
  const std::size_t n = content.size();
  // Every separator and quote is ASCII, so walking bytes keeps multi-byte characters whole.
  for (std::size_t i = 0; i < n; ++i) {
    const char c = content[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (open) {
        out.push_back(std::move(current));
        current.clear();
        open = false;
      }
    } else if (c == '"') {
      for (++i; i < n && content[i] != '"'; ++i) {
        if (content[i] != '\\') {
          current.push_back(content[i]);
        } else if (++i < n) {
          current.push_back(content[i] == 'n' ? '\n' : content[i]);
        }
      }
      open = true;
    } else if (c == '\'') {
      for (++i; i < n && content[i] != '\''; ++i) current.push_back(content[i]);
      open = true;
    } else {
      current.push_back(c);
      open = true;
    }
  }
  if (open) out.push_back(std::move(current));
  return out;
}

std::vector<std::string> parse_line_per_argument_content(std::string_view content) {
  std::vector<std::string> out;
  std::size_t from = 0;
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

std::vector<std::string> parse_content(Syntax syntax, std::string_view content) {
  return syntax == Syntax::LinePerArgument ? parse_line_per_argument_content(content)
                                           : parse_response_file_content(content);
}

std::string ResponseFileError::message() const {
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
  };
  return std::visit(Visitor{}, detail);
}

} // namespace kestrum_compiler::response_file
