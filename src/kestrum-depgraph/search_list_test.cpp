#include "kestrum-depgraph/search_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "kestrum-depgraph/has_include.hpp"
#include "kestrum-depgraph/shadow.hpp"

using namespace kestrum_depgraph::search_list;
using kestrum_core::NormalizedPath;

namespace {

std::vector<NormalizedPath> paths(std::initializer_list<const char*> list) {
  std::vector<NormalizedPath> out;
  for (const char* p : list) out.emplace_back(p);
  return out;
}

} // namespace

TEST(SearchList, DriverListsSplitAtTheMarker) {
  // As gcc prints it with CPATH=/cp and C_INCLUDE_PATH=/ci, "-iquote q -I i -isystem /s".
  const std::string gcc = "ignoring nonexistent directory \"/nope\"\n"
                          "#include \"...\" search starts here:\n"
                          " q\n"
                          "#include <...> search starts here:\n"
                          " /w/i\n"
                          " /cp\n"
                          " /m\n"
                          " /s\n"
                          " /ci\n"
                          " /usr/include\n"
                          " /Lib/F (framework directory)\n"
                          "End of search list.\n"
                          " /after-the-end\n";
  const DriverSearchList got = parse_search_output(gcc, "/m", NormalizedPath("/w"));
  EXPECT_TRUE(got.printed);
  EXPECT_EQ(got.quote, paths({"/w/q"}));
  EXPECT_EQ(got.user, paths({"/w/i", "/cp"}));
  EXPECT_EQ(got.system, paths({"/s", "/ci", "/usr/include", "/Lib/F"}));
  // Without the marker every angled directory is a system one.
  const DriverSearchList plain = parse_search_output(gcc, "", NormalizedPath("/w"));
  EXPECT_TRUE(plain.user.empty());
  EXPECT_EQ(plain.system.size(), 7u);
  EXPECT_FALSE(
      parse_search_output("clang: error: no input files\n", "/m", NormalizedPath("/w")).printed);
  EXPECT_EQ(got.absent, paths({"/nope"}));
}

TEST(SearchList, DirectoriesTheDriverLeftOutStandFirstAndLast) {
  // As gcc prints it with --sysroot=/sr, CPATH=/cp:/w/inc and "-isystem gone -I inc": the line's
  // own directory keeps its place; the driver's own that are not there may be searched anywhere
  // (gcc does not say among which), so they stand before every other directory and after them.
  const std::string gcc =
      "ignoring nonexistent directory \"/sr/usr/local/include\"\n"
      "ignoring nonexistent directory \"gone\"\n"
      "ignoring nonexistent directory \"/usr/lib/gcc/x/12/../../../../x/include\"\n"
      "ignoring nonexistent directory \"/cp\"\n"
      "#include \"...\" search starts here:\n"
      "#include <...> search starts here:\n"
      " /w/inc\n"
      " /m\n"
      " /usr/lib/gcc/x/12/include\n"
      " /sr/usr/include\n"
      "End of search list.\n";
  const DriverSearchList driver = parse_search_output(gcc, "/m", NormalizedPath("/w"));
  EXPECT_EQ(driver.absent, paths({"/sr/usr/local/include", "/w/gone", "/usr/x/include", "/cp"}));
  kestrum_depgraph::context::CompileContext c;
  c.user = paths({"/w/inc"});
  c.system = paths({"/w/gone"});
  c.after = paths({"/w/late"});
  apply_to(c, driver);
  const auto unplaced = paths({"/sr/usr/local/include", "/usr/x/include", "/cp"});
  EXPECT_EQ(c.unplaced, unplaced);
  EXPECT_EQ(c.iquote, unplaced);
  EXPECT_EQ(c.user, paths({"/w/inc"}));
  EXPECT_EQ(c.system, paths({"/w/gone", "/usr/lib/gcc/x/12/include", "/sr/usr/include"}));
  EXPECT_EQ(c.after, paths({"/w/late", "/sr/usr/local/include", "/usr/x/include", "/cp"}));
  // Where they stand is no part of the key: they are in it as a set.
  EXPECT_EQ(c.context_key(), [&] {
    kestrum_depgraph::context::CompileContext there;
    there.user = paths({"/w/inc", "/cp"});
    there.system = paths({"/w/gone", "/usr/lib/gcc/x/12/include", "/sr/usr/local/include",
                          "/usr/x/include", "/sr/usr/include"});
    there.after = paths({"/w/late"});
    there.driver_dirs = c.driver_dirs;
    return there.context_key();
  }());
}

