/*
 * Walks C-family text once, front to back, and gives out either its identifiers or its directives.
 * Both walks share the cursor i_ and the flag line_begins_: a newline met outside comments and raw
 * strings sets the flag, then begin_line clears it, reads the head of the line into line_ and
 * leaves the cursor behind that head. From there next goes on token by token, while next_directive
 * jumps to the line's end.
 */
#include "kestrum-depgraph/directive_words.hpp"

#include <algorithm>

namespace kestrum_depgraph::has_include {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The prefixes of a raw string literal: `R"d(...)d"`.
bool raw_prefix(std::string_view word) {
  return word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R";
}

LineKind kind_of(std::string_view directive) {
  if (directive == "define") return LineKind::Define;
  if (directive == "ifdef" || directive == "ifndef" || directive == "undef") return LineKind::Test;
  if (directive == "if" || directive == "elif") return LineKind::Condition;
  return LineKind::Other;
}

} // namespace

// Bytes from 0x80 up count, so a UTF-8 name stays one word; the cast is needed because char may be
// signed.
bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The newline is left out on purpose: skip_blanks must stop at it, or a directive would run into
// the next line.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
}

std::string without_splices(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A backslash, a space, "\r" and "\n" between "ab" and "cd" give "abcd". A backslash with no
    // newline behind its blanks is copied, and the blanks follow in later rounds.
    if (text[i] == '\\') {
      std::size_t j = i + 1;
      while (j < text.size() && is_blank(text[j])) ++j;
      if (j < text.size() && text[j] == '\n') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::optional<std::size_t> LineDirective::param_index(std::string_view word) const {
  const auto it = std::find(params.begin(), params.end(), word);
  if (it == params.end()) return std::nullopt;
  return static_cast<std::size_t>(it - params.begin());
}

std::size_t DirectiveWords::block_comment_end(std::size_t at) const {
  const std::size_t end = t_.find("*/", at + 2);
  return end == std::string_view::npos ? t_.size() : end + 2;
}

// An unclosed literal stops at its newline without consuming it, so the next line is still seen to
// begin. The final min is for a backslash as the last character, where the step of 2 overshoots
// the end.
std::size_t DirectiveWords::skip_literal(std::size_t at) const {
  const char close = t_[at];
  std::size_t i = at + 1;
  while (i < t_.size() && t_[i] != close && t_[i] != '\n') i += t_[i] == '\\' ? 2 : 1;
  if (i < t_.size() && t_[i] == close) ++i;
  return std::min(i, t_.size());
}

std::size_t DirectiveWords::skip_blanks(std::size_t at) const {
  while (at < t_.size()) {
    if (is_blank(t_[at])) {
      ++at;
    } else if (t_.substr(at, 2) == "/*") {
      at = block_comment_end(at);
    } else {
      break;
    }
  }
  return at;
}

std::size_t DirectiveWords::line_end(std::size_t at) const {
  for (std::size_t i = at; i < t_.size();) {
    const char c = t_[i];
    if (c == '\n') return i;
    if (t_.substr(i, 2) == "/*") {
      i = block_comment_end(i);
    } else if (t_.substr(i, 2) == "//") {
      const std::size_t end = t_.find('\n', i);
      return end == std::string_view::npos ? t_.size() : end;
    } else if (c == '"' || (c == '\'' && (i == 0 || !is_ident_char(t_[i - 1])))) {
      i = skip_literal(i);
    } else {
      ++i;
    }
  }
  return t_.size();
}

void DirectiveWords::begin_line() {
  line_begins_ = false;
  line_at_ = i_;
  line_ = LineDirective{};
  std::size_t i = skip_blanks(i_);
  if (t_.substr(i, 1) == "#") {
    i += 1;
  } else if (t_.substr(i, 2) == "%:") {
    i += 2;
  } else {
    // A text line: line_ keeps its default kind Text, and the cursor moves only over leading
    // blanks and comments.
    i_ = i;
    return;
  }
  const auto ident = [&](std::size_t from) {
    std::size_t end = from;
    while (end < t_.size() && is_ident_char(t_[end])) ++end;
    return t_.substr(from, end - from);
  };
  i = skip_blanks(i);
  const std::string_view name = ident(i);
  i += name.size();
  // A lone "#" gives an empty name and a line marker such as "# 12" gives "12"; both become Other.
  line_.kind = kind_of(name);
  if (line_.kind == LineKind::Define) {
    i = skip_blanks(i);
    line_.macro = ident(i);
    i += line_.macro.size();
    // The parenthesis must touch the name: "#define F (x)" is object-like and x belongs to its
    // replacement. With "#define F(a, rest...) a rest" the parameters are a and rest, variadic is
    // set, and next then gives a and rest from the replacement.
    if (!line_.macro.empty() && t_.substr(i, 1) == "(") {
      line_.function_like = true;
      ++i;
      for (;;) {
        i = skip_blanks(i);
        if (t_.substr(i, 3) == "...") {
          line_.params.push_back("__VA_ARGS__");
          line_.variadic = true;
          i = skip_blanks(i + 3);
        } else if (const std::string_view p = ident(i); !p.empty()) {
          line_.params.push_back(p);
          i = skip_blanks(i + p.size());
          if (t_.substr(i, 3) == "...") {
            line_.variadic = true;
            i = skip_blanks(i + 3);
          }
        }
        if (t_.substr(i, 1) == ",") {
          ++i;
          continue;
        }
        // A malformed list ends here too, with the cursor left on the unexpected character; the
        // rest of the line is then read as replacement.
        if (t_.substr(i, 1) == ")") ++i;
        break;
      }
    }
  }
  i_ = i;
}

const LineDirective* DirectiveWords::next_directive() {
  while (i_ < t_.size()) {
    if (line_begins_) {
      begin_line();
      const bool directive = line_.kind != LineKind::Text;
      // The cursor lands on the newline or the text's end, which is what lets the step below skip
      // exactly one character.
      i_ = line_end(i_);
      if (directive) return &line_;
      continue;
    }
    ++i_; // the newline
    line_begins_ = true;
  }
  return nullptr;
}

std::optional<Word> DirectiveWords::next() {
  const std::size_t n = t_.size();
  while (i_ < n) {
    if (line_begins_) {
      begin_line();
      continue;
    }
    const char c = t_[i_];
    if (c == '\n') {
      ++i_;
      line_begins_ = true;
      continue;
    }
    if (t_.substr(i_, 2) == "//") {
      const std::size_t end = t_.find('\n', i_);
      i_ = end == std::string_view::npos ? n : end;
      continue;
    }
    if (t_.substr(i_, 2) == "/*") {
      i_ = block_comment_end(i_);
      continue;
    }
    if (c == '"' || (c == '\'' && (i_ == 0 || !is_ident_char(t_[i_ - 1])))) {
      i_ = skip_literal(i_);
      continue;
    }
    if (is_digit(c) || (c == '.' && i_ + 1 < n && is_digit(t_[i_ + 1]))) {
      // A number: its letters are no identifiers ("0x1e", "1.0e+5").
      ++i_;
      while (i_ < n) {
        const char d = t_[i_];
        // A sign belongs to the number only behind an exponent letter; setting bit 0x20 folds E to
        // e and P to p. So "1+x" still gives x, while "1e+5" is passed over whole.
        if ((d == '+' || d == '-') && (t_[i_ - 1] | 0x20) == 'e') {
          ++i_;
        } else if ((d == '+' || d == '-') && (t_[i_ - 1] | 0x20) == 'p') {
          ++i_;
        } else if (is_ident_char(d) || d == '.' || (d == '\'' && is_ident_char(t_[i_ - 1]))) {
          ++i_;
        } else {
          break;
        }
      }
      continue;
    }
    if (!is_ident_char(c)) {
      ++i_;
      continue;
    }
    const std::size_t at = i_;
    while (i_ < n && is_ident_char(t_[i_])) ++i_;
    const std::string_view word = t_.substr(at, i_ - at);
    // The prefix was read as a word first, so it is dropped here instead of being returned.
    if (i_ < n && t_[i_] == '"' && raw_prefix(word)) {
      // R"delim( ... )delim": to its closing, over newlines.
      const std::size_t open = t_.find('(', i_ + 1);
      if (open == std::string_view::npos) {
        i_ = n;
        continue;
      }
      // For R"x(a)" b)x" the closing is )x", so the inner )" does not end it. Newlines inside
      // leave line_begins_ alone, and words behind the literal keep the line it opened on.
      const std::string close = ")" + std::string(t_.substr(i_ + 1, open - i_ - 1)) + "\"";
      const std::size_t end = t_.find(close, open + 1);
      i_ = end == std::string_view::npos ? n : end + close.size();
      continue;
    }
    // The text borrows from the walked text and the line points into this walker, so the word must
    // outlive neither.
    return Word{word, at, line_at_, &line_};
  }
  return std::nullopt;
}

} // namespace kestrum_depgraph::has_include
