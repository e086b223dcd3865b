#include "kestrum-compiler/clang_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum_compiler {
namespace {

TEST(ClangConfigPlaces, FollowsTheDriversSearch) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // No target prefix: no file by name.
      {"clang", {"-c", "a.c"}, {}},
      {"clang++-14", {"-c", "a.c"}, {}},
      {"x86_64-linux-gnu-clang",
       {"-c", "a.c"},
       {"/bin/x86_64-linux-gnu-clang.cfg", "/bin/x86_64-linux-gnu.cfg"}},
      // A version after the name is no part of it; the mode is.
      {"x86_64-linux-gnu-clang++-14",
       {"-c", "a.c"},
       {"/bin/x86_64-linux-gnu-clang++.cfg", "/bin/x86_64-linux-gnu.cfg"}},
      // The architecture the line compiles for is looked for first.
      {"x86_64-linux-gnu-clang",
       {"-m32", "-c", "a.c"},
       {"/bin/i386-linux-gnu-clang.cfg", "/bin/i386.cfg", "/bin/x86_64-linux-gnu-clang.cfg",
        "/bin/x86_64-linux-gnu.cfg"}},
      {"x86_64-clang",
       {"--target=aarch64-linux-gnu", "-c", "a.c"},
       {"/bin/aarch64-clang.cfg", "/bin/aarch64.cfg", "/bin/x86_64-clang.cfg", "/bin/x86_64.cfg"}},
      // A prefix that names no architecture is taken as it stands.
      {"my-clang", {"-m32"}, {"/bin/my-clang.cfg", "/bin/my.cfg"}},
      // --config names a file to look for, in the given directories before the driver's own.
      {"clang",
       {"--config", "extra.cfg", "--config-user-dir=u", "--config-system-dir=/s"},
       {"/w/u/extra.cfg", "/s/extra.cfg", "/bin/extra.cfg"}},
      {"clang", {"--config=extra"}, {"/bin/extra.cfg"}},
      {"x86_64-linux-gnu-clang",
       {"--config=extra.cfg"},
       {"/bin/extra.cfg", "/bin/x86_64-linux-gnu.cfg"}},
      // A path is the line's input, no search.
      {"x86_64-linux-gnu-clang", {"--config", "./extra.cfg"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(clang_config_places(c.program, "/bin", c.args, "/w"), c.want);
  }
}

} // namespace
} // namespace kestrum_compiler
