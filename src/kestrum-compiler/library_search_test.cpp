/*
 * Checks which files a link line resolves to, by running the whole linker analysis on real files
 * in temporary directories. A test lays out a directory, gives the analysis an environment whose
 * built-in search directories are fixed, and compares the resulting inputs, key arguments or
 * failure reason. Table tests share one helper, which uses the fixture root as working directory
 * and cuts it off the results, so expected paths read as relative names. The last tests feed fixed
 * text to the parsers of linker scripts and of linker and driver output, and touch no files.
 */
#include "kestrum-compiler/library_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kestrum-compiler/default_library_dirs.hpp"
#include "kestrum-compiler/linker_script.hpp"
#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_compiler::library_search {
namespace {

using kestrum_testing::TempDir;
using kestrum_testing::words;
using Strings = std::vector<std::string>;

// Real files in a fixture directory, and a fixed list of built-in directories.
class FixtureEnvironment final : public LibraryEnvironment {
public:
  explicit FixtureEnvironment(Strings defaults) : defaults_(std::move(defaults)) {}
  // Leaves the driver list empty, so a fixture's directories are searched after every "-L". The
  // file checks are inherited and go to the real file system.
  DefaultDirs default_library_dirs(std::string_view,
                                   const parse_linker::LinkerInvocation& inv) const override {
    // The "-T s.ld" line depends on this branch: sys/libsys.so exists, yet "-lsys" has to stay
    // unresolved.
    if (inv.builtin_dirs == parse_linker::BuiltinDirs::Skipped) return {};
    return {{}, defaults_};
  }

private:
  Strings defaults_;
};

// What a resolution should give: the inputs relative to the fixture, or the reason.
struct Case {
  std::string tool;
  std::string line;
  // Compared in order and with repeats, since the place of an input on the line matters.
  Strings inputs;
  // When this is not empty the line must fail with exactly this text, and `inputs` is not looked
  // at.
  std::string reason = {};
};

// An ASSERT that fails here leaves this helper but not the calling loop, so the remaining cases
// still run; the trace tells which line failed.
void check_resolution(const Case& c, const std::string& root, const LibraryEnvironment& env) {
  SCOPED_TRACE(c.tool + " " + c.line);
  const auto r = parse_linker::parse_linker_invocation(c.tool, words(c.line),
                                                       kestrum_core::NormalizedPath(root), env);
  if (!c.reason.empty()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason, c.reason);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  Strings got;
  for (const auto& p : r->inputs) {
    std::string text = p.path();
    // Objects from the line stay as written ("a.o"), while libraries found through a relative "-L"
    // come back absolute. Cutting the root brings both to one form; a path outside the root stays
    // absolute and shows up as a mismatch.
    if (text.starts_with(root + "/")) text = text.substr(root.size() + 1);
    got.push_back(text);
  }
  EXPECT_EQ(got, c.inputs);
  // Resolution moves each request into the inputs, so one left here would be a library missing
  // from the key.
  EXPECT_TRUE(r->libraries.empty());
}

TEST(LibrarySearch, ResolvesLikeTheLinker) {
  TempDir dir;
  // The archive magic makes each file count as binary input, so the resolver takes it as it is and
  // does not read it as a linker script.
  for (const char* f : {"lib/libboth.so", "lib/libboth.a", "lib/libstatic.a", "first/libsplit.a",
                        "second/libsplit.so", "sys/libsys.so", "sys/libboth.so", "lib/libv.so.1",
                        "sys/libonlyso.so"})
    dir.write(f, "!<arch>\n");
  std::filesystem::create_directories(dir.path() / "lib/libdir.so"); // a directory is no library
  // The search asks for whole file names. "-ldir" tries libdir.so, here a directory, and libdir.a,
  // so this longer name must not satisfy it.
  dir.write("sys/libdir.so.keep");
  const std::string root = dir.path().string();
  const FixtureEnvironment env({root + "/sys"});
  // Libraries are merged back by position. In "a.o -Llib -lboth b.o -lstatic c.o" the requests
  // stand at positions 1 and 2: a.o is moved before the first, b.o before the second, and c.o is
  // appended after the loop.
  const Case cases[] = {
      {"ld", "-o x a.o -L lib -lboth", {"a.o", "lib/libboth.so"}},
      {"ld", "-o x a.o -L lib -Bstatic -lboth", {"a.o", "lib/libboth.a"}},
      {"ld", "-o x a.o -L lib -lstatic", {"a.o", "lib/libstatic.a"}},
      {"ld", "-o x -static -lonlyso", {}, "unresolved library: onlyso"},
      // Each directory is searched for both names before the next directory.
      {"ld", "-o x -Lfirst -Lsecond -lsplit", {"first/libsplit.a"}},
      {"ld", "-o x -Lsecond -Lfirst -lsplit", {"second/libsplit.so"}},
      // "-L" directories come before the built-in ones, wherever they stand on the line.
      {"ld", "-o x -lboth -L lib", {"lib/libboth.so"}},
      {"ld", "-o x -lsys", {"sys/libsys.so"}},
      {"ld", "-o x -T s.ld a.o -lsys", {}, "unresolved library: sys"},
      {"ld", "-o x -Llib -l:libv.so.1", {"lib/libv.so.1"}},
      {"ld", "-o x -Llib -ldir", {}, "unresolved library: dir"},
      {"ld", "-o x a.o -lmissing b.o", {}, "unresolved library: missing"},
      {"ld.lld",
       "-o x a.o -Llib -lboth b.o -lstatic c.o",
       {"a.o", "lib/libboth.so", "b.o", "lib/libstatic.a", "c.o"}},
      {"gcc",
       "-o x a.o -Llib -Wl,-Bstatic -lboth -Wl,-Bdynamic -lsys",
       {"a.o", "lib/libboth.a", "sys/libsys.so"}},
      {"gcc", "-static -o x a.o -Llib -lboth", {"a.o", "lib/libboth.a"}},
      {"link", "/out:x.exe a.obj", {"a.obj"}},
  };
  for (const auto& c : cases) check_resolution(c, root, env);
}

TEST(LibrarySearch, ScriptsStandingInForLibraries) {
  TempDir dir;
  const std::string root = dir.path().string();
  // The literal is split because a hex escape takes in all hex digits that follow it, and the E of
  // ELF is one.
  for (const char* f : {"sys/libreal.so.6", "sys/rel.so.1", "sys/libsys.so", "cwdonly.o",
                        "lib/libdeep.a", "sr/usr/lib/libsr.so"})
    dir.write(f, "\x7f"
                 "ELF");
  // Covers the three kinds of operand in one script: an absolute path, a name found beside the
  // script, and a "-l" entry that goes through the normal search. Each file lands after the script
  // and before b.o.
  dir.write("sys/libscript.so", "/* GNU ld script\n */\nOUTPUT_FORMAT(elf64-x86-64)\nGROUP ( " +
                                    root + "/sys/libreal.so.6 AS_NEEDED ( rel.so.1 ) -lsys )\n");
  // Neither name exists in sys/. The first is found in the working directory; the second is not
  // there either and is reached through "-Llib".
  dir.write("sys/libincwd.so", "INPUT(cwdonly.o, libdeep.a)");
  dir.write("sys/libsections.so", "SECTIONS { .text : { *(.text) } }");
  // The script itself is found, but its operand is not. The failure names the request from the
  // line, "missing", not the operand.
  dir.write("sys/libmissing.so", "GROUP ( /nowhere/libgone.so.1 )");
  // Each round finds the same script one level deeper, until depth 8 reaches kScriptDepth and the
  // request fails.
  dir.write("sys/libself.so", "INPUT(-lself)");
  dir.write("sys/libtext.so", "just some text");
  // Each level names the next four times: 4^6 files from one "-l".
  for (int level = 0; level < 6; ++level) {
    const std::string next = "-lfan" + std::to_string(level + 1);
    dir.write("sys/libfan" + std::to_string(level) + ".so",
              "INPUT(" + next + " " + next + " " + next + " " + next + ")");
  }
  // The chain ends in a binary at depth 6, below the depth limit of 8, so the count has to stop
  // it. The levels would bring in 4 + 16 + 64 + 256 + 1024 + 4096 = 5460 files, and the 1025th
  // exceeds kScriptFiles.
  dir.write("sys/libfan6.so", "\x7f"
                              "ELF");
  const FixtureEnvironment env({root + "/sys"});
  // "-L=/usr/lib -lsys" fails although sys/libsys.so is in a built-in directory: a directory that
  // cannot be placed ends the search, because the linker might have found another file there
  // first.
  const Case cases[] = {
      {"ld",
       "-o x a.o -lscript b.o",
       {"a.o", "sys/libscript.so", "sys/libreal.so.6", "sys/rel.so.1", "sys/libsys.so", "b.o"}},
      // Relative names: the script's directory, the working directory, then the search path.
      {"ld", "-o x -Llib -lincwd", {"sys/libincwd.so", "cwdonly.o", "lib/libdeep.a"}},
      {"ld", "-o x -lsections", {}, "unresolved library: sections"},
      {"ld", "-o x -lmissing", {}, "unresolved library: missing"},
      {"ld", "-o x -lself", {}, "unresolved library: self"},
      {"ld", "-o x -ltext", {}, "unresolved library: text"},
      {"ld", "-o x -lfan0", {}, "unresolved library: fan0"},
      // A directory under the sysroot is placed only when the line names the sysroot.
      {"ld", "-o x -L=/usr/lib -lsr", {}, "unresolved library: sr"},
      {"ld", "-o x -L=/usr/lib -lsys", {}, "unresolved library: sys"},
      {"ld", "--sysroot=" + root + "/sr -o x -L=/usr/lib -lsr", {"sr/usr/lib/libsr.so"}},
  };
  for (const auto& c : cases) check_resolution(c, root, env);
}

// The files found for the line's libraries enter the key as the linker names them (it prints
// them in its messages, traces and maps): the directory as given, then the file name, so that an
// equal copy in a directory searched earlier gives another key, and a relative directory keeps
// the key of the line wherever it runs.
TEST(LibrarySearch, TheFilesFoundEnterTheKeyAsTheLinkerNamesThem) {
  TempDir dir;
  const std::string root = dir.path().string();
  for (const char* f : {"second/libf.a", "sys/libreal.so.6", "sys/rel.so.1", "sys/libsys.so"})
    dir.write(f, "!<arch>\n");
  dir.write("sys/libscript.so",
            "GROUP ( " + root + "/sys/libreal.so.6 AS_NEEDED ( rel.so.1 ) -lsys )\n");
  const FixtureEnvironment env({root + "/sys"});
  const auto found = [&](const std::string& line) {
    const auto r = parse_linker::parse_linker_invocation("ld", words(line),
                                                         kestrum_core::NormalizedPath(root), env);
    // ASSERT_TRUE needs a function that returns void, so the lambda records the failure and then
    // returns an empty list.
    EXPECT_TRUE(r.has_value()) << line;
    if (!r) return Strings{};
    const auto mark = std::find_if(r->key_args.begin(), r->key_args.end(), [](const auto& a) {
      // The length is given because the mark begins with a zero byte, at which a plain C string
      // would end.
      return a.starts_with(std::string_view("\0found-", 7));
    });
    // Skips the mark and the count after it. The rest is file names, as resolution appends them
    // last and the later steps add no key arguments.
    return mark == r->key_args.end() ? Strings{} : Strings(mark + 2, r->key_args.end());
  };
  // The "./" survives because the key takes the directory as spelled, while the input itself gets
  // a normalized path.
  EXPECT_EQ(found("-o x a.o -Lfirst -L./second -lf"), Strings{"./second/libf.a"});
  EXPECT_EQ(found("-o x -lscript"), (Strings{root + "/sys/libscript.so", root + "/sys/libreal.so.6",
                                             root + "/sys/rel.so.1", root + "/sys/libsys.so"}));
  // Without libraries, resolution returns before it adds the mark.
  EXPECT_EQ(found("-o x a.o"), Strings{});
  dir.write("first/libf.a", "!<arch>\n"); // an equal copy, searched first
  EXPECT_EQ(found("-o x a.o -Lfirst -L./second -lf"), Strings{"first/libf.a"});
}

// GNU ld reads the symbols of what "-R" or "--just-symbols" names unless it is a directory or
// nothing at all, which it takes as a run-time search path; LLD takes "-R" as that path only.
TEST(LibrarySearch, SymbolsFilesAgainstRunTimePaths) {
  TempDir dir;
  for (const char* f : {"syms.o", "lib/libboth.so"})
    dir.write(f, "\x7f"
                 "ELF");
  std::filesystem::create_directories(dir.path() / "rdir");
  std::filesystem::create_symlink("rdir", dir.path() / "rlink");
  // Links are followed only to tell a file from a directory, so slink stays an input under its own
  // name and rlink is dropped like rdir.
  std::filesystem::create_symlink("syms.o", dir.path() / "slink");
  const std::string root = dir.path().string();
  const FixtureEnvironment env({});
  // Dropping a path shifts the libraries behind it. In the line with two "-lboth", the inputs
  // start as rdir, a.o, rdir, syms.o, b.o with requests at 3 and 5. Dropping index 2 gives 2 and
  // 4, dropping index 0 gives 1 and 3, which puts them after a.o and after b.o. Going from the
  // back keeps the smaller indexes valid.
  const Case cases[] = {
      {"ld", "-o x a.o -R syms.o", {"a.o", "syms.o"}},
      {"ld", "-o x a.o -Rsyms.o", {"a.o", "syms.o"}},
      {"ld", "-o x a.o --just-symbols=syms.o", {"a.o", "syms.o"}},
      {"ld", "-o x a.o --just-symbols syms.o", {"a.o", "syms.o"}},
      {"ld", "-o x a.o -just-symbols=syms.o", {"a.o", "syms.o"}},
      {"ld", "-o x a.o -R slink", {"a.o", "slink"}},
      {"ld", "-o x a.o -R " + root + "/syms.o", {"a.o", "syms.o"}},
      {"ld", "-o x a.o -R rdir -Rrlink --just-symbols=nowhere -R $ORIGIN/lib", {"a.o"}},
      {"ld", "-o x a.o -R=syms.o", {"a.o"}}, // names "=syms.o"
      {"ld.gold", "-o x -R rdir a.o -Rsyms.o", {"a.o", "syms.o"}},
      // Libraries keep their places around the run-time paths dropped before them.
      {"ld",
       "-o x -R rdir -L lib a.o -R rdir -lboth -R syms.o b.o -lboth",
       {"a.o", "lib/libboth.so", "syms.o", "b.o", "lib/libboth.so"}},
      {"gcc", "-o x a.o -Wl,-R,syms.o -Wl,-Rrdir", {"a.o", "syms.o"}},
      {"gcc", "-o x a.o -Wl,-R -Wl,syms.o -Xlinker -R -Xlinker rdir", {"a.o", "syms.o"}},
      {"gcc", "-o x a.o -Wl,--just-symbols=syms.o", {"a.o", "syms.o"}},
      {"ld.lld", "-o x a.o -R syms.o -Rsyms.o --just-symbols=syms.o", {"a.o", "syms.o"}},
  };
  for (const auto& c : cases) check_resolution(c, root, env);

  // The same words read as a file or as a path must not give the same key.
  const auto key_of = [&](const std::string& line) {
    const auto r = parse_linker::parse_linker_invocation("ld", words(line),
                                                         kestrum_core::NormalizedPath(root), env);
    EXPECT_TRUE(r.has_value());
    return r ? r->key_args : Strings{};
  };
  const Strings file_key = key_of("-o x a.o -R syms.o");
  // With the file gone the same words become a run-time path, and the recorded reading changes
  // from "s" to "r".
  std::filesystem::remove(dir.path() / "syms.o");
  EXPECT_NE(key_of("-o x a.o -R syms.o"), file_key);
}

// Thin archives that cannot be read as such leave the link uncached rather than unhashed.
TEST(LibrarySearch, MalformedThinArchives) {
  TempDir dir;
  // Builds a 60-byte ar member header: the name padded to 16 bytes, 32 blanks for date, owner,
  // group and mode, the size padded to 10, and the two closing bytes.
  const auto member = [&](std::string name, std::string size) {
    name.resize(16, ' ');
    size.resize(10, ' ');
    return name + std::string(32, ' ') + size + "`\n";
  };
  dir.write("m.o", "\x7f"
                   "ELF");
  // Ends in the middle of the first header, after 30 of its 60 bytes.
  dir.write("cut.a", "!<thin>\n" + member("m.o/", "4").substr(0, 30));
  dir.write("badsize.a", "!<thin>\n" + member("m.o/", "4x"));
  // "/0" points to offset 0 of the long-name table, and this archive has none.
  dir.write("nolong.a", "!<thin>\n" + member("/0", "4"));
  // The "//" table holds 6 bytes, so "/0" reads m.o from it and the last header names m.o
  // directly. Both are kept: members are listed without removing duplicates.
  dir.write("ok.a",
            "!<thin>\n" + member("//", "6") + "m.o/\n\n" + member("/0", "4") + member("m.o/", "4"));
  const std::string root = dir.path().string();
  const FixtureEnvironment env({});
  const Case cases[] = {
      {"ld", "-o x cut.a", {}, "unreadable thin archive: cut.a"},
      {"ld", "-o x badsize.a", {}, "unreadable thin archive: badsize.a"},
      {"ld", "-o x nolong.a", {}, "unreadable thin archive: nolong.a"},
      {"ld", "-o x ok.a", {"ok.a", "m.o", "m.o"}},
  };
  for (const auto& c : cases) check_resolution(c, root, env);
}

TEST(LinkerScript, ImplicitScriptOperands) {
  using linker_script::implicit_script_operands;
  const auto libc = implicit_script_operands(
      "/* GNU ld script */\nOUTPUT_FORMAT(elf64-x86-64)\nGROUP ( /lib/libc.so.6 "
      "/usr/lib/libc_nonshared.a  AS_NEEDED ( /lib64/ld-linux-x86-64.so.2 ) )\n");
  ASSERT_TRUE(libc.has_value());
  // The operand inside AS_NEEDED counts like the others, and OUTPUT_FORMAT adds none.
  ASSERT_EQ(libc->size(), 3u);
  EXPECT_EQ((*libc)[2].text, "/lib64/ld-linux-x86-64.so.2");
  const auto ncurses = implicit_script_operands("INPUT(libncurses.so.6 -ltinfo)");
  ASSERT_TRUE(ncurses.has_value());
  ASSERT_EQ(ncurses->size(), 2u);
  EXPECT_FALSE((*ncurses)[0].library);
  EXPECT_TRUE((*ncurses)[1].library);
  EXPECT_EQ((*ncurses)[1].text, "tinfo");
  const auto quoted = implicit_script_operands("INPUT(\"with space.o\", b.o);");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->at(0).text, "with space.o");
  // One command that does more than name files, or one unbalanced bracket or comment, must void
  // the whole script, not yield the operands read so far; the resolver then fails the request.
  for (const char* bad : {"SEARCH_DIR(/x) INPUT(a.o)", "INPUT(a.o", "INPUT a.o", "/* open",
                          "INCLUDE other.ld", "GROUP(a.o))"})
    EXPECT_FALSE(implicit_script_operands(bad).has_value()) << bad;
  EXPECT_TRUE(linker_script::is_binary_input("\x7f"
                                             "ELF\x02\x01"));
  // A thin archive must pass as binary here, so that the resolver keeps it as an input and the
  // later step can follow its members.
  EXPECT_TRUE(linker_script::is_binary_input("!<thin>\n"));
  EXPECT_FALSE(linker_script::is_binary_input("GROUP ( x )"));
}

