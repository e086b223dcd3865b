/*
 * Checks the -B parsing and path lookup on small executable scripts in a temporary directory, then
 * the cache against the gcc and clang found on the machine. The cache's size shows whether a call
 * added an entry or reused one.
 */
#include "kestrum-depgraph/assembler.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kestrum_depgraph::assembler {
namespace {

namespace fs = std::filesystem;

// The execute permission is what makes the lookup accept the file; `t.write` alone serves for the
// rejected case.
std::string executable(const kestrum_testing::TempDir& t, const std::string& rel) {
  const std::string p = t.write(rel, "#!/bin/sh\nexec as \"$@\"\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(Assembler, BDirectoriesAndProgramResolution) {
  // The final "-B" has no directory after it and adds nothing.
  EXPECT_EQ(b_dirs(std::vector<std::string>{"-B", "tools", "-c", "-B/abs", "a.c", "-B"}, "/w"),
            (std::vector<std::string>{"/w/tools", "/abs"}));
  kestrum_testing::TempDir t;
  const std::string first = executable(t, "first/as");
  executable(t, "second/as");
  t.write("plain/as", "not executable");
  const std::string path =
      t.file("missing") + ":" + t.file("plain") + ":" + t.file("first") + ":" + t.file("second");
  // The missing directory and the non-executable file are passed over, and "first" beats "second"
  // by order.
  EXPECT_EQ(resolve_program("as", path, t.file("")), first);
  EXPECT_EQ(resolve_program(first, "", "/"), first);
  // A slash makes the text a path relative to the working directory, so the empty search path
  // plays no part.
  EXPECT_EQ(resolve_program("second/as", "", t.path().string()), t.file("second/as"));
  EXPECT_EQ(resolve_program("as", t.file("plain"), "/"), std::nullopt);
  // An empty PATH entry is the working directory.
  EXPECT_EQ(resolve_program("as", ":/nonexistent", t.file("first")), first);
}

TEST(Assembler, ProbesTheRealDriversOncePerSearchSetting) {
  kestrum_testing::TempDir t;
  const std::string mine = executable(t, "tools/as");
  const char* system_path = std::getenv("PATH");
  const context::EnvList env = {{"PATH", system_path ? system_path : "/usr/bin:/bin"}};
  for (const std::string driver : {"gcc", "clang"}) {
    // A fresh cache for each driver lets the size checks below count from zero.
    AssemblerCache cache;
    auto plain = cache.get_or_probe(driver, env, {}, t.path().string());
    if (!plain || !*plain) GTEST_SKIP() << driver << " is not installed";
    EXPECT_NE(*plain, mine);
    // A -B directory with an "as" of its own wins.
    EXPECT_EQ(cache.get_or_probe(driver, env, {t.file("tools")}, t.path().string())
                  .value_or(std::nullopt),
              mine);
    // One entry for the empty -B list and one for the "tools" list; the repeated call below must
    // leave it at two.
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get_or_probe(driver, env, {}, t.path().string()).value_or(std::nullopt),
              *plain);
    EXPECT_EQ(cache.size(), 2u);
  }
  // gcc looks a bare "as" up in the client's PATH.
  AssemblerCache cache;
  const context::EnvList first_mine = {{"PATH", t.file("tools") + ":" + env[0].second}};
  if (cache.get_or_probe("gcc", env, {}, t.path().string()).value_or(std::nullopt)) {
    EXPECT_EQ(cache.get_or_probe("gcc", first_mine, {}, t.path().string()).value_or(std::nullopt),
              mine);
  }
  // The fallback text stands for an error, so the check passes only if a driver that cannot be
  // started yields a plain none.
  EXPECT_EQ(cache.get_or_probe(t.file("no-such-driver"), env, {}, t.path().string())
                .value_or("timed out"),
            std::nullopt);
}

} // namespace
} // namespace kestrum_depgraph::assembler