// CPATH=/w/new:/w/old with /w/new not there yet: a header of a looked-up name appearing there is
// a shadowing candidate of a header found in /w/old, and a place every header probe records,
// wherever in the list the probe begins; a header found there once it exists may be shadowed
// from every other directory.
TEST(SearchList, AHeaderAppearingInADirectoryTheDriverLeftOutIsLookedFor) {
  namespace hi = kestrum_depgraph::has_include;
  namespace sh = kestrum_depgraph::shadow;
  const std::string gcc = "ignoring nonexistent directory \"/w/new\"\n"
                          "#include \"...\" search starts here:\n"
                          "#include <...> search starts here:\n"
                          " /w/i\n"
                          " /w/old\n"
                          " /m\n"
                          " /usr/include\n"
                          "End of search list.\n";
  kestrum_depgraph::context::CompileContext c;
  c.source_file = NormalizedPath("/w/a.c");
  c.user = paths({"/w/i"});
  apply_to(c, parse_search_output(gcc, "/m", NormalizedPath("/w")));
  const auto list = sh::SearchList::of(c);
  const auto includes = paths({"/w/old/h.h", "/usr/include/stdio.h", "/w/new/n.h"});
  const auto dirs = sh::supplying_dirs(list, includes);
  const auto candidates = sh::candidates(list, includes, dirs);
  const auto has = [&](const char* p) {
    return std::find(candidates.begin(), candidates.end(), p) != candidates.end();
  };
  EXPECT_TRUE(has("/w/new/h.h"));
  EXPECT_TRUE(has("/w/new/stdio.h"));
  // Found in the new directory (it came after the driver was asked): every other one is earlier.
  EXPECT_TRUE(has("/w/old/n.h"));
  EXPECT_TRUE(has("/usr/include/n.h"));

  const auto probed = [&](hi::ProbeOperand op, const char* includer) {
    std::vector<std::string> out;
    for (const hi::ProbeRecord& r :
         hi::resolve_probe(op, NormalizedPath(includer), c, [](const std::string& p) {
           return p == "/w/old/h.h" || p == "/usr/include/h.h";
         }))
      out.push_back(r.path.path() + (r.existed ? " there" : ""));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(probed({"h.h", true, false, false}, "/w/a.c"),
            (V{"/w/new/h.h", "/w/i/h.h", "/w/old/h.h there"}));
  EXPECT_EQ(probed({"h.h", false, false, false}, "/w/a.c"),
            (V{"/w/h.h", "/w/new/h.h", "/w/i/h.h", "/w/old/h.h there"}));
  // Next to /w/old/h.h: /w/new may come after /w/old as well as before.
  EXPECT_EQ(probed({"h.h", true, true, false}, "/w/old/h.h"),
            (V{"/w/new/h.h", "/usr/include/h.h there"}));
  // Next to a file of /w/new itself: where the search went on from is not known.
  EXPECT_EQ(probed({"h.h", true, true, false}, "/w/new/n.h"),
            (V{"/w/new/h.h", "/w/i/h.h", "/w/old/h.h there", "/usr/include/h.h there"}));
}

TEST(SearchList, OnlyTheOptionsThatMoveTheSearchAreAsked) {
  const std::vector<std::string> line = {"-c",
                                         "a.c",
                                         "-o",
                                         "a.o",
                                         "-MD",
                                         "-MF",
                                         "a.d",
                                         "-O2",
                                         "-DX=1",
                                         "-I",
                                         "inc",
                                         "-Ijoined",
                                         "-iquote",
                                         "q",
                                         "-isystem",
                                         "s",
                                         "-idirafter",
                                         "after",
                                         "--sysroot=/r",
                                         "-isysroot",
                                         "/ir",
                                         "--config",
                                         "my.cfg",
                                         "-target",
                                         "x86_64-linux-gnu",
                                         "-stdlib=libc++",
                                         "-nostdinc",
                                         "-m32",
                                         "-x",
                                         "c++",
                                         "-B",
                                         "/b",
                                         "-include",
                                         "f.h",
                                         "-Wall",
                                         "-isystem-after",
                                         "sa"};
  const std::vector<std::string> want = {"-I",
                                         "inc",
                                         "-Ijoined",
                                         "-iquote",
                                         "q",
                                         "-isystem",
                                         "s",
                                         "-idirafter",
                                         "after",
                                         "--sysroot=/r",
                                         "-isysroot",
                                         "/ir",
                                         "--config",
                                         "my.cfg",
                                         "-target",
                                         "x86_64-linux-gnu",
                                         "-stdlib=libc++",
                                         "-nostdinc",
                                         "-m32",
                                         "-x",
                                         "c++",
                                         "-B",
                                         "/b",
                                         "-isystem-after",
                                         "sa"};
  EXPECT_EQ(search_options(line), want);
}

TEST(SearchList, MergeKeepsTheLinesOrderAndPlacesTheDriversOwn) {
  struct Case {
    std::vector<NormalizedPath> line, driver, want;
  };
  const Case cases[] = {
      // CPATH after the line's -I directories.
      {paths({"/a", "/b"}), paths({"/a", "/b", "/cp"}), paths({"/a", "/b", "/cp"})},
      // A configuration file's -I before them.
      {paths({"/a"}), paths({"/cfg", "/a"}), paths({"/cfg", "/a"})},
      // A line directory that does not exist (the driver drops it) keeps its place.
      {paths({"/gone", "/a", "/late"}), paths({"/cfg", "/a", "/cp"}),
       paths({"/cfg", "/gone", "/a", "/cp", "/late"})},
      {paths({"/a"}), {}, paths({"/a"})},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_in_order(c.line, c.driver), c.want);
}

// The key of a unit must stay when a directory the driver would search appears: gcc then prints
// it in its place instead of among the ones it ignores, and the list the context gets changes.
TEST(SearchList, TheKeyStaysWhenASearchedDirectoryAppears) {
  const auto key_of = [](const std::string& gcc_output, std::vector<NormalizedPath> system,
                         std::vector<NormalizedPath> after) {
    kestrum_depgraph::context::CompileContext c;
    c.system = std::move(system);
    c.after = std::move(after);
    apply_to(c, parse_search_output(gcc_output, "/m", NormalizedPath("/w")));
    return c.context_key();
  };
  const std::string head =
      "#include \"...\" search starts here:\n#include <...> search starts here:\n"
      " /m\n";
  const std::string end = "End of search list.\n";
  // --sysroot=/sr: the driver's own /sr/usr/local/include, absent, then there.
  const std::string sysroot_absent = "ignoring nonexistent directory \"/sr/usr/local/include\"\n" +
                                     head + " /gcc/include\n /sr/usr/include\n" + end;
  const std::string sysroot_there =
      head + " /gcc/include\n /sr/usr/local/include\n /sr/usr/include\n" + end;
  EXPECT_EQ(key_of(sysroot_absent, {}, {}), key_of(sysroot_there, {}, {}));
  // "-idirafter early -idirafter late": the line's own directory, absent, then there.
  const std::string after_absent = "ignoring nonexistent directory \"/w/early\"\n" + head +
                                   " /gcc/include\n /usr/include\n /w/late\n" + end;
  const std::string after_there =
      head + " /gcc/include\n /usr/include\n /w/early\n /w/late\n" + end;
  const auto after = paths({"/w/early", "/w/late"});
  EXPECT_EQ(key_of(after_absent, {}, after), key_of(after_there, {}, after));
  // The controls: the line's own order, and another directory of the driver's, change the key.
  EXPECT_NE(key_of(after_there, {}, after),
            key_of(after_there, {}, paths({"/w/late", "/w/early"})));
  EXPECT_NE(key_of(sysroot_there, {}, {}),
            key_of(head + " /gcc/include\n /other/include\n /sr/usr/include\n" + end, {}, {}));
  const std::string isystem = head + " /w/s\n /gcc/include\n" + end;
  EXPECT_NE(key_of(isystem, paths({"/w/s", "/w/t"}), {}),
            key_of(isystem, paths({"/w/t", "/w/s"}), {}));
}

// clang adds <root>/usr/include/<multiarch> before <root>/usr/include only when it exists, and
// says nothing of it when it does not: the daemon takes it for a directory the driver left out.
TEST(SearchList, ClangsMultiarchFolderIsOneItLeftOutUntilItIsThere) {
  const auto clang = [](std::string_view triple, std::string_view listed) {
    return fmt::format(
        "clang version 14.0.6\n"
        " \"/usr/lib/llvm-14/bin/clang\" -cc1 -triple {} -E -isysroot /S -internal-isystem x\n"
        "clang -cc1 version 14.0.6 based upon LLVM 14.0.6 default target x86_64-pc-linux-gnu\n"
        "ignoring nonexistent directory \"/S/usr/local/include\"\n"
        "#include \"...\" search starts here:\n"
        "#include <...> search starts here:\n"
        " /m\n"
        " /usr/lib/llvm-14/lib/clang/14.0.6/include\n"
        "{}"
        " /S/usr/include\n"
        "End of search list.\n",
        triple, listed);
  };
  const auto absent = [](const std::string& text) {
    return parse_search_output(text, "/m", NormalizedPath("/w")).absent;
  };
  EXPECT_EQ(absent(clang("x86_64-pc-linux-gnu", "")),
            paths({"/S/usr/local/include", "/S/usr/include/x86_64-linux-gnu"}));
  EXPECT_EQ(absent(clang("i686-pc-linux-gnu", "")),
            paths({"/S/usr/local/include", "/S/usr/include/i386-linux-gnu"}));
  EXPECT_EQ(absent(clang("aarch64-unknown-linux-gnu", "")),
            paths({"/S/usr/local/include", "/S/usr/include/aarch64-linux-gnu"}));
  // There: in its place on the list, and nothing more is left out.
  EXPECT_EQ(absent(clang("x86_64-pc-linux-gnu", " /S/usr/include/x86_64-linux-gnu\n")),
            paths({"/S/usr/local/include"}));
  // gcc names every directory it leaves out; its lines have no "-cc1".
  EXPECT_EQ(
      absent("ignoring nonexistent directory \"/S/usr/include/x86_64-linux-gnu\"\n"
             " /usr/lib/gcc/x86_64-linux-gnu/12/cc1 -E -quiet -v -imultiarch x86_64-linux-gnu\n"
             "#include <...> search starts here:\n /m\n /S/usr/include\nEnd of search list.\n"),
      paths({"/S/usr/include/x86_64-linux-gnu"}));
}
