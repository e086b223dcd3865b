/*
 * Checks the glob compiler and matcher through their public interface only. Two tables drive most
 * of it: one pairs patterns with texts and the expected answer, the other pairs broken patterns
 * with the exact error message. A last test covers a set of globs. A new syntax rule is best
 * pinned by a row that matches and a neighbouring one that does not.
 */
#include "kestrum-fingerprint/glob.hpp"

#include <gtest/gtest.h>

namespace kestrum_fingerprint {
namespace {

TEST(Glob, MatchTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.c", "main.c", true},
      {"*.c", "src/deep/main.c", true}, // a single star crosses "/"
      {"*.c", "main.cc", false},
      {"*.c", "main.C", false}, // case-sensitive
      {"src/*.h", "src/a/b.h", true},
      {"?.rs", "a.rs", true},
      {"?.rs", "ab.rs", false},
      {"?.rs", "/.rs", true},        // "?" crosses "/" too
      {"?.rs", "\xC3\xA9.rs", true}, // one character, two bytes
      {"??.rs", "\xC3\xA9.rs", false},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"**/*.c", "x.c", true},
      {"**/*.c", "a/b/x.c", true},
      {"**/main.c", "main.c", true},
      {"**/main.c", "amain.c", false}, // "**/" is nothing or text ending in "/"
      {"src/**", "src/a", true},
      {"src/**", "src/a/b/c.c", true},
      {"src/**", "src", false},
      {"src/**", "srcx/a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"[abc].c", "b.c", true},
      {"[abc].c", "d.c", false},
      {"[a-c]x", "cx", true},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"*.{c,h}", "x.h", true},
      {"*.{c,h}", "x.cpp", false},
      {"{src,include}/**/*.h", "include/a/b.h", true},
      {"{src,include}/**/*.h", "lib/a.h", false},
      {"{,lib/}x", "x", true},
      {"{,lib/}x", "lib/x", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"a,b", "a,b", true}, // a comma outside braces is literal
      {"", "", true},
      {"", "a", false},
      {"*a*b*c", "xxaxxbxxcxx", false},
      {"*a*b*c", "xxaxxbxxc", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    // The streamed part is evaluated only when the assertion fails, so `error()` is not called on
    // a good result.
    ASSERT_TRUE(g) << c.pattern << ": " << g.error();
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(Glob, CompileErrors) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // Messages are compared word for word, byte offsets included. Offsets count from 0 and name
  // where the faulty construct opens: "x[z-a]" reports byte 1, the bracket, not the range inside
  // it. The eleven brace pairs would make 2048 sequences, over the limit of 1024.
  const Case cases[] = {
      {"[abc", "character class at byte 0 is never closed"},
      {"x[z-a]", "character range at byte 1 runs backwards"},
      {"{a,b", "'{' at byte 0 is never closed"},
      {"a}", "'}' at byte 1 closes nothing"},
      {"{a,{b}}", "alternatives cannot nest (byte 3)"},
      {"a**", "'**' at byte 1 must be a whole path component"},
      {"**a", "'**' at byte 0 must be a whole path component"},
      {"a/***", "'**' at byte 2 must be a whole path component"},
      {"abc\\", "pattern ends in a lone backslash"},
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}",
       "pattern expands to too many alternatives"},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_FALSE(g) << c.pattern;
    EXPECT_EQ(g.error(), c.message) << c.pattern;
  }
}

TEST(Glob, SetMatchesAnyMember) {
  GlobSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.matches("a.c"));
  // Dereferenced unchecked, so patterns used here must compile.
  set.add(*Glob::compile("*.c"));
  set.add(*Glob::compile("docs/**"));
  EXPECT_TRUE(set.matches("x/a.c"));
  EXPECT_TRUE(set.matches("docs/x.md"));
  EXPECT_FALSE(set.matches("x.md"));
}

} // namespace
} // namespace kestrum_fingerprint