// A driver searches its own "-L", its directories, the "-L" it passes on, then the linker's.
TEST(LibrarySearch, DriverDirectoryOrder) {
  class DriverEnvironment final : public LibraryEnvironment {
  public:
    explicit DriverEnvironment(std::string root) : root_(std::move(root)) {}
    DefaultDirs default_library_dirs(std::string_view,
                                     const parse_linker::LinkerInvocation&) const override {
      return {{root_ + "/driver"}, {root_ + "/builtin"}};
    }

  private:
    std::string root_;
  };
  TempDir dir;
  // Neighbouring directories share a library: liba is in cli and driver, libb in driver and wl,
  // libc in wl and builtin. Swapping any two neighbours in the search order would change a result.
  for (const char* f : {"cli/liba.so", "driver/liba.so", "driver/libb.so", "wl/libb.so",
                        "wl/libc.so", "builtin/libc.so", "builtin/libd.so"})
    dir.write(f, "!<arch>\n");
  const std::string root = dir.path().string();
  const DriverEnvironment env(root);
  // "-Wl,-Lwl" stands before "-Lcli" on purpose, since the place on the line must not decide
  // between them.
  const auto r =
      parse_linker::parse_linker_invocation("cc", words("-o x -Wl,-Lwl -Lcli -la -lb -lc -ld"),
                                            kestrum_core::NormalizedPath(dir.path()), env);
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  Strings got;
  // All inputs here are libraries found under the root, so the prefix is cut unchecked. A bare
  // "a.o" would be shorter than the prefix and make substr throw.
  for (const auto& p : r->inputs) got.push_back(p.path().substr(root.size() + 1));
  EXPECT_EQ(got, (Strings{"cli/liba.so", "driver/libb.so", "wl/libc.so", "builtin/libd.so"}));
}

