/*
 * Checks depfile parsing, path resolution and depfile planning against real directories, symbolic
 * links and, where installed, gcc and clang. Tables of small depfile texts pin down escapes,
 * continuations, repeats and error messages, with expected paths built from the temporary
 * directory that also serves as the working directory. Two tests change the current directory of
 * the whole process for a moment and put it back, so they must not run beside other tests in the
 * same process. The compiler test closes the loop by parsing what a real compile wrote.
 */
#include "kestrum-depgraph/depfile.hpp"

#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

using namespace kestrum_depgraph::depfile;
using kestrum_core::NormalizedPath;
using kestrum_testing::TempDir;
namespace fs = std::filesystem;

namespace {

using kestrum_testing::paths_of;

// A failed parse is recorded without ending the test and gives an empty list, so a table goes on
// to its remaining cases.
std::vector<std::string> parse_ok(std::string_view text, const std::string& source,
                                  const std::string& cwd) {
  auto r = parse_depfile(text, source, cwd);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? paths_of(r->resolved_includes) : std::vector<std::string>{};
}

} // namespace

TEST(ParseDepfile, MakeSyntaxTable) {
  TempDir t;
  const std::string w = t.path().string();
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Each text names a.c, which is also the source passed in, so it is missing from the expected
  // lists. The exceptions are "a.o:", whose separator with nothing after it is an empty list and
  // not an error, and the "C:/" row: its paths do not start with "/", so they are joined to the
  // directory, and C:/src/a.c is then another file than a.c. In the "b.h :" row the lone ":" is
  // dropped as a target while b.h, cut off from it by the blank, stays.
  std::vector<Case> cases{
      {"a.o: a.c a.h", {w + "/a.h"}},
      {"a.o: \\\n a.c \\\n b.h\n", {w + "/b.h"}},
      {"a.o: \\\r\n a.c \\\r b.h\r\n", {w + "/b.h"}},
      {"a.o: a.c my\\ dir/x.h", {w + "/my dir/x.h"}},
      {"a.o: a.c odd\\#name.h back\\slash.h", {w + "/odd#name.h", w + "/back\\slash.h"}},
      {"C:/out/a.o: C:/src/a.c C:/src/a.h", {w + "/C:/src/a.c", w + "/C:/src/a.h"}},
      {"a.o: a.c a.h ./a.h sub/../a.h /abs/h.h", {w + "/a.h", "/abs/h.h"}},
      // Phony rules of -MP name each header once more, with its colon: not a dependency.
      {"a.o: a.c a.h my\\ dir/x.h\n\na.h:\n\nmy\\ dir/x.h:\n", {w + "/a.h", w + "/my dir/x.h"}},
      {"a.o: a.c a.h\nb.h :\n", {w + "/a.h", w + "/b.h"}},
      {"a.o: a.c\t\t  c.h\t", {w + "/c.h"}},
      {"a.o:", {}},
  };
  // The text is printed on a mismatch, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text, "a.c", w), c.expected) << c.text;
}

