// Checks the analysis against the compilers, linkers and archivers installed on this machine:
// each command runs in a temporary directory and the files it really wrote are compared with
// what the analysis says it writes or reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "kestrum-compiler/default_library_dirs.hpp"
#include "kestrum-compiler/invocation.hpp"
#include "kestrum-compiler/library_search.hpp"
#include "kestrum-compiler/parse_archiver.hpp"
#include "kestrum-compiler/tool_probe.hpp"
#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_compiler {
namespace {

using kestrum_testing::TempDir;
using kestrum_testing::words;

bool have(const std::string& tool) {
  auto r = run_probe(tool, {"--version"}, "", nullptr);
  return r && r->exit_code == 0;
}

// Runs `tool line` in `dir`, then checks that the predicted output exists (and was new).
void compile_and_check(const TempDir& dir, const std::string& tool, const std::string& line) {
  SCOPED_TRACE(tool + " " + line);
  const auto args = words(line);
  const ParsedInvocation parsed = parse_invocation(tool, args);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
  ASSERT_TRUE(std::holds_alternative<Single>(*parsed));
  const auto output = dir.path() / std::get<Single>(*parsed).unit.output.path();
  ASSERT_FALSE(std::filesystem::exists(output));
  auto run = run_probe(tool, args, dir.path().string(), nullptr);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->exit_code, 0) << run->output;
  EXPECT_TRUE(std::filesystem::exists(output)) << output;
}

TEST(RealTools, CompilerDefaultOutputNames) {
  for (const std::string tool : {"gcc", "clang"}) {
    if (!have(tool)) continue;
    TempDir dir;
    dir.write("src/a.c", "int f(void) { return 1; }\n");
    dir.write("inc/x.h", "int g(void);\n");
    dir.write("inc/y.h", "int h(void);\n");
    compile_and_check(dir, tool, "-c src/a.c");
    compile_and_check(dir, tool, "-x c-header -c inc/x.h");
    compile_and_check(dir, tool, "-c -S src/a.c");
    compile_and_check(dir, tool, "-c -xc-header inc/y.h");
  }
  if (have("clang")) {
    TempDir dir;
    dir.write("a.c", "int f(void) { return 1; }\n");
    compile_and_check(dir, "clang", "-c -emit-llvm a.c");
    compile_and_check(dir, "clang", "-c -S -emit-llvm a.c");
  }
  // cl mode, by name or by option, writes ".obj" files.
  if (have("clang-cl-14")) {
    TempDir dir;
    dir.write("src/a.c", "int f(void) { return 1; }\n");
    dir.write("b.c", "int g(void) { return 1; }\n");
    compile_and_check(dir, "clang-cl-14", "-c src/a.c");
    compile_and_check(dir, "clang", "--driver-mode=cl -c b.c");
    // The names the object-naming options give.
    dir.write("sub/keep", "");
    dir.write("c.c", "int c(void) { return 1; }\n");
    for (const char* line :
         {"/c /Fox.obj src/a.c", "/c -Foy src/a.c", "/c /Fosub/ src/a.c", "/c /Fosub src/a.c",
          "/c /Foout. src/a.c", "/c /Fo:z.obj src/a.c", "/c /Fo q.obj c.c",
          "/c /Fod.obj /Foe.obj src/a.c", "/c -o f.obj /Fog.obj src/a.c", "/c /Fosub/ -o h src/a.c",
          "/c /oi src/a.c", "/c /openmp /Foj.obj src/a.c",
          "/c /Fdx.pdb /Fok.obj src/a.c /link l.c"})
      compile_and_check(dir, "clang-cl-14", line);
    // Several sources, each object in the directory named.
    dir.write("m/a.c", "int m(void) { return 1; }\n");
    dir.write("n.c", "int n(void) { return 1; }\n");
    dir.write("o/keep", "");
    const auto args = words("/c /Foo/ m/a.c n.c");
    const ParsedInvocation parsed = parse_invocation("clang-cl-14", args);
    ASSERT_TRUE(parsed.has_value() && std::holds_alternative<Multi>(*parsed));
    ASSERT_EQ(run_probe("clang-cl-14", args, dir.path().string(), nullptr)->exit_code, 0);
    for (const CompileUnit& unit : std::get<Multi>(*parsed).units)
      EXPECT_TRUE(std::filesystem::exists(dir.path() / unit.output.path())) << unit.output.path();
  }
  if (have("clang++")) {
    TempDir dir;
    dir.write("src/m.cppm", "export module m;\nexport int h() { return 2; }\n");
    compile_and_check(dir, "clang++", "-std=c++20 --precompile src/m.cppm");
  }
}

