// The identifiers of a C-family text as the preprocessor meets them, each with the directive of
// its logical line: comments, string and character literals (raw strings too) and numbers are
// passed over, and a block comment that spans lines continues the line it began on, as the
// compilers read it. The header scanners of `has_include` and `macro_probes` walk texts with it.
// A plain value over a text it does not own; one walker belongs to one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_depgraph::has_include {

// What the logical line of a word is.
enum class LineKind {
  Text,      // no directive
  Define,    // `#define`: the words given are those of the replacement
  Test,      // `#ifdef`, `#ifndef`, `#undef`: the words are names tested, not expanded
  Condition, // `#if`, `#elif`
  Other,     // any other directive
};

struct LineDirective {
  LineKind kind = LineKind::Text;
  // Of a `#define`: the name it defines, whether it takes arguments, their names.
  std::string_view macro;
  bool function_like = false;
  std::vector<std::string_view> params;
  bool variadic = false; // a last `...` (named `__VA_ARGS__`) or `name...`

  // The parameter `word` names, if it names one (the variadic one by its name or __VA_ARGS__).
  std::optional<std::size_t> param_index(std::string_view word) const;
};

struct Word {
  std::string_view text;
  std::size_t at = 0;                  // where it begins in the walked text
  std::size_t line_at = 0;             // where its logical line begins: the line's identity
  const LineDirective* line = nullptr; // valid until the walk leaves its line
};

// The text with line splices taken out: a backslash, blanks the compilers accept after it, then
// a newline.
std::string without_splices(std::string_view text);

bool is_ident_char(char c);
bool is_blank(char c);

class DirectiveWords {
public:
  // `text` has its splices taken out already.
  explicit DirectiveWords(std::string_view text) : t_(text) {}

  // The next identifier, none at the end.
  std::optional<Word> next();
  // The directive of the next line that holds one, its words passed over; none at the end. A
  // walk uses either this or `next`.
  const LineDirective* next_directive();
  // Goes on from `at` (past what a caller read itself), on the same line.
  void seek(std::size_t at) { i_ = at; }
  // The first offset at or after `at` that is neither a blank nor a comment, on the same
  // logical line (the line's end when nothing else is left there).
  std::size_t skip_blanks(std::size_t at) const;
  // Where the logical line holding `at` ends (its newline, or the text's end).
  std::size_t line_end(std::size_t at) const;
  std::string_view text() const { return t_; }

private:
  void begin_line();
  std::size_t skip_literal(std::size_t at) const;
  std::size_t block_comment_end(std::size_t at) const;

  std::string_view t_;
  std::size_t i_ = 0;
  bool line_begins_ = true;
  std::size_t line_at_ = 0;
  LineDirective line_;
};

} // namespace kestrum_depgraph::has_include