TEST(ParseDepfile, RelativePathsJoinTheRequestDirectoryBeforeResolving) {
  TempDir t;
  t.write("real/h.h", "");
  // With `link` pointing at `real`, link/.. is the parent of `real`; here that is the same
  // directory a lexical fold would give, so the recorded links below carry the proof that the link
  // was looked at.
  fs::create_directory_symlink(t.file("real"), t.file("link"));
  t.write("src/a.c", "");
  // The source is passed as an absolute path while the text names it relatively; both resolve to
  // one path, so it is left out. The directory `gone` does not exist, and gone/../g.h is still
  // expected to give g.h in the tree's root.
  auto parsed = parse_depfile("a.o: src/a.c link/h.h link/../real/h.h gone/../g.h",
                              t.file("src/a.c"), t.path().string());
  ASSERT_TRUE(parsed.has_value());
  // link/h.h stays as the compiler named it; link/.. is resolved by the file system (to the
  // tree's root), not folded lexically.
  EXPECT_EQ(kestrum_testing::paths_of(parsed->resolved_includes),
            (std::vector<std::string>{t.file("link/h.h"), t.file("real/h.h"), t.file("g.h")}));
  using kestrum_depgraph::path_links::LinkedFile;
  using kestrum_depgraph::path_links::PathLink;
  // The link is expected with its target, and the plain directory `real` with an empty one.
  EXPECT_EQ(parsed->links.links,
            (std::vector<PathLink>{{NormalizedPath(t.file("link")), t.file("real")},
                                   {NormalizedPath(t.file("real")), ""}}));
  // Only link/h.h is expected here, paired with the file it leads to; link/../real/h.h already
  // resolves to the real path.
  EXPECT_EQ(parsed->links.files, (std::vector<LinkedFile>{{NormalizedPath(t.file("link/h.h")),
                                                           NormalizedPath(t.file("real/h.h"))}}));
  EXPECT_EQ(resolve_dep_path("src/a.c", t.path().string()).path(), t.file("src/a.c"));
  // An absolute path is not joined to the working directory, and its "." is folded although
  // nothing exists there.
  EXPECT_EQ(resolve_dep_path("/nonexistent/./x.h", t.path().string()).path(), "/nonexistent/x.h");
  // Without a working directory nothing is resolved against the daemon's own.
  fs::path here = fs::current_path();
  // src/a.c exists below this directory, so resolving against the process's own directory would
  // find it and give an absolute path instead of src/a.c.
  fs::current_path(t.path());
  EXPECT_EQ(resolve_dep_path("src/./a.c", "").path(), "src/a.c");
  // The current directory belongs to the whole process, so later tests would otherwise start in
  // this one's temporary directory. The check before it is an EXPECT, which lets this line run
  // even when it fails.
  fs::current_path(here);
}

// The resolver that asks for each directory once gives what resolving each path alone gives,
// through links to directories and to files, "." and "..", and missing files.
TEST(DepPathResolver, AgreesWithResolvingEachPathAlone) {
  TempDir t;
  t.write("real/h.h", "");
  t.write("real/deep/d.h", "");
  t.write("inc/h.h", "");
  fs::create_directory_symlink(t.file("real"), t.file("link"));
  // The target lies in another branch of the tree, so inc/deeplink/.. is `real` by the file system
  // but `inc` by a lexical fold. Both hold an h.h, which makes a wrong choice a wrong path and not
  // a missing file.
  fs::create_directory_symlink(t.file("real/deep"), t.file("inc/deeplink"));
  fs::create_symlink(t.file("real/h.h"), t.file("inc/lnk.h"));
  const std::string w = t.path().string();
  const char* paths[] = {"inc/h.h",
                         "link/h.h",
                         "link/deep/d.h",
                         "inc/lnk.h",
                         "inc/../real/h.h",
                         "inc/deeplink/../h.h",
                         "inc/deeplink",
                         "inc/.",
                         "inc/..",
                         "inc/",
                         "inc/missing.h",
                         "gone/../x.h",
                         "./inc//h.h",
                         "/nonexistent/x.h",
                         ""};
  DepPathResolver resolver(w);
  // The second round asks for the same paths once the resolver has met them all, so answers it has
  // kept are compared too.
  for (int round = 0; round < 2; ++round)
    for (const char* p : paths)
      EXPECT_EQ(resolver.resolve(p).path(), resolve_dep_path(p, w).path()) << p;
  // Agreement alone would also hold if both ways were wrong alike, so two results are pinned down:
  // a link to a file keeps the name it was given, and a ".." after a link to a directory follows
  // the link.
  EXPECT_EQ(resolver.resolve("inc/lnk.h").path(), t.file("inc/lnk.h"));
  EXPECT_EQ(resolver.resolve("inc/deeplink/../h.h").path(), t.file("real/h.h"));
  // Without a working directory nothing is resolved against the daemon's own.
  DepPathResolver lexical("");
  fs::path here = fs::current_path();
  // `link` exists below this directory, so a lookup there could succeed; the result must stay
  // relative all the same.
  fs::current_path(t.path());
  EXPECT_EQ(lexical.resolve("link/./h.h").path(), "link/h.h");
  fs::current_path(here);
}

