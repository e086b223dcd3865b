// The oracle itself: depfiles compare by targets and dependencies in order whatever the line
// wrapping, and every kind of difference between two builds is named.
#include <gtest/gtest.h>

#include "build_compare.hpp"

namespace e2e {
namespace {

TEST(Oracle, DepfilesParseToTargetsAndDependenciesInOrder) {
  struct Row {
    std::string text;
    Depfile expected;
  };
  const Row rows[] = {
      {"a.o: a.c a.h\n", {{"a.o"}, {"a.c", "a.h"}}},
      {"a.o: a.c \\\n  a.h \\\n  b.h\n", {{"a.o"}, {"a.c", "a.h", "b.h"}}},
      {"a.o:\\\n a.c a.h", {{"a.o"}, {"a.c", "a.h"}}},
      {"a.o a.d: dir\\ with\\ space/a.c $$x.h\n", {{"a.o", "a.d"}, {"dir with space/a.c", "$x.h"}}},
      {"a.o: a.c\nb.o: b.c\n", {{"a.o", "b.o"}, {"a.c", "b.c"}}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_depfile(row.text), row.expected) << row.text;
  EXPECT_NE(parse_depfile("a.o: a.h a.c\n"), parse_depfile("a.o: a.c a.h\n")) << "order counts";
}

TEST(Oracle, EveryDifferenceIsNamed) {
  const Outputs plain{{"out/a.o", "AAAA"}, {"out/b.o", "B"}, {"out/a.o.stderr", "w\n"}};
  EXPECT_EQ(describe_differences(plain, plain), "");
  Outputs made = plain;
  // Same length, with the third byte changed, so the report must give 4 and 4 bytes and offset 2.
  made["out/a.o"] = "AAxA";
  made.erase("out/b.o");
  made["out/c.o"] = "C";
  // The file is still there but empty, so it must be reported as differing, not as missing.
  made["out/a.o.stderr"] = "";
  const std::string d = describe_differences(plain, made);
  EXPECT_NE(d.find("differs: out/a.o (4 bytes expected, 4 made, first difference at 2)"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("missing: out/b.o"), std::string::npos) << d;
  EXPECT_NE(d.find("unexpected: out/c.o"), std::string::npos) << d;
  EXPECT_NE(d.find("differs: out/a.o.stderr"), std::string::npos) << d;
}

} // namespace
} // namespace e2e
