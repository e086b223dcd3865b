/*
 * Compiles a glob into plain token sequences and matches text against them. `Parser` turns the
 * pattern into pieces: single tokens, optional directories and brace groups. `Glob::compile` then
 * multiplies these out, so that the matcher meets neither braces nor optional parts, and `matches`
 * tries the sequences one by one until one fits the whole text. The price is that the number of
 * sequences can double with each group, which is why both places that grow the list check it
 * against a limit and fail the compile.
 */
#include "kestrum-fingerprint/glob.hpp"

#include <variant>

#include <fmt/format.h>

namespace kestrum_fingerprint {

namespace {

using Token = Glob::Token;
using Kind = Glob::Token::Kind;

// More expanded sequences than this is an error rather than a slow matcher.
constexpr std::size_t kMaxAlternatives = 1024;

// One UTF-8 character at `i`: its code point and length. A byte that does not start a
// well-formed sequence stands for itself.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  // The leading bits give the length. For the bytes C3 A9, C3 shifted right by 5 is 6, so the
  // length is 2; its low five bits are 3, and 3 shifted left by 6 plus the low six bits of A9 (29)
  // gives E9. `i` must be inside `s`.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return {b, 1};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // A broken sequence uses up one byte only, so decoding resumes at the very next byte.
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// "**/" : nothing, or any text ending in "/".
struct OptionalDirs {};
using Piece =
    std::variant<Token, OptionalDirs, std::vector<std::vector<std::variant<Token, OptionalDirs>>>>;
using Branch = std::vector<std::variant<Token, OptionalDirs>>;

Token byte_token(unsigned char b) {
  Token t;
  t.kind = Kind::Byte;
  t.byte = b;
  return t;
}
Token kind_token(Kind k) {
  Token t;
  t.kind = k;
  return t;
}

// A single forward pass over the pattern. `i_` is the next unread byte, and each successful
// parsing step leaves it just past what it consumed. Only a view of the pattern is held, so the
// text must outlive the parser.
class Parser {
public:
  explicit Parser(std::string_view p) : p_(p) {}

  std::expected<std::vector<Piece>, std::string> parse() {
    std::vector<Piece> out;
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '{') {
        auto alt = alternation();
        if (!alt) return std::unexpected(alt.error());
        out.emplace_back(std::move(*alt));
      } else if (c == '}') {
        return std::unexpected(fmt::format("'}}' at byte {} closes nothing", i_));
      } else {
        auto piece = simple(false);
        if (!piece) return std::unexpected(piece.error());
        // `simple` returns a two-way variant; visiting it rewraps the value in the wider `Piece`.
        std::visit([&](auto& v) { out.emplace_back(std::move(v)); }, *piece);
      }
    }
    return out;
  }

private:
  bool component_start(bool in_braces) const {
    if (i_ == 0) return true;
    const char prev = p_[i_ - 1];
    if (prev == '/') return true;
    return in_braces && (prev == '{' || prev == ',') && brace_at_start_;
  }

  std::expected<std::vector<Branch>, std::string> alternation() {
    const std::size_t open = i_;
    // Must run before `i_` moves on, because it looks at the byte in front of the brace.
    brace_at_start_ = component_start(false);
    ++i_;
    // Starting with one empty branch lets "{,lib/}" yield an empty branch and "lib/".
    std::vector<Branch> branches(1);
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '}') {
        ++i_;
        return branches;
      }
      if (c == ',') {
        branches.emplace_back();
        ++i_;
        continue;
      }
      if (c == '{') return std::unexpected(fmt::format("alternatives cannot nest (byte {})", i_));
      auto piece = simple(true);
      if (!piece) return std::unexpected(piece.error());
      branches.back().push_back(std::move(*piece));
    }
    return std::unexpected(fmt::format("'{{' at byte {} is never closed", open));
  }

  // One token outside alternation syntax.
  std::expected<std::variant<Token, OptionalDirs>, std::string> simple(bool in_braces) {
    const char c = p_[i_];
    if (c == '\\') {
      if (i_ + 1 >= p_.size())
        return std::unexpected(std::string("pattern ends in a lone backslash"));
      // Only the first byte of an escaped multi-byte character is taken here; the rest follow as
      // ordinary literal bytes.
      i_ += 2;
      return byte_token(static_cast<unsigned char>(p_[i_ - 1]));
    }
    if (c == '?') {
      ++i_;
      return kind_token(Kind::AnyChar);
    }
    if (c == '[') return char_class();
    if (c != '*') {
      ++i_;
      return byte_token(static_cast<unsigned char>(c));
    }
    if (i_ + 1 >= p_.size() || p_[i_ + 1] != '*') {
      ++i_;
      return kind_token(Kind::Star);
    }
    // A double star: a whole component of its own.
    const std::size_t at = i_;
    const bool starts = component_start(in_braces);
    const std::size_t after = i_ + 2;
    // When this is false, `after` is below the pattern's size, which is what makes reading
    // `p_[after]` in the next condition valid.
    const bool ends_here =
        after == p_.size() || (in_braces && (p_[after] == ',' || p_[after] == '}'));
    if (!starts || !(ends_here || p_[after] == '/'))
      return std::unexpected(fmt::format("'**' at byte {} must be a whole path component", at));
    if (ends_here) {
      i_ = after;
      // A closing "**" needs no token of its own, since a star already crosses "/".
      return kind_token(Kind::Star);
    }
    i_ = after + 1; // the "/" belongs to the optional directories
    return OptionalDirs{};
  }

  std::expected<std::variant<Token, OptionalDirs>, std::string> char_class() {
    const std::size_t open = i_;
    ++i_;
    Token t;
    t.kind = Kind::Class;
    if (i_ < p_.size() && (p_[i_] == '!' || p_[i_] == '^')) {
      t.negated = true;
      ++i_;
    }
    // Lets "]" be a member when it comes first, so "[]]" matches "]".
    bool first = true;
    while (i_ < p_.size()) {
      if (p_[i_] == ']' && !first) {
        ++i_;
        return t;
      }
      first = false;
      if (p_[i_] == '\\' && i_ + 1 < p_.size()) ++i_;
      const auto [lo, lo_len] = decode(p_, i_);
      i_ += lo_len;
      char32_t hi = lo;
      // A "-" right before the closing bracket is a plain member: "[a-]" matches "a" or "-".
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        if (p_[i_] == '\\' && i_ + 1 < p_.size()) ++i_;
        const auto [h, h_len] = decode(p_, i_);
        i_ += h_len;
        if (h < lo)
          return std::unexpected(fmt::format("character range at byte {} runs backwards", open));
        hi = h;
      }
      t.ranges.push_back({lo, hi});
    }
    return std::unexpected(fmt::format("character class at byte {} is never closed", open));
  }

  std::string_view p_;
  std::size_t i_ = 0;
  bool brace_at_start_ = false;
};

