/*
 * Pins the default pattern list and the matching rule: whole components, compared byte for byte,
 * at any depth of the path.
 */
#include "kestrum-watcher/ignore.hpp"

#include <gtest/gtest.h>

namespace kestrum_watcher {
namespace {

TEST(IgnoreFilter, DefaultPatternsInOrder) {
  EXPECT_EQ(IgnoreFilter::default_patterns(),
            (std::vector<std::string>{".git", "target", "node_modules", ".hg", "__pycache__",
                                      ".mypy_cache", "build", ".cache"}));
  EXPECT_EQ(IgnoreFilter::with_defaults().patterns(), IgnoreFilter::default_patterns());
}

TEST(IgnoreFilter, MatchesWholeComponentsOnly) {
  struct Case {
    const char* path;
    bool ignored;
  };
  // The "\xff" literal is split from "build" because a hex escape takes every hex digit after it,
  // and 'b' is one.
  const Case cases[] = {
      {"build", true},
      {"build/gen.h", true},
      {"src/.git/index", true},
      {"target/debug/main", true},
      {"./node_modules/x.js", true},
      {"../.cache", true},
      {"buildtools/x.h", false},
      {"Build/x.h", false}, // case-sensitive
      {"build.rs", false},  // a prefix is not a component
      {"my.git", false},
      {"src/main.c", false},
      {"", false},
      {"/", false},
      {"a/./b/../c", false},
      {"\xff"
       "build",
       false},
      {"\xff/build", true}, // the ill-formed component is skipped, the next one matches
  };
  IgnoreFilter filter = IgnoreFilter::with_defaults();
  for (const auto& c : cases) EXPECT_EQ(filter.should_ignore(c.path), c.ignored) << c.path;
}

TEST(IgnoreFilter, NoPatternsIgnoresNothingAndCustomPatternsAreExact) {
  EXPECT_FALSE(IgnoreFilter().should_ignore(".git/config"));
  // Custom patterns replace the defaults, so "build" is no longer ignored below. The bytes c3 a9
  // are valid UTF-8, so a non-ASCII component passes the validity check and can match.
  IgnoreFilter custom({"out", "caf\xc3\xa9"});
  EXPECT_TRUE(custom.should_ignore("x/out/y"));
  EXPECT_TRUE(custom.should_ignore("caf\xc3\xa9/menu"));
  EXPECT_FALSE(custom.should_ignore("build/y"));
}

} // namespace
} // namespace kestrum_watcher
