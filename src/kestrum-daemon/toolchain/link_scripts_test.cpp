/*
 * Checks which files linker scripts bring into a link, first from script text alone and then over
 * real files. The first test hands text to `script_file_names`; the other two lay out a temporary
 * directory and give `script_named_files` the inputs, one library directory and the working
 * directory. Success is an exact list of absolute paths, while failure is an error whose text must
 * mention the name that could not be followed.
 */
#include "kestrum-daemon/toolchain/link_scripts.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using Words = std::vector<std::string>;
using kestrum_core::NormalizedPath;

TEST(LinkScripts, NamesAScriptBringsIn) {
  const struct {
    const char* script;
    Words names;
  } cases[] = {
      {"INCLUDE common.ld\nSECTIONS { .text : { *(.text) } }", {"common.ld"}},
      {"/* INCLUDE not.ld */ INCLUDE \"with space.ld\";", {"with space.ld"}},
      {"GROUP ( /lib/libc.so.6 libc_nonshared.a AS_NEEDED ( /lib/ld.so ) )",
       {"/lib/libc.so.6", "libc_nonshared.a", "/lib/ld.so"}},
      {"INPUT(a.o, b.o -lm)", {"a.o", "b.o"}},
      {"SECTIONS { .data : { INPUT_SECTION_FLAGS(x) *(.data) } } ENTRY(start)", {}},
      {"OUTPUT_FORMAT(elf64-x86-64) SEARCH_DIR(\"/usr/lib\")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(script_file_names(c.script), c.names) << c.script;
}

TEST(LinkScripts, IncludedFilesAreFoundAsTheLinkerFindsThem) {
  kestrum_testing::TempDir dir;
  const std::string cwd = dir.path().string();
  dir.write("main.ld", "INCLUDE inc.ld\nSECTIONS { }\n");
  // Only "lib" holds this file, so main.ld's INCLUDE has to be found through the library
  // directories. The extra.o it names lies in the working directory instead, which shows that
  // lookup does not start beside the including script.
  dir.write("lib/inc.ld", "INCLUDE deeper.ld INPUT(extra.o)");
  dir.write("lib/deeper.ld", "/* nothing more */");
  // The INCLUDE text sits behind an ELF magic: were the object read as a script, the call would
  // fail on a file that does not exist. The literal is split because "E" is a hex digit and would
  // otherwise extend the escape.
  dir.write("extra.o", std::string("\x7f"
                                   "ELF INCLUDE never.ld",
                                   20));
  dir.write("a.o", std::string("\x7f"
                               "ELF",
                               4));
  const std::vector<NormalizedPath> inputs = {NormalizedPath("a.o"), NormalizedPath("main.ld")};
  const Words dirs = {"lib"};
  auto named = script_named_files(inputs, dirs, cwd);
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(*named, (Words{cwd + "/lib/inc.ld", cwd + "/lib/deeper.ld", cwd + "/extra.o"}));

  dir.write("lib/deeper.ld", "INCLUDE missing.ld");
  auto missing = script_named_files(inputs, dirs, cwd);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing.ld"), std::string::npos) << missing.error();

  // The script is itself an input, so its own name adds nothing to the result, and the call must
  // still end.
  dir.write("loop.ld", "INCLUDE loop.ld");
  auto loop = script_named_files(std::vector{NormalizedPath("loop.ld")}, dirs, cwd);
  ASSERT_TRUE(loop.has_value()) << "a script naming itself is read once";
  EXPECT_TRUE(loop->empty());
}

// A "-l" in a script is followed only by the library resolution, which does so for a script it
// found for a "-l" and puts the library among the inputs; a script named on the line with a
// library that is not among them cannot be followed.
TEST(LinkScripts, LibrariesAScriptNamesMustBeAmongTheInputs) {
  kestrum_testing::TempDir dir;
  const std::string cwd = dir.path().string();
  dir.write("libs.ld", "INPUT(a.o -lfoo)");
  // "-l:" asks for a file of exactly this name, with no "lib" prefix or suffix added.
  dir.write("exact.ld", "GROUP(-l:libexact.so.1)");
  for (const char* f : {"a.o", "lib/libfoo.so", "lib/libfoo.a", "lib/libexact.so.1"})
    dir.write(f, "\x7f"
                 "ELF");
  struct Case {
    std::vector<NormalizedPath> inputs;
    bool followed;
  };
  // The a.o operand exists on disk, so only the library decides each row. For "-lfoo" either
  // libfoo.so or libfoo.a among the inputs will do, relative or absolute, but libfoo.so.1 does not
  // count. The files in "lib" exist in all rows, so being findable there is not enough.
  const std::vector<Case> cases = {
      {{NormalizedPath("libs.ld")}, false},
      {{NormalizedPath("libs.ld"), NormalizedPath("lib/libfoo.so")}, true},
      {{NormalizedPath("libs.ld"), NormalizedPath(cwd + "/lib/libfoo.a")}, true},
      {{NormalizedPath("libs.ld"), NormalizedPath("lib/libfoo.so.1")}, false},
      {{NormalizedPath("exact.ld")}, false},
      {{NormalizedPath("exact.ld"), NormalizedPath("lib/libexact.so.1")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs.back().path());
    const auto named = script_named_files(c.inputs, Words{"lib"}, cwd);
    EXPECT_EQ(named.has_value(), c.followed);
    if (!named) {
      EXPECT_NE(named.error().find("names -l"), std::string::npos) << named.error();
    }
  }
}

} // namespace
} // namespace kestrum_daemon::toolchain
