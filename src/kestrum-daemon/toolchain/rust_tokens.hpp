// The tokens of Rust source text, as far as the daemon reads sources for the items that make
// rustc open files by name (`extern crate`, `#[link]`, `mod`): identifiers, punctuation and
// string literals. Comments, character and byte literals and the quote of a lifetime are passed
// over; the text need not be valid Rust.
// Thread-safety: a `RustTokens` belongs to one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrum_daemon::toolchain {

struct RustToken {
  enum class Kind { Ident, Punct, Str };
  Kind kind = Kind::Punct;
  // An identifier without its "r#", one punctuation character, or what stands between the
  // quotes of a string literal ("..." or r#"..."#).
  std::string_view text;
  // A string literal holding a backslash escape: `text` is not its value.
  bool escaped = false;

  bool is_ident(std::string_view name) const { return kind == Kind::Ident && text == name; }
  bool is_punct(char c) const { return kind == Kind::Punct && text.size() == 1 && text[0] == c; }
};

class RustTokens {
public:
  explicit RustTokens(std::string_view text) : t_(text) {}

  // The next token; none at the end of the text.
  std::optional<RustToken> next();

private:
  void skip_block_comment();
  std::string_view take_string(std::size_t from); // from just after the opening quote
  void skip_quote();
  std::optional<std::size_t> raw_string_start() const;
  std::string_view take_raw_string(std::size_t hashes);

  std::string_view t_;
  std::size_t i_ = 0;
};

// Every token of `text`, in order.
std::vector<RustToken> rust_tokens(std::string_view text);

bool rust_ident_start(char c);

} // namespace kestrum_daemon::toolchain
