/*
 * Tests how the files an assembler reads are worked out from directive text, from a GNU as
 * dependency list and from the command line, and how a driver's helper programs are searched for.
 * The parsing and command line cases hand literal input to a function and compare the whole
 * result, order included. The cases that depend on which files exist first build a small tree in a
 * temporary directory and pass its path as the working directory or as the places to look. Each
 * such test makes its own directory, so they share no state and can run in any order.
 */
#include "kestrum-daemon/toolchain/assembler_reads.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrum-daemon/toolchain/helper_programs.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_testing::TempDir;

// Missing parent directories are made first, so a test can name a nested file directly. The stream
// is a temporary that closes at the end of its statement, so the bytes are on disk before the next
// call reads them; binary mode keeps newlines as given.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(AssemblerReads, ReadsDirectivesAsStatements) {
  using D = FileDirective;
  // Each row pairs a text with the directives expected from it, in order. In the third row two
  // labels come first and the escapes are decoded: `\"` gives a quote and octal `\101` gives "A".
  // An empty list means that the directive look-alikes in comments, strings, longer words or
  // operands must yield nothing.
  const struct {
    const char* text;
    std::vector<D> found;
  } cases[] = {
      {".incbin \"a.bin\"\n", {{false, "a.bin"}}},
      {"\t.INCLUDE \"m.s\"\n", {{true, "m.s"}}},
      {"x: y: .incbin \"a b\\\"c\\101\"", {{false, "a b\"cA"}}},
      {".text; .incbin a.bin, 4\n.include m.s # more", {{false, "a.bin"}, {true, "m.s"}}},
      {"/* .incbin \"no\" */ nop\n# .incbin \"no\"\n.ascii \".incbin x;\"\n", {}},
      {".incbinx \"no\"\nmov .incbin, %eax\n", {}},
      {"nop /* a\nb */ ; .incbin \"yes\"\n", {{false, "yes"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_directives(c.text), c.found) << c.text;
}

TEST(AssemblerReads, GnuAsDependenciesAreTheFilesItOpenedBesidesItsInput) {
  TempDir tmp;
  const std::string dir = tmp.path().native();
  // The files have to exist, because a listed name that does not exist is dropped; "mapped/a.c" is
  // deliberately not made.
  for (const char* f : {"data.bin", "a.c", "inc.s", "b.s", "with space.bin"})
    write(tmp.path() / f, "x");
  const NormalizedPath c(dir + "/a.c"), s(dir + "/b.s");
  // Flattens the answer to plain path strings. A text that is no dependency list also comes out
  // empty here, so that case is checked on the optional itself at the end.
  const auto files = [&](const std::string& text, const NormalizedPath& source,
                         AssemblerInput input) {
    std::vector<std::string> out;
    const auto deps = gnu_as_dependencies(text, source, dir, input);
    if (!deps) return out;
    for (const auto& p : *deps) out.push_back(p.path());
    return out;
  };
  using V = std::vector<std::string>;
  // The driver's temporary is gone; a .file name that does not exist is no file read.
  EXPECT_EQ(files("a.o: data.bin mapped/a.c a.c /tmp/cc0000.s\n", c, AssemblerInput::Listed),
            V{dir + "/data.bin"});
  // An assembly source, and a kept temporary (-save-temps), are the input: last.
  EXPECT_EQ(files("b.o: data.bin inc.s b.s\n", s, AssemblerInput::Listed),
            (V{dir + "/data.bin", dir + "/inc.s"}));
  // The escaped blank keeps "with space.bin" one name, and the backslash before the newline
  // continues the list. "inc.s" exists but comes last, so it is taken for the input and left out.
  EXPECT_EQ(files("a.o: with\\ space.bin \\\n inc.s\n", c, AssemblerInput::Listed),
            V{dir + "/with space.bin"});
  // Read from a pipe: nothing is its input.
  EXPECT_EQ(files("a.o: data.bin a.c\n", c, AssemblerInput::Piped), V{dir + "/data.bin"});
  // Without a colon there is no rule to read, which must give no answer instead of an empty list
  // of files.
  EXPECT_FALSE(gnu_as_dependencies("no list here", c, dir, AssemblerInput::Listed));
}

TEST(AssemblerReads, TheLineAskingForAssemblerText) {
  // Holds both spellings of the output option, separate "-o a.o" and joined "-oother", and a "-MF"
  // whose operand has to go with it.
  const std::vector<std::string> args{"-c",  "a.c", "-o",  "a.o",     "-MD",
                                      "-MF", "a.d", "-O2", "-oother", "-Wall"};
  // Only "a.c", "-O2" and "-Wall" survive, in their order; an operand left behind, such as "a.d",
  // would be read as another input file.
  EXPECT_EQ(clang_assembly_line(args, "/t/x.s"),
            (std::vector<std::string>{"a.c", "-O2", "-Wall", "-S", "-fno-integrated-as", "-o",
                                      "/t/x.s"}));
  // Each refused option is added to a fresh copy of the line, so every one of them is shown to be
  // enough by itself.
  for (const char* refused : {"-flto", "-flto=thin", "-emit-llvm", "-save-temps=obj"}) {
    std::vector<std::string> with = args;
    with.emplace_back(refused);
    EXPECT_FALSE(clang_assembly_line(with, "/t/x.s")) << refused;
  }
  // "--MD" counts anywhere in the comma list, here after "-g".
  EXPECT_TRUE(line_asks_assembler_deps(std::vector<std::string>{"-Wa,-g,--MD,x.d"}));
  EXPECT_TRUE(line_asks_assembler_deps(std::vector<std::string>{"-Xassembler", "--MD"}));
  // A "-MD" outside "-Wa," is the compiler's own dependency option and does not reach the
  // assembler.
  EXPECT_FALSE(line_asks_assembler_deps(std::vector<std::string>{"-Wa,--64", "-MD"}));
}

// Directives in included text are followed; a name the assembler may have found along an
// include directory leaves the files unknown.
TEST(AssemblerReads, FollowsIncludedText) {
  TempDir tmp;
  const std::string dir = tmp.path().native();
  // The text includes itself, so following it must stop at a file already seen; "m.s" is then
  // listed once.
  write(tmp.path() / "m.s", ".incbin \"d.bin\"\n.include \"m.s\"\n");
  // Data read by `.incbin` is not searched for directives. If it were, the missing
  // "never-read-as-text" would make the result unknown.
  write(tmp.path() / "d.bin", ".include \"never-read-as-text\"");
  const AssemblerFiles found = files_read_by(".include \"m.s\"\n", dir);
  EXPECT_FALSE(found.unknown);
  EXPECT_EQ(found.files, (std::vector<NormalizedPath>{NormalizedPath(dir + "/m.s"),
                                                      NormalizedPath(dir + "/d.bin")}));
  EXPECT_TRUE(files_read_by(".incbin \"elsewhere.bin\"\n", dir).unknown);
}

// In each directory both names are tried before the next directory. The PATH entries follow with
// the `on_path` names alone, so "real-ld" is not looked for there. The empty entry between the two
// colons stands for the working directory and gives "/w/ld", and the relative "rel" is joined to
// it as "/w/rel/ld": six places from the directories and three from PATH.
TEST(HelperPrograms, PlacesInSearchOrder) {
  const std::vector<std::string> dirs{"/b/x86_64-linux-gnu/12", "/b", "/usr/lib/gcc/12"};
  const std::string_view names[] = {"real-ld", "ld"};
  const std::string_view on_path[] = {"ld"};
  const std::vector<std::pair<std::string, std::string>> env{{"PATH", "/usr/bin::rel"}};
  std::vector<std::string> got;
  for (const auto& p : search_places(dirs, names, env, "/w", on_path)) got.push_back(p.path());
  EXPECT_EQ(got,
            (std::vector<std::string>{"/b/x86_64-linux-gnu/12/real-ld", "/b/x86_64-linux-gnu/12/ld",
                                      "/b/real-ld", "/b/ld", "/usr/lib/gcc/12/real-ld",
                                      "/usr/lib/gcc/12/ld", "/usr/bin/ld", "/w/ld", "/w/rel/ld"}));
}

// The suffix decides unless a "-x" option, separate or joined, names the language. "a.S" still
// needs the C preprocessor and so "cc1", while "a.s" goes straight to the assembler and needs
// neither. An unknown suffix gives both candidates.
TEST(HelperPrograms, CompilerProperByLanguage) {
  using V = std::vector<std::string_view>;
  const std::vector<std::string> none, as_cxx{"-x", "c++"}, as_asm{"-xassembler"};
  EXPECT_EQ(compiler_proper("a.c", none), V{"cc1"});
  EXPECT_EQ(compiler_proper("a.cpp", none), V{"cc1plus"});
  EXPECT_EQ(compiler_proper("a.S", none), V{"cc1"});
  EXPECT_EQ(compiler_proper("a.s", none), V{});
  EXPECT_EQ(compiler_proper("a.c", as_cxx), V{"cc1plus"});
  EXPECT_EQ(compiler_proper("a.c", as_asm), V{});
  EXPECT_EQ(compiler_proper("a.unknown", none), (V{"cc1", "cc1plus"}));
}

// The first executable file ends a program's search; a place in a missing directory is
// recorded by the topmost missing one; every specs file found counts.
TEST(HelperPrograms, LooksUpToTheFileTaken) {
  TempDir tmp;
  const auto root = tmp.path();
  write(root / "b" / "cc1", "not executable");
  write(root / "own" / "cc1", "#!/bin/sh\n");
  // A newly written file has no execute permission, so it is set here; the copy under "b" stays
  // without it and must be passed over.
  std::filesystem::permissions(root / "own" / "cc1", std::filesystem::perms::owner_all);
  write(root / "later" / "cc1", "#!/bin/sh\n");
  std::filesystem::permissions(root / "later" / "cc1", std::filesystem::perms::owner_all);
  const std::vector<NormalizedPath> places{NormalizedPath((root / "gone" / "x" / "cc1").native()),
                                           NormalizedPath((root / "b" / "cc1").native()),
                                           NormalizedPath((root / "own" / "cc1").native()),
                                           NormalizedPath((root / "later" / "cc1").native())};
  HelperFiles found;
  look_along(places, true, found);
  // An assertion that ends the test, since the next line indexes the list.
  ASSERT_EQ(found.present.size(), 1u);
  EXPECT_EQ(found.present[0], places[2]);
  // The search stops at the third place, so "later" is not recorded.
  ASSERT_EQ(found.places.size(), 3u);
  EXPECT_EQ(found.places[0].path.path(), (root / "gone").native());
  EXPECT_FALSE(found.places[0].stamp);
  EXPECT_TRUE(found.places[1].stamp); // passed over, but what it is decides that

  // Without stopping at the first executable, the three existing files are all present, the
  // non-executable one included; only the missing place is left out.
  HelperFiles every;
  look_along(places, false, every);
  EXPECT_EQ(every.present.size(), 3u);
}

} // namespace
} // namespace kestrum_daemon::toolchain