TEST(ParseDepfile, ErrorsAndTheirTexts) {
  TempDir t;
  struct Case {
    std::string text;
    std::string message;
  };
  // Text of blanks alone counts as empty and is refused before a separator is looked for. In
  // "C:\out\a.o" the only colon belongs to the drive, so no separator is left.
  for (const auto& c : std::vector<Case>{
           {" \n\t ", "malformed depfile: empty depfile content"},
           {"", "malformed depfile: empty depfile content"},
           {"a.o a.c a.h", "malformed depfile: no colon separator found"},
           {"C:\\out\\a.o", "malformed depfile: no colon separator found"},
       }) {
    auto r = parse_depfile(c.text, "a.c", t.path().string());
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    // Formatting the error itself must give the same text as `message()`.
    EXPECT_EQ(fmt::format("{}", r.error()), c.message);
  }
  auto missing = parse_depfile_path(t.file("none.d"), "a.c", t.path().string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "depfile I/O error: No such file or directory (os error 2)");
  // The byte E9 opens a three-byte UTF-8 sequence, but "." cannot continue it, so the file is
  // readable and yet not valid text.
  auto latin1 = parse_depfile_path(t.write("bad.d", "a.o: caf\xE9.h"), "a.c", t.path().string());
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind, DepfileError::Kind::Io);
  EXPECT_TRUE(latin1.error().message().starts_with("depfile I/O error: "));
}

TEST(ParseDepfile, OutputOfTheRealCompilers) {
  TempDir t;
  // inc/b.h is included twice and expected once, and the blank in "my dir" makes the compiler
  // write an escape.
  t.write("a.c", "#include \"my dir/x.h\"\n#include <stdio.h>\n#include \"inc/b.h\"\n"
                 "#include \"inc/b.h\"\nint main(void) { return 0; }\n");
  t.write("my dir/x.h", "#pragma once\nint x;\n");
  t.write("inc/b.h", "#pragma once\nint b;\n");
  // In the order of their first inclusion, which the result must keep.
  const std::vector<std::string> own{t.file("my dir/x.h"), t.file("inc/b.h")};
  struct Mode {
    std::vector<std::string> flags;
    bool system_headers;
  };
  // -MMD leaves system headers out, so the whole list can be compared; -MD brings them in, and
  // which ones depends on the machine.
  std::vector<Mode> modes{{{"-MMD"}, false},
                          {{"-MMD", "-MP"}, false},
                          {{"-MD"}, true},
                          {{"-MD", "-MP", "-MF", "custom.d"}, true}};
  int ran = 0;
  for (std::string compiler : {"gcc", "clang"}) {
    if (!platform::resolve_program(compiler, std::nullopt, std::nullopt)) continue;
    for (const auto& m : modes) {
      // One compile with the source named relatively, one absolutely: both spellings appear in
      // what build systems hand us.
      for (std::string source : {std::string("a.c"), t.file("a.c")}) {
        std::vector<std::string> args = m.flags;
        // `c_str()` gives the list one element type, `const char*`, which the loop needs to deduce
        // it.
        for (std::string a : {"-c", source.c_str(), "-o", "out.o"}) args.push_back(a);
        auto run = platform::run_process(
            platform::ProcessSpec{compiler, args, t.path().string(), {}, std::nullopt, {}, {}});
        ASSERT_TRUE(run.has_value()) << run.error().message();
        ASSERT_EQ(run->exit_code, 0) << run->stderr_bytes;
        ++ran;
        // Without -MF the compiler derives the name from the output: out.o gives out.d.
        std::string depfile = std::find(args.begin(), args.end(), "-MF") != args.end()
                                  ? t.file("custom.d")
                                  : t.file("out.d");
        auto r = parse_depfile_path(depfile, source, t.path().string());
        ASSERT_TRUE(r.has_value()) << compiler << ": " << r.error().message();
        auto got = paths_of(r->resolved_includes);
        std::string what = compiler + " " + m.flags[0] + (m.flags.size() > 1 ? " -MP" : "");
        if (!m.system_headers) {
          EXPECT_EQ(got, own) << what;
        } else {
          // The own headers in their order among the system ones, which exist and are canonical.
          std::vector<std::string> mine;
          // The system headers lie outside the temporary directory, so its path as a prefix picks
          // out the test's own.
          std::copy_if(got.begin(), got.end(), std::back_inserter(mine),
                       [&](const std::string& p) { return p.starts_with(t.path().string()); });
          EXPECT_EQ(mine, own) << what;
          EXPECT_NE(
              std::find(got.begin(), got.end(), fs::canonical("/usr/include/stdio.h").string()),
              got.end())
              << what;
          for (const auto& p : got) EXPECT_EQ(fs::canonical(p).string(), p) << what;
        }
        EXPECT_EQ(std::count(got.begin(), got.end(), t.file("a.c")), 0) << what;
        // Otherwise a later run that wrote no depfile could pass by reading this one.
        fs::remove(depfile);
      }
    }
  }
  // Skipped only when no compiler ran at all; one of the two is enough for a result.
  if (ran == 0) GTEST_SKIP() << "neither gcc nor clang is installed";
}

