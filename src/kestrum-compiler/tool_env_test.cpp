/*
 * Checks the variable lists and the refusal by passing tool paths and variable names as text; the
 * environments are built in the tests. One table drives the first test, with each row tried
 * against seven tool paths.
 */
#include "kestrum-compiler/tool_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum_compiler {
namespace {

// Which tools read each variable: GNU ld, LLD, a driver, GNU ar, llvm-ar, another tool.
TEST(LinkToolReads, EachVariableSplitsTheKeysOfTheToolsThatReadIt) {
  struct Case {
    std::string name;
    bool ld, lld, driver, ar, llvm_ar;
  };
  // Each row gives the expected answers in the order of the fields above. The last two rows name
  // variables that are on no list, so they must be false throughout.
  const std::vector<Case> cases = {
      {"LD_PRELOAD", true, true, true, true, true},
      {"LD_LIBRARY_PATH", true, true, true, true, true},
      {"LDEMULATION", true, false, true, false, false},
      {"GNUTARGET", true, false, true, true, false},
      {"COLLECT_NO_DEMANGLE", true, false, true, false, false},
      {"LC_MESSAGES", true, false, true, true, false},
      {"LOCPATH", true, false, true, true, false},
      {"LLD_VERSION", false, true, true, false, false},
      {"LLD_IN_TEST", false, true, true, false, false},
      {"GCC_EXTRA_DIAGNOSTIC_OUTPUT", false, false, true, false, false},
      {"CCC_OVERRIDE_OPTIONS", false, false, true, false, false},
      {"SYM64_THRESHOLD", false, false, false, false, true},
      {"TMPDIR", false, false, false, false, false},
      {"KESTRUM_NOBODY_READS", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Puts the variable name into a failure message, since the seven checks below read the same
    // for each row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_tool_reads("/usr/bin/ld", c.name), c.ld);
    EXPECT_EQ(link_tool_reads("/usr/bin/ld.bfd", c.name), c.ld);
    EXPECT_EQ(link_tool_reads("/usr/bin/ld.lld", c.name), c.lld);
    EXPECT_EQ(link_tool_reads("/usr/bin/gcc", c.name), c.driver);
    EXPECT_EQ(link_tool_reads("/usr/bin/clang++", c.name), c.driver);
    EXPECT_EQ(link_tool_reads("/usr/bin/ar", c.name), c.ar);
    EXPECT_EQ(link_tool_reads("/usr/bin/llvm-ar-14", c.name), c.llvm_ar);
  }
}

// A driver is refused as well as LLD itself, because it may run LLD; an archiver is not. An empty
// value and an empty environment both count as nothing to reproduce.
TEST(LinkEnvRefusal, LldReproduceWritesAnArchiveAHitWouldNot) {
  const std::vector<std::pair<std::string, std::string>> env = {{"LLD_REPRODUCE", "r.tar"}};
  EXPECT_EQ(link_env_refusal("/usr/bin/ld.lld", env),
            "LLD_REPRODUCE in the environment makes LLD write r.tar");
  EXPECT_TRUE(link_env_refusal("/usr/bin/clang", env).has_value());
  EXPECT_FALSE(link_env_refusal("/usr/bin/ar", env).has_value());
  EXPECT_FALSE(link_env_refusal("/usr/bin/ld.lld", {{{"LLD_REPRODUCE", ""}}}).has_value());
  EXPECT_FALSE(link_env_refusal("/usr/bin/ld.lld", {}).has_value());
}

} // namespace
} // namespace kestrum_compiler
