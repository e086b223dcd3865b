// Glob patterns for fingerprint scans, matched against "/"-joined relative paths.
//
// Syntax: `?` matches one character and `*` any run of characters, both including "/";
// `**` standing alone as a path component matches any number of components ("**/x" also
// matches "x", "a/**/b" also "a/b"); `[abc]`, `[a-z]` and the negated `[!a]` or `[^a]` match one
// character from (or not from) the class, a `]` right after the opening bracket being a member;
// `{a,b}` matches either branch (branches do not nest); a backslash makes the next character
// literal. Matching is case-sensitive and compares whole characters of UTF-8 text.
//
// Compiled values are immutable and may be shared and used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_fingerprint {

class Glob {
public:
  // The pattern compiled, or a message saying what is wrong with it.
  static std::expected<Glob, std::string> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    enum class Kind : std::uint8_t { Byte, AnyChar, Star, Class };
    Kind kind = Kind::Byte;
    bool negated = false;
    unsigned char byte = 0;
    std::vector<Range> ranges;
  };

private:
  std::string pattern_;
  // Brace alternatives and optional "**/" components, expanded: the glob matches when any one
  // of these plain sequences does.
  std::vector<std::vector<Token>> alternatives_;
};

// Several globs; matches when any of them does. An empty set matches nothing.
class GlobSet {
public:
  void add(Glob g) { globs_.push_back(std::move(g)); }
  bool empty() const { return globs_.empty(); }
  bool matches(std::string_view text) const;

private:
  std::vector<Glob> globs_;
};

} // namespace kestrum_fingerprint