TEST(LibrarySearch, CandidateNames) {
  using parse_linker::LinkMode;
  EXPECT_EQ(candidate_names({"m", LinkMode::Dynamic, 0}), (Strings{"libm.so", "libm.a"}));
  EXPECT_EQ(candidate_names({"m", LinkMode::Static, 0}), (Strings{"libm.a"}));
  // The colon form drops the colon and adds neither prefix nor suffix; the link mode plays no
  // part.
  EXPECT_EQ(candidate_names({":crt.o", LinkMode::Static, 0}), (Strings{"crt.o"}));
}

TEST(DefaultLibraryDirs, SearchDirsOfALinkerScript) {
  const std::string script = R"(GNU ld (GNU Binutils) 2.40
  Supported emulations:
   elf_x86_64
using internal linker script:
==================================================
OUTPUT_ARCH(i386:x86-64)
SEARCH_DIR("=/usr/local/lib/x86_64-linux-gnu"); SEARCH_DIR("=/lib/x86_64-linux-gnu");
SEARCH_DIR("/opt/abs"); SEARCH_DIR("$SYSROOT/usr/lib");
SECTIONS
)";
  // With an empty sysroot both "=" and "$SYSROOT" just vanish, and the order of the script is
  // kept.
  EXPECT_EQ(parse_search_dirs(script, ""),
            (Strings{"/usr/local/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/opt/abs",
                     "/usr/lib"}));
  EXPECT_EQ(parse_search_dirs(script, "/sr").front(), "/sr/usr/local/lib/x86_64-linux-gnu");
  EXPECT_TRUE(parse_search_dirs("no script here", "").empty());
}