TEST(RealTools, RustcOutputNames) {
  if (!have("rustc")) GTEST_SKIP() << "rustc not installed";
  TempDir dir;
  dir.write("src/lib.rs", "pub fn f() {}\n");
  dir.write("src/my-lib.rs", "pub fn f() {}\n");
  compile_and_check(dir, "rustc", "--crate-type lib --crate-name foo src/lib.rs");
  compile_and_check(dir, "rustc", "--crate-type lib --out-dir od src/lib.rs");
  compile_and_check(dir, "rustc", "--crate-type lib src/my-lib.rs");
  compile_and_check(dir, "rustc",
                    "--crate-type staticlib --crate-name st -C extra-filename=-x src/lib.rs");
  compile_and_check(dir, "rustc", "--crate-type lib --crate-name m --emit=metadata src/lib.rs");
  compile_and_check(dir, "rustc", "--crate-type lib --crate-name j src/lib.rs -oj.out");
  compile_and_check(dir, "rustc",
                    "--crate-type lib --crate-name c --out-dir cd --codegen=extra-filename=-y "
                    "src/lib.rs");
}

// The files ld reports opening, in order, from its "--verbose" trace.
// Relative names are taken against `cwd`, where the linker ran.
std::vector<kestrum_core::NormalizedPath> opened_files(const std::string& trace,
                                                       const kestrum_core::NormalizedPath& cwd) {
  std::vector<kestrum_core::NormalizedPath> files;
  std::size_t from = 0;
  while (from < trace.size()) {
    auto end = trace.find('\n', from);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(from, end - from);
    from = end + 1;
    // GNU ld writes "attempt to open F succeeded", gold "ld.gold: Attempt to open F succeeded".
    constexpr std::string_view kOpen = "ttempt to open ";
    constexpr std::string_view kOk = " succeeded";
    const auto at = line.find(kOpen);
    if (at == std::string::npos || !line.ends_with(kOk)) continue;
    const auto begin = at + kOpen.size();
    files.push_back(cwd.join(line.substr(begin, line.size() - begin - kOk.size())));
  }
  return files;
}

TEST(RealTools, LibraryResolutionMatchesTheLinker) {
  if (!have("gcc") || !have("ld")) GTEST_SKIP() << "gcc or ld not installed";
  TempDir dir;
  dir.write("m.c", "int main(void) { return 0; }\n");
  dir.write("fake/libm.so", "\x7f"
                            "ELF");
  ASSERT_EQ(run_probe("gcc", {"-c", "m.c"}, dir.path().string(), nullptr)->exit_code, 0);
  library_search::DefaultDirsCache cache;
  library_search::SystemLibraryEnvironment env(cache, dir.path().string(), nullptr);
  const kestrum_core::NormalizedPath cwd(dir.path());
  struct Case {
    std::string tool;
    std::string line; // ends with "-lNAME" for the library checked
    std::string library;
  };
  const Case cases[] = {
      {"gcc", "-Wl,--verbose -o app m.o -lm", "m"},
      {"gcc", "-Wl,--verbose -static -o app m.o -lm", "m"},
      // The driver's own "-L" come before its directories, those passed on after them.
      {"gcc", "-Wl,--verbose -o app m.o -Wl,-L,fake -lm", "m"},
      {"gcc", "-Wl,--verbose -o app m.o -Lfake -lm", "m"},
      {"clang", "-Wl,--verbose -o app m.o -lm", "m"},
      {"gcc", "-fuse-ld=gold -Wl,--verbose -o app m.o -L/usr/lib/x86_64-linux-gnu -lm", "m"},
      {"ld", "--verbose -o app m.o -lc", "c"},
      {"ld", "--verbose -o app m.o -Bstatic -lc", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.line);
    const auto args = words(c.line);
    auto inv = parse_linker::parse_linker_invocation(c.tool, args, cwd, env);
    ASSERT_TRUE(inv.has_value()) << inv.error().reason;
    // The link itself may fail (ld alone lacks start files); the trace shows what it opened.
    auto run = run_probe(c.tool, args, dir.path().string(), nullptr);
    ASSERT_TRUE(run.has_value());
    const auto opened = opened_files(run->output, cwd);
    // The first file opened for the library is the one found, and every file the analysis adds
    // for it (a script's GROUP members) is one the linker really read.
    const auto is_library = [&](const kestrum_core::NormalizedPath& p) {
      const std::string& t = p.path();
      return t.ends_with("/lib" + c.library + ".so") || t.ends_with("/lib" + c.library + ".a");
    };
    const auto first = std::find_if(opened.begin(), opened.end(), is_library);
    ASSERT_NE(first, opened.end()) << run->output;
    const auto at =
        std::find(inv->inputs.begin(), inv->inputs.end(), kestrum_core::NormalizedPath("m.o"));
    ASSERT_NE(at, inv->inputs.end());
    ASSERT_GT(inv->inputs.end() - at, 1);
    EXPECT_EQ(*(at + 1), *first);
    // The same file the linker opened under another name (a link of "/lib64") counts.
    for (auto it = at + 1; it != inv->inputs.end(); ++it)
      EXPECT_TRUE(std::any_of(opened.begin(), opened.end(), [&](const auto& o) {
        std::error_code ec;
        return o == *it || std::filesystem::equivalent(o.path(), it->path(), ec);
      })) << it->path();
  }
}