TEST(PrepareDepfile, PlansInRuleOrder) {
  using Kind = DepfileTarget::Kind;
  TempDir t;
  NormalizedPath dir(t.file("tmp/depfiles/123-0"));
  // Given both a user depfile and a request for dependencies, to show that an unsupported family
  // overrides the two.
  auto off = prepare_depfile(DepfileSupport::Unsupported, NormalizedPath("/u.d"),
                             DepsRequested::Yes, "obj/a.o", dir);
  EXPECT_TRUE(off.extra_args.empty());
  EXPECT_EQ(off.target.kind, Kind::Off);

  auto user = prepare_depfile(DepfileSupport::Supported, NormalizedPath("/u.d"), DepsRequested::Yes,
                              "obj/a.o", dir);
  EXPECT_TRUE(user.extra_args.empty());
  EXPECT_EQ(user.target, (DepfileTarget{Kind::User, "/u.d"}));

  // Only the last extension is replaced, so x.tar.o gives x.tar.d. The leading dot of .hidden
  // starts no extension, and .d is appended.
  for (auto [output, depfile] :
       std::vector<std::pair<std::string, std::string>>{{"obj/a.o", "obj/a.d"},
                                                        {"obj/noext", "obj/noext.d"},
                                                        {"/b/x.tar.o", "/b/x.tar.d"},
                                                        {".hidden", ".hidden.d"}}) {
    auto beside = prepare_depfile(DepfileSupport::Supported, std::nullopt, DepsRequested::Yes,
                                  NormalizedPath(output), dir);
    EXPECT_TRUE(beside.extra_args.empty());
    EXPECT_EQ(beside.target, (DepfileTarget{Kind::BesideOutput, NormalizedPath(depfile)}))
        << output;
  }

  // The plans so far needed no directory of the daemon's; the first generated one creates it.
  EXPECT_FALSE(fs::exists(dir.path()));
  auto first = prepare_depfile(DepfileSupport::Supported, std::nullopt, DepsRequested::No,
                               "obj/main.o", dir);
  auto second = prepare_depfile(DepfileSupport::Supported, std::nullopt, DepsRequested::No,
                                "obj/main.o", dir);
  EXPECT_TRUE(fs::is_directory(dir.path()));
  ASSERT_EQ(first.extra_args.size(), 3u);
  EXPECT_EQ(first.extra_args[0], "-MD");
  EXPECT_EQ(first.extra_args[1], "-MF");
  std::string name = fs::path(first.extra_args[2]).filename().string();
  std::string pid = std::to_string(::getpid());
  ASSERT_TRUE(name.starts_with("main_" + pid + "_")) << name;
  // The 6 covers "main_" and the "_" after the process id: with id 42, "main_42_7.d" is cut at 8
  // to "7.d", and `stoull` stops at the dot and gives 7.
  std::uint64_t n = std::stoull(name.substr(6 + pid.size()));
  EXPECT_EQ(name, fmt::format("main_{}_{}.d", pid, n));
  EXPECT_EQ(first.target, (DepfileTarget{Kind::Generated, dir.join(name)}));
  // The counter is shared by the whole process, so the first number is read from the name and only
  // the step of one to the next call is fixed.
  EXPECT_EQ(second.target.path, dir.join(fmt::format("main_{}_{}.d", pid, n + 1)));
  // The byte FF occurs nowhere in valid UTF-8, so the stem of this output cannot be used and the
  // fixed one takes its place.
  auto odd = prepare_depfile(DepfileSupport::Supported, std::nullopt, DepsRequested::No,
                             NormalizedPath(std::string("obj/\xFF.o")), dir);
  EXPECT_TRUE(fs::path(odd.target.path.path()).filename().string().starts_with("depfile_"));
}
