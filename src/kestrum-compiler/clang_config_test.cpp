#include "kestrum-compiler/clang_config.hpp"

#include <gtest/gtest.h>

#include <optional>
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

// A configuration file or an override value is kept only while it adds plain flags; the first
// word that is not one is named.
TEST(ClangConfigPlain, NamesTheFirstWordThatIsNoPlainFlag) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"-O2 -Wall -Wno-unused\n# a comment -B/x\n-DEXTRA=6 -UNDEBUG -std=c17\n", std::nullopt},
      {"-march=native -mno-red-zone -fPIC -fno-omit-frame-pointer -pthread\n", std::nullopt},
      {"-ftrivial-auto-var-init=zero -I/opt/inc -isystem/opt/sys\n", std::nullopt},
      {"", std::nullopt},
      {"-O2 -fprofile-instr-use=/w/p.profdata\n", "-fprofile-instr-use=/w/p.profdata"},
      {"-fprofile-use\n", "-fprofile-use"},
      {"-ivfsoverlay v.yaml\n", "-ivfsoverlay"},
      {"-B/w/bdir/\n", "-B/w/bdir/"},
      {"-fuse-ld=lld\n", "-fuse-ld=lld"},
      {"-MD\n", "-MD"},
      {"-save-temps\n", "-save-temps"},
      {"-g\n", "-g"},
      {"-Wl,-rpath,x\n", "-Wl,-rpath,x"},
      {"-mllvm -x\n", "-mllvm"},
      {"@other.cfg\n", "@other.cfg"},
      {"-fno-integrated-as\n", "-fno-integrated-as"},
      {"-ftime-trace -fsave-optimization-record\n", "-ftime-trace"},
      {"-DX=\"a b\"\n", "-DX=\"a"},
      {"-I dir\n", "-I"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clang_config_unplain_word(c.text), c.want);
  }
  const std::vector<Case> overrides = {
      {"+-O2", std::nullopt},
      {"# +-I/opt/inc ^-DX=1", std::nullopt},
      {"", std::nullopt},
      {"+-MD", "+-MD"},
      {"x-O2", "x-O2"},
      {"s/-O2/-O0/", "s/-O2/-O0/"},
      {"+-O2 X-Werror", "X-Werror"},
      {"#+-B/x", "+-B/x"},
  };
  for (const Case& c : overrides) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clang_override_unplain_edit(c.text), c.want);
  }
}

} // namespace
} // namespace kestrum_compiler