// Runs `line` with /bin/sh in `dir`; its wait status.
int shell_in(const std::string& dir, const std::string& line) {
  return std::system(("cd '" + dir + "' && " + line).c_str());
}

// The inputs of `inv`, those under `root` relative to it.
std::vector<std::string> inputs_under(const parse_linker::LinkerInvocation& inv,
                                      const std::string& root) {
  std::vector<std::string> got;
  for (const auto& p : inv.inputs)
    got.push_back(p.path().starts_with(root + "/") ? p.path().substr(root.size() + 1) : p.path());
  return got;
}

// A thin archive holds no member's bytes: the linker reads each member's own file, so those
// files are inputs of every link naming the archive, directly or through "-l".
TEST(RealTools, ThinArchiveMembersAreLinkInputs) {
  if (!have("gcc") || !have("ar")) GTEST_SKIP() << "gcc or ar not installed";
  TempDir dir;
  dir.write("m.c", "int f(void);\nint main(void) { return f(); }\n");
  dir.write("f.c", "int f(void) { return 1; }\n");
  const std::string root = dir.path().string();
  const auto sh = [&](const std::string& line) { return shell_in(root, line); };
  ASSERT_EQ(sh("gcc -c m.c f.c && mkdir -p sub lib && cp f.o sub/a_rather_long_member_name.o && "
               "ar rcT lib/libt.a f.o sub/a_rather_long_member_name.o && ar rcT outer.a "
               "lib/libt.a m.o && ar rc plain.a f.o"),
            0);
  library_search::DefaultDirsCache cache;
  library_search::SystemLibraryEnvironment env(cache, root, nullptr);
  const kestrum_core::NormalizedPath cwd(dir.path());
  struct Case {
    std::string line;
    std::vector<std::string> inputs; // relative to the directory, in order
  };
  const std::vector<Case> cases = {
      {"-o app m.o lib/libt.a", {"m.o", "lib/libt.a", "f.o", "sub/a_rather_long_member_name.o"}},
      {"-o app m.o -Llib -lt", {"m.o", "lib/libt.a", "f.o", "sub/a_rather_long_member_name.o"}},
      {"-o app outer.a", {"outer.a", "f.o", "sub/a_rather_long_member_name.o", "m.o"}},
      {"-o app m.o plain.a", {"m.o", "plain.a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto inv = parse_linker::parse_linker_invocation("ld", words(c.line), cwd, env);
    ASSERT_TRUE(inv.has_value()) << inv.error().reason;
    EXPECT_EQ(inputs_under(*inv, root), c.inputs);
  }
}

// The linker reads the libraries a shared input needs to check the symbols they must define,
// found along "-rpath-link", "-rpath", LD_LIBRARY_PATH, the input's own run-time path, then its
// built-in directories: those files are inputs, the first found of each name.
TEST(RealTools, LibrariesASharedInputNeedsAreLinkInputs) {
  if (!have("gcc")) GTEST_SKIP() << "gcc not installed";
  TempDir dir;
  dir.write("bar.c", "int bar(void) { return 5; }\n");
  dir.write("foo.c", "int bar(void);\nint foo(void) { return bar(); }\n");
  dir.write("m.c", "int foo(void);\nint main(void) { return foo(); }\n");
  const std::string root = dir.path().string();
  const auto sh = [&](const std::string& line) { return shell_in(root, line); };
  ASSERT_EQ(sh("gcc -fPIC -c bar.c foo.c m.c && mkdir -p lib link env && "
               "gcc -shared -o lib/libbar.so bar.o && cp lib/libbar.so link/ && "
               "cp lib/libbar.so env/ && "
               "gcc -shared -o lib/libfoo.so foo.o -Llib -lbar '-Wl,-rpath,$ORIGIN'"),
            0);
  library_search::DefaultDirsCache cache;
  const kestrum_core::NormalizedPath cwd(dir.path());
  struct Case {
    std::string line;
    EnvList env;
    std::string bar; // the libbar.so the link reads
  };
  const std::vector<Case> cases = {
      {"-o app m.o lib/libfoo.so", {}, "lib/libbar.so"},
      {"-o app m.o -Llib -lfoo", {}, "lib/libbar.so"},
      {"-o app m.o lib/libfoo.so -Wl,-rpath-link,link", {}, "link/libbar.so"},
      {"-o app m.o lib/libfoo.so -Wl,-rpath-link=link", {}, "link/libbar.so"},
      {"-o app m.o lib/libfoo.so -Xlinker -rpath -Xlinker " + root + "/link", {}, "link/libbar.so"},
      {"-o app m.o lib/libfoo.so", {{"LD_LIBRARY_PATH", root + "/env"}}, "env/libbar.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    library_search::SystemLibraryEnvironment env(cache, root, &c.env);
    const auto inv = parse_linker::parse_linker_invocation("gcc", words(c.line), cwd, env);
    ASSERT_TRUE(inv.has_value()) << inv.error().reason;
    std::vector<std::string> bars;
    for (const std::string& p : inputs_under(*inv, root))
      if (p.ends_with("libbar.so")) bars.push_back(p);
    EXPECT_EQ(bars, std::vector<std::string>{c.bar});
  }
}

// An archiver adding members keeps those of the archive already there, so the old archive is
// an input of the run.
TEST(RealTools, ArchiversKeepExistingMembers) {
  for (const std::string tool : {"ar", "llvm-ar"}) {
    if (!have(tool)) continue;
    SCOPED_TRACE(tool);
    TempDir dir;
    dir.write("a.o", "first member\n");
    dir.write("b.o", "second member\n");
    const std::string cwd = dir.path().string();
    for (const char* member : {"a.o", "b.o"}) {
      const auto args = words(std::string("rcD lib.a ") + member);
      const auto inv = parse_archiver::parse_archive_invocation(tool, args);
      ASSERT_TRUE(inv.has_value()) << inv.error().reason;
      EXPECT_EQ(inv->existing_archive, parse_archiver::ExistingArchive::Updated);
      EXPECT_EQ(inv->output.path(), "lib.a");
      ASSERT_EQ(run_probe(tool, args, cwd, nullptr)->exit_code, 0);
    }
    const auto listing = run_probe(tool, {"t", "lib.a"}, cwd, nullptr);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->output, "a.o\nb.o\n");
  }
}

// Where the line leaves the linker nothing to search, the analysis must not find the library
// either: the real link fails to find it.
TEST(RealTools, LinkersWithoutBuiltinDirectories) {
  if (!have("gcc") || !have("ld") || !have("ld.lld")) GTEST_SKIP() << "linkers not installed";
  TempDir dir;
  dir.write("m.c", "int main(void) { return 0; }\n");
  dir.write("s.ld", "SECTIONS { .text : { *(.text) } }\n");
  ASSERT_EQ(run_probe("gcc", {"-c", "m.c"}, dir.path().string(), nullptr)->exit_code, 0);
  library_search::DefaultDirsCache cache;
  library_search::SystemLibraryEnvironment env(cache, dir.path().string(), nullptr);
  for (const auto& [tool, line] : {std::pair<std::string, std::string>{"ld.lld", "-o app m.o -lc"},
                                   {"ld", "-T s.ld -o app m.o -lc"},
                                   {"ld", "-nostdlib -o app m.o -lc"}}) {
    SCOPED_TRACE(tool + " " + line);
    const auto args = words(line);
    const auto inv = parse_linker::parse_linker_invocation(
        tool, args, kestrum_core::NormalizedPath(dir.path()), env);
    ASSERT_FALSE(inv.has_value());
    EXPECT_EQ(inv.error().reason, "unresolved library: c");
    const auto run = run_probe(tool, args, dir.path().string(), nullptr);
    ASSERT_TRUE(run.has_value());
    EXPECT_NE(run->exit_code, 0);
    EXPECT_NE(run->output.find("-lc"), std::string::npos) << run->output;
  }
}

} // namespace
} // namespace kestrum_compiler
