/*
 * Splits Rust source into identifiers, punctuation characters and plain string literals, skipping
 * whitespace, comments and the other literals. `RustTokens::next` looks at the text from `i_` and
 * picks a branch; the helpers move `i_` past what they consume, and the loop goes on until there
 * is a token to return or the text ends. Token texts are views into the source, so the source must
 * outlive them. Unterminated constructs run to the end of the text.
 */
#include "kestrum-daemon/toolchain/rust_tokens.hpp"

#include <algorithm>
#include <string>

namespace kestrum_daemon::toolchain {

namespace {

bool ident_char(char c) {
  return rust_ident_start(c) || (c >= '0' && c <= '9');
}

} // namespace

// Bytes from 0x80 up count as letters, which keeps non-ASCII names in one piece. The cast is
// needed because `char` may be signed.
bool rust_ident_start(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::optional<RustToken> RustTokens::next() {
  for (;;) {
    if (i_ >= t_.size()) return std::nullopt;
    const char c = t_[i_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i_;
    } else if (t_.substr(i_, 2) == "//") {
      const auto nl = t_.find('\n', i_);
      i_ = nl == std::string_view::npos ? t_.size() : nl;
    } else if (t_.substr(i_, 2) == "/*") {
      skip_block_comment();
    } else if (c == '"') {
      const std::string_view text = take_string(i_ + 1);
      return RustToken{RustToken::Kind::Str, text, text.find('\\') != std::string_view::npos};
    } else if (c == '\'') {
      skip_quote();
    } else if (auto raw = raw_string_start()) {
      // This branch must come before the identifier one, which would take the `r` of r"x" as a
      // name. Only the plain `r` form yields a token; br and cr strings are consumed and dropped.
      const bool plain = c == 'r';
      const std::string_view text = take_raw_string(*raw);
      if (plain) return RustToken{RustToken::Kind::Str, text, false};
    } else if ((c == 'b' || c == 'c') && i_ + 1 < t_.size() && t_[i_ + 1] == '"') {
      (void)take_string(i_ + 2);
    } else if (c == 'b' && i_ + 1 < t_.size() && t_[i_ + 1] == '\'') {
      ++i_;
      skip_quote();
    } else if (rust_ident_start(c)) {
      // r#type yields "type". The raw string r#"..."# was already taken above.
      if (t_.substr(i_, 2) == "r#" && i_ + 2 < t_.size() && rust_ident_start(t_[i_ + 2])) i_ += 2;
      const std::size_t start = i_;
      while (i_ < t_.size() && ident_char(t_[i_])) ++i_;
      return RustToken{RustToken::Kind::Ident, t_.substr(start, i_ - start)};
    } else {
      return RustToken{RustToken::Kind::Punct, t_.substr(i_++, 1)};
    }
  }
}

void RustTokens::skip_block_comment() {
  int depth = 0;
  while (i_ < t_.size()) {
    if (t_.substr(i_, 2) == "/*") {
      ++depth;
      i_ += 2;
    } else if (t_.substr(i_, 2) == "*/") {
      i_ += 2;
      if (--depth == 0) return;
    } else {
      ++i_;
    }
  }
}

// A backslash skips the next character too, so \" does not end the string. After a trailing
// backslash `i_` can land one past the end, which is why both positions are clamped.
std::string_view RustTokens::take_string(std::size_t from) {
  i_ = from;
  while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
  const std::size_t end = std::min(i_, t_.size());
  i_ = std::min(i_ + 1, t_.size());
  return t_.substr(from, end - from);
}

// A character literal ('a', '\n', '\u{1F600}') or the quote of a lifetime ('a).
void RustTokens::skip_quote() {
  if (i_ + 1 < t_.size() && t_[i_ + 1] == '\\') {
    // The search starts after the escaped character, so in '\'' it finds the fourth character and
    // not the escaped quote.
    const auto close = t_.find('\'', i_ + 3);
    i_ = close == std::string_view::npos ? t_.size() : close + 1;
    return;
  }
  // One character (UTF-8: its lead byte and continuation bytes), then the closing quote.
  std::size_t j = i_ + 1;
  if (j < t_.size()) ++j;
  while (j < t_.size() && (static_cast<unsigned char>(t_[j]) & 0xC0) == 0x80) ++j;
  // For 'a' this moves past the closing quote. For a lifetime such as 'a it moves past the quote
  // alone, and the name is read next as an identifier.
  i_ = j < t_.size() && t_[j] == '\'' ? j + 1 : i_ + 1;
}

// At r"…", r#"…"#, br"…" or cr"…": the number of hashes.
std::optional<std::size_t> RustTokens::raw_string_start() const {
  std::size_t j = i_;
  if (j < t_.size() && (t_[j] == 'b' || t_[j] == 'c')) ++j;
  if (j >= t_.size() || t_[j] != 'r') return std::nullopt;
  ++j;
  std::size_t hashes = 0;
  while (j < t_.size() && t_[j] == '#') ++hashes, ++j;
  if (j >= t_.size() || t_[j] != '"') return std::nullopt;
  return hashes;
}

std::string_view RustTokens::take_raw_string(std::size_t hashes) {
  const auto open = t_.find('"', i_);
  // With two hashes the closing text is "##, so a quote followed by a single hash stays inside the
  // string.
  const std::string close = "\"" + std::string(hashes, '#');
  const auto end = t_.find(close, open + 1);
  const std::size_t stop = end == std::string_view::npos ? t_.size() : end;
  i_ = end == std::string_view::npos ? t_.size() : end + close.size();
  return t_.substr(open + 1, stop - (open + 1));
}

std::vector<RustToken> rust_tokens(std::string_view text) {
  std::vector<RustToken> out;
  RustTokens tokens(text);
  while (auto t = tokens.next()) out.push_back(*t);
  return out;
}

} // namespace kestrum_daemon::toolchain