using Seqs = std::vector<std::vector<Token>>;

bool append(Seqs& seqs, const std::variant<Token, OptionalDirs>& piece) {
  if (const auto* t = std::get_if<Token>(&piece)) {
    for (auto& s : seqs) s.push_back(*t);
    return true;
  }
  if (seqs.size() * 2 > kMaxAlternatives) return false;
  // The count is fixed first because the loop appends to the list it walks.
  const std::size_t n = seqs.size();
  for (std::size_t k = 0; k < n; ++k) {
    auto with = seqs[k];
    with.push_back(kind_token(Kind::Star));
    with.push_back(byte_token('/'));
    seqs.push_back(std::move(with));
  }
  return true;
}

bool class_matches(const Token& t, char32_t c) {
  bool in = false;
  for (const auto& r : t.ranges) in = in || (c >= r.lo && c <= r.hi);
  return in != t.negated;
}

// Wildcard matching with one backtrack point: on a mismatch the last star takes one more
// character. Linear in practice, O(tokens * text) at worst.
bool match_seq(const std::vector<Token>& toks, std::string_view s) {
  // `i` walks the tokens and `j` the text. `star_i` is the last star seen and `star_j` the end of
  // the text it has taken so far.
  std::size_t i = 0, j = 0;
  std::size_t star_i = std::string_view::npos, star_j = 0;
  while (j < s.size()) {
    if (i < toks.size() && toks[i].kind == Kind::Star) {
      // A star first takes nothing, and grows only after a mismatch.
      star_i = i++;
      star_j = j;
      continue;
    }
    if (i < toks.size()) {
      const Token& t = toks[i];
      if (t.kind == Kind::Byte) {
        if (static_cast<unsigned char>(s[j]) == t.byte) {
          ++i;
          ++j;
          continue;
        }
      } else {
        const auto [cp, len] = decode(s, j);
        if (t.kind == Kind::AnyChar || class_matches(t, cp)) {
          ++i;
          j += len;
          continue;
        }
      }
    }
    if (star_i == std::string_view::npos) return false;
    // Retries from just after the star. For "*.c" against "a.c.c", the first ".c" fits but text is
    // left over, so the star grows until it has taken "a.c" and the second ".c" ends both.
    i = star_i + 1;
    // Grows by a whole character, so that a later "?" or class does not start in the middle of
    // one.
    star_j += decode(s, star_j).second;
    j = star_j;
  }
  while (i < toks.size() && toks[i].kind == Kind::Star) ++i;
  return i == toks.size();
}

} // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  auto pieces = Parser(pattern).parse();
  if (!pieces) return std::unexpected(pieces.error());
  // One empty sequence is the starting point for joining; an empty list would stay empty. It also
  // makes the empty pattern match just the empty text.
  Seqs seqs(1);
  const std::string too_many = "pattern expands to too many alternatives";
  for (const auto& piece : *pieces) {
    if (const auto* branches = std::get_if<std::vector<Branch>>(&piece)) {
      Seqs next;
      for (const auto& branch : *branches) {
        Seqs b(1);
        for (const auto& p : branch)
          if (!append(b, p)) return std::unexpected(too_many);
        // Checked before joining, so the list never grows past the limit. Ten groups of two
        // branches give 1024 sequences and pass; an eleventh fails on its second branch.
        if (next.size() + seqs.size() * b.size() > kMaxAlternatives)
          return std::unexpected(too_many);
        // Joins every sequence so far with every expansion of this branch: "*.{c,h}" ends up as
        // "*.c" and "*.h".
        for (const auto& s : seqs) {
          for (const auto& tail : b) {
            auto joined = s;
            joined.insert(joined.end(), tail.begin(), tail.end());
            next.push_back(std::move(joined));
          }
        }
      }
      seqs = std::move(next);
    } else {
      // Narrows the piece to the two kinds `append` takes; brace groups were handled above.
      const auto& simple = std::holds_alternative<Token>(piece)
                               ? std::variant<Token, OptionalDirs>(std::get<Token>(piece))
                               : std::variant<Token, OptionalDirs>(OptionalDirs{});
      if (!append(seqs, simple)) return std::unexpected(too_many);
    }
  }
  Glob g;
  g.pattern_ = std::string(pattern);
  g.alternatives_ = std::move(seqs);
  return g;
}

bool Glob::matches(std::string_view text) const {
  for (const auto& seq : alternatives_)
    if (match_seq(seq, text)) return true;
  return false;
}

bool GlobSet::matches(std::string_view text) const {
  for (const auto& g : globs_)
    if (g.matches(text)) return true;
  return false;
}

} // namespace kestrum_fingerprint
