/*
 * Lays out small source trees in temporary directories and checks which ".gch" paths the guard
 * reports for them and how those become inputs of a compile context. The table test and the
 * missing-source test ask for the first candidate alone; the last test takes the whole list and
 * passes it on to be keyed, the order in which the two steps depend on each other. No test hands
 * over a `GchMemory`, so the answers come from stat calls on the files just written.
 */
#include "kestrum-daemon/toolchain/pch_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_core::NormalizedPath;
using kestrum_testing::TempDir;

// Each case writes its files below a fresh directory ("src/a.c" is the source) and names the
// precompiled header gcc would take, relative to it, or "" for none.
struct Case {
  const char* name;
  std::vector<std::string> files;
  std::string source;
  // Both are relative to the case's directory, and `user_dirs` is in search order: with {"pch",
  // "inc"}, pch/all.h.gch is noted, the walk goes on because pch/all.h is missing, and inc/all.h
  // ends it.
  std::vector<std::string> user_dirs, force_includes;
  std::string expected;
};

TEST(GccPrecompiledHeader, FindsWhatGccWouldTakeAndNothingElse) {
  const std::vector<Case> cases{
      {"quoted, beside the source",
       {"src/all.h", "src/all.h.gch"},
       "#include \"all.h\"\n",
       {},
       {},
       "src/all.h.gch"},
      {"angled, in a -I directory",
       {"inc/all.h", "inc/all.h.gch"},
       "#include <all.h>\n",
       {"inc"},
       {},
       "inc/all.h.gch"},
      {"only the .gch in an earlier -I",
       {"pch/all.h.gch", "inc/all.h"},
       "#include <all.h>\n",
       {"pch", "inc"},
       {},
       "pch/all.h.gch"},
      {"a .gch directory",
       {"src/all.h", "src/all.h.gch/a.gch"},
       "#include \"all.h\"\n",
       {},
       {},
       "src/all.h.gch"},
      {"the header found first hides a later .gch",
       {"inc/all.h", "late/all.h", "late/all.h.gch"},
       "#include <all.h>\n",
       {"inc", "late"},
       {},
       ""},
      {"angled never looks beside the source",
       {"src/all.h", "src/all.h.gch", "inc/all.h"},
       "#include <all.h>\n",
       {"inc"},
       {},
       ""},
      {"force include from the working directory",
       {"all.h", "all.h.gch"},
       "int x;\n",
       {},
       {"all.h"},
       "all.h.gch"},
      {"force include through -I",
       {"inc/all.h", "inc/all.h.gch"},
       "int x;\n",
       {"inc"},
       {"all.h"},
       "inc/all.h.gch"},
      {"after comments and other directives",
       {"src/all.h", "src/all.h.gch"},
       "/* a\n * b */\n#define A \\\n  1\n// c\n#include \"all.h\"\n",
       {},
       {},
       "src/all.h.gch"},
      {"after the first token",
       {"src/all.h", "src/all.h.gch"},
       "int x;\n#include \"all.h\"\n",
       {},
       {},
       ""},
      {"no precompiled header", {"src/all.h", "src/all.h.pch"}, "#include \"all.h\"\n", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only the existence of these files counts here, since the guard stats headers and ".gch"
    // paths without opening them.
    for (const std::string& f : c.files) dir.write(f);
    kestrum_depgraph::context::CompileContext ctx;
    ctx.source_file = NormalizedPath(dir.write("src/a.c", c.source));
    for (const std::string& d : c.user_dirs) ctx.user.emplace_back(dir.file(d));
    for (const std::string& f : c.force_includes) {
      // The guard searches by the written spelling; the resolved path on the next line plays no
      // part in the gcc search, so in the "through -I" case it may name a file that does not
      // exist.
      ctx.written.force_includes.push_back(f);
      ctx.force_includes.emplace_back(dir.file(f));
    }
    const auto found = gcc_precompiled_header(ctx, dir.path().native());
    // An empty `expected` stands for no result, which `value_or` turns into an empty string as
    // well.
    EXPECT_EQ(found.value_or(""), c.expected.empty() ? "" : dir.file(c.expected));
  }
}

TEST(GccPrecompiledHeader, AnUnreadableSourceFindsNothing) {
  TempDir dir;
  kestrum_depgraph::context::CompileContext ctx;
  // The file is never created, so reading the source fails, and without force includes the list
  // stays empty.
  ctx.source_file = NormalizedPath(dir.file("missing.c"));
  EXPECT_EQ(gcc_precompiled_header(ctx, dir.path().native()), std::nullopt);
}

// Every ".gch" on the way to the header is one gcc may take; the key holds each, by its files,
// with the header it stands for.
TEST(GccPrecompiledHeader, EveryGchOnTheWayBecomesAnInputWithItsHeader) {
  TempDir dir;
  dir.write("pch/all.h.gch", "first");
  dir.write("inc/all.h.gch/c17", "one");
  dir.write("inc/all.h.gch/c99", "two");
  dir.write("inc/all.h", "#define ALL 1\n");
  dir.write("late/all.h.gch", "never: the header comes first");
  kestrum_depgraph::context::CompileContext ctx;
  ctx.source_file = NormalizedPath(dir.write("src/a.c", "#include <all.h>\n"));
  for (const char* d : {"pch", "inc", "late"}) ctx.user.emplace_back(dir.file(d));
  const auto uses = gcc_precompiled_headers(ctx, dir.path().native());
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0].gch, dir.file("pch/all.h.gch"));
  EXPECT_EQ(uses[1].gch, dir.file("inc/all.h.gch"));
  // pch/ holds no all.h of its own: the header is filled in for every use once the walk has ended,
  // so both uses name the one in inc/.
  EXPECT_EQ(uses[0].header, dir.file("inc/all.h"));
  // An empty optional means success; a value would be the reason for failing.
  ASSERT_EQ(key_precompiled_headers(ctx, uses), std::nullopt);
  const std::vector<NormalizedPath> inputs{
      NormalizedPath(dir.file("pch/all.h.gch")), NormalizedPath(dir.file("inc/all.h")),
      NormalizedPath(dir.file("inc/all.h.gch/c17")), NormalizedPath(dir.file("inc/all.h.gch/c99"))};
  EXPECT_EQ(ctx.force_includes, inputs);
  // A directory without a file is told of no file appearing in it: not keyed.
  TempDir empty;
  std::filesystem::create_directories(empty.path() / "src" / "all.h.gch");
  empty.write("src/all.h");
  kestrum_depgraph::context::CompileContext c2;
  c2.source_file = NormalizedPath(empty.write("src/a.c", "#include \"all.h\"\n"));
  const auto none = gcc_precompiled_headers(c2, empty.path().native());
  // The empty directory is still reported, because a stat of it succeeds; it is refused only when
  // its files are listed for the key.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(key_precompiled_headers(c2, none).has_value());
}

} // namespace
} // namespace kestrum_daemon::toolchain
