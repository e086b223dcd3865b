// Paths with "$" in them: the compilers write each as "$$", which make reads as one "$". Read
// as two, the dependency names another file, and an edit of the header read goes unseen.
#include <gtest/gtest.h>

#include "kestrum-depgraph/depfile.hpp"
#include "platform/process.hpp"
#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_depgraph::depfile {
namespace {

using kestrum_testing::paths_of;
using kestrum_testing::TempDir;

TEST(ParseDepfile, DoubledDollarIsOneDollar) {
  TempDir t;
  const std::string w = t.path().string();
  const struct {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"a.o: a.c f$$x.h", {w + "/f$x.h"}},
      {"a.o: a.c $$$$.h d$$/y$$.h", {w + "/$$.h", w + "/d$/y$.h"}},
      {"a.o: a.c my\\ $$dir/z.h\n\nmy\\ $$dir/z.h:\n", {w + "/my $dir/z.h"}},
      {"a.o: a.c lone$.h", {w + "/lone$.h"}},
  };
  for (const auto& c : cases) {
    auto r = parse_depfile(c.text, "a.c", w);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(paths_of(r->resolved_includes), c.expected) << c.text;
  }
}

// What the real compilers write for a header with "$" in its name names that header, also when
// a file with the doubled name sits beside it.
TEST(ParseDepfile, RealCompilersDollarHeader) {
  TempDir t;
  t.write("a.c", "#include \"d/f$x.h\"\nint main(void) { return X; }\n");
  t.write("d/f$x.h", "#define X 1\n");
  t.write("d/f$$x.h", "#define X 2\n");
  int ran = 0;
  for (std::string compiler : {"gcc", "clang"}) {
    if (!platform::resolve_program(compiler, std::nullopt, std::nullopt)) continue;
    const std::vector<std::string> args{"-MMD", "-MF", "a.d", "-c", "a.c", "-o", "a.o"};
    auto run = platform::run_process(
        platform::ProcessSpec{compiler, args, t.path().string(), {}, std::nullopt, {}, {}});
    ASSERT_TRUE(run.has_value()) << run.error().message();
    ASSERT_EQ(run->exit_code, 0) << run->stderr_bytes;
    ++ran;
    auto r = parse_depfile_path(t.file("a.d"), "a.c", t.path().string());
    ASSERT_TRUE(r.has_value()) << compiler << ": " << r.error().message();
    EXPECT_EQ(paths_of(r->resolved_includes), std::vector<std::string>{t.file("d/f$x.h")})
        << compiler;
  }
  if (ran == 0) GTEST_SKIP() << "neither gcc nor clang is installed";
}

} // namespace
} // namespace kestrum_depgraph::depfile