TEST(DefaultLibraryDirs, LinkLineOfADriver) {
  // The cc1 command comes first and has an "-o" too, so the parser must pass it over and settle on
  // collect2.
  const std::string gcc = R"(Using built-in specs.
COLLECT_GCC=gcc
Target: x86_64-linux-gnu
 /usr/lib/gcc/x86_64-linux-gnu/12/cc1 -quiet x.c -o /tmp/cc.s
 /usr/lib/gcc/x86_64-linux-gnu/12/collect2 -plugin /p/lto.so "-plugin-opt=-pass-through=-lgcc" -m elf_x86_64 -o kestrum-probe -L/usr/lib/gcc/x86_64-linux-gnu/12 -L "/opt/with space" kestrum-probe.o -lgcc
COLLECT_GCC_OPTIONS='-o' 'kestrum-probe'
)";
  const auto line = parse_driver_link_line(gcc);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->linker, "/usr/lib/gcc/x86_64-linux-gnu/12/collect2");
  // Covers the joined "-Ldir" and the separate, quoted "-L" argument with a space in it.
  EXPECT_EQ(line->library_dirs, (Strings{"/usr/lib/gcc/x86_64-linux-gnu/12", "/opt/with space"}));
  EXPECT_EQ(line->search_options, (Strings{"-m", "elf_x86_64"}));

  // Here each word is quoted, the linker included, and an escaped quote inside a directory name
  // must come out as a plain one.
  const std::string clang = " \"/usr/bin/ld\" \"--sysroot=/\" \"-o\" \"kestrum-probe\" "
                            "\"-L/usr/lib/x\\\"q\" \"-L/lib\"\n";
  const auto cl = parse_driver_link_line(clang);
  ASSERT_TRUE(cl.has_value());
  EXPECT_EQ(cl->linker, "/usr/bin/ld");
  EXPECT_EQ(cl->library_dirs, (Strings{"/usr/lib/x\"q", "/lib"}));
  EXPECT_EQ(cl->search_options, (Strings{"--sysroot=/"}));
  EXPECT_FALSE(parse_driver_link_line("no commands\n").has_value());
}

} // namespace
} // namespace kestrum_compiler::library_search
