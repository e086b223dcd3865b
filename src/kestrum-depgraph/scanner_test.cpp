/*
 * Checks the scanner at two levels. A table feeds texts to scan_includes_str and compares names,
 * kinds and line numbers, while the recursive tests lay out small trees in a temporary directory
 * and compare the order of headers, the missing names and the links. Expected lists are ordered,
 * so they pin down the search and the walk as well as the set of files found.
 */
#include "kestrum-depgraph/scanner.hpp"

#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

using namespace kestrum_depgraph::scanner;
using kestrum_core::NormalizedPath;
using kestrum_testing::TempDir;

namespace kestrum_depgraph::scanner {
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// IncludeDirective.
void PrintTo(const IncludeDirective& d, std::ostream* os) {
  *os << "{" << d.name << ", kind " << static_cast<int>(d.kind) << ", line " << d.line << "}";
}
} // namespace kestrum_depgraph::scanner

namespace {

using kestrum_testing::paths_of;

// Owns the lists that IncludeDirs merely borrows. A view is valid while its Dirs lives; in
// scan_recursive(src, Dirs{}.view()) the temporary lasts until the full expression ends, which
// covers the call.
struct Dirs {
  std::vector<NormalizedPath> iquote, user, system, after;
  IncludeDirs view() const { return IncludeDirs{iquote, user, system, after}; }
};

} // namespace

TEST(ScanIncludesStr, DirectiveTable) {
  struct Case {
    std::string text;
    std::vector<IncludeDirective> expected;
  };
  using K = IncludeKind;
  std::vector<Case> cases{
      {"", {}},
      {"int main() {}\n", {}},
      {"#include <a.h>\n", {{"a.h", K::Angled, 1}}},
      {"  #  include \"b.h\" // note\n", {{"b.h", K::Quoted, 1}}},
      {"#include<x.h>", {{"x.h", K::Angled, 1}}},
      {"#include <a.h> trailing words", {{"a.h", K::Angled, 1}}},
      {"\xC2\xA0#include <nbsp.h>", {{"nbsp.h", K::Angled, 1}}},
      {"#include_next <x.h>\n#import <y.h>\n#includes <z.h>\n#include\n#include <>\n#include <a.h\n"
       "#include \"\"\n",
       {}},
      {"#include MACRO\n#include FOO(bar)\n", {{"MACRO", K::Computed, 1}, {"FOO", K::Computed, 2}}},
      {"// #include <a.h>\n/* #include <b.h> */\n", {}},
      {"/* x */ #include <a.h>", {{"a.h", K::Angled, 1}}},
      {"/* start\n#include <hidden.h>\n end */ #include <after.h>\n", {{"after.h", K::Angled, 3}}},
      // The rest of a closing line may open another comment.
      {"/*\n*/ #include <a.h> /* open\n#include <hidden.h>\n*/\n#include <b.h>\n",
       {{"a.h", K::Angled, 2}, {"b.h", K::Angled, 5}}},
      // A comment opened and closed on a line, then another opened: the state carries.
      {"/* a */ x /* b\n#include <hidden.h>\n*/ #include <c.h>\n", {{"c.h", K::Angled, 3}}},
      // Line splices, numbered by the line the directive starts on.
      {"#include \\\n  <spliced.h>\n#include <next.h>\n",
       {{"spliced.h", K::Angled, 1}, {"next.h", K::Angled, 3}}},
      {"x\\\ny\\\nz\n#include <late.h>\n", {{"late.h", K::Angled, 4}}},
      {"#include <a.h>\r\n#include <b.h>\r\n", {{"a.h", K::Angled, 1}, {"b.h", K::Angled, 2}}},
      {"#inc\\\r\nlude <c.h>\r\n", {{"c.h", K::Angled, 1}}},
      {"#include <a\\\rb.h>", {{"ab.h", K::Angled, 1}}},
      {"#include <back\\slash.h>", {{"back\\slash.h", K::Angled, 1}}},
  };
  // The text is streamed into the failure message, since the loop would otherwise not tell which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(scan_includes_str(c.text), c.expected) << c.text;
}

// x.h and s.h exist in two directories each, so the expected paths show which list won. The quoted
// x.h comes from beside the source and the angled one from inc, giving two separate entries, and
// s.h from sys hides the one in late. The include_next line is no include directive here and adds
// nothing.
TEST(ScanRecursive, SearchOrderOfQuotedAndAngledIncludes) {
  TempDir t;
  auto src = t.write("src/main.c", "#include \"x.h\"\n#include <x.h>\n#include \"q.h\"\n"
                                   "#include <q.h>\n#include <s.h>\n#include_next <x.h>\n");
  t.write("src/x.h", "");
  t.write("inc/x.h", "");
  t.write("iq/q.h", "");
  t.write("sys/s.h", "");
  t.write("late/s.h", "");
  // The members are filled in declaration order: iquote, user, system, after. Swapping two of them
  // would change which copies are found.
  Dirs d{{t.file("iq")}, {t.file("inc")}, {t.file("sys")}, {t.file("late")}};
  auto r = scan_recursive(src, d.view());
  EXPECT_EQ(paths_of(r.resolved_includes),
            (std::vector<std::string>{t.file("src/x.h"), t.file("inc/x.h"), t.file("iq/q.h"),
                                      t.file("sys/s.h")}));
  // -iquote serves quoted includes only.
  EXPECT_EQ(r.unresolved_includes, std::vector<std::string>{"q.h"});
  EXPECT_FALSE(r.has_computed_includes);
}

// The walk goes main.c, a.h, c.h, then b.h from within a.h. There a.h and main.c are already
// visited, and gen.h is missing. Back in main.c, b.h is skipped as visited and gen.h is missing a
// second time.
TEST(ScanRecursive, DepthFirstPreOrderCyclesAndSelfInclusion) {
  TempDir t;
  auto src = t.write("main.c", "#include \"a.h\"\n#include \"b.h\"\n#include \"gen.h\"\n");
  t.write("a.h", "#include \"c.h\"\n#include \"b.h\"\n");
  t.write("b.h", "#include \"a.h\"\n#include \"main.c\"\n#include \"gen.h\"\n");
  t.write("c.h", "#include CONFIG_HEADER\n");
  auto r = scan_recursive(src, Dirs{}.view());
  EXPECT_EQ(paths_of(r.resolved_includes),
            (std::vector<std::string>{t.file("a.h"), t.file("c.h"), t.file("b.h")}));
  // Every file naming the missing header lists it again.
  EXPECT_EQ(r.unresolved_includes, (std::vector<std::string>{"gen.h", "gen.h"}));
  // The flag is raised by c.h, two levels below the source, so it shows that one result is shared
  // by the whole walk.
  EXPECT_TRUE(r.has_computed_includes);
}

// Quoted includes found beside the source suffice here, so all four search lists stay empty. Both
// up.h files exist, which means folding "sub/.." as text would pick a real but different header
// instead of failing.
TEST(ScanRecursive, SearchedPathsTheirLinksAndUnreadableOrLatin1Headers) {
  TempDir t;
  auto src = t.write("src/main.c", "#include \"link.h\"\n#include \"sub/../up.h\"\n"
                                   "#include \"latin1.h\"\n#include \"locked.h\"\n");
  t.write("real/target.h", "");
  std::filesystem::create_symlink(t.file("real/target.h"), t.file("src/link.h"));
  t.write("src/up.h", "");
  // "sub" links elsewhere, so sub/.. is not src: the file system decides, not lexical folding.
  t.write("other/up.h", "");
  // Gives the link below a real directory to point to; its parent, other, is where "sub/.." leads.
  t.write("other/inner/keep", "");
  std::filesystem::create_directory_symlink(t.file("other/inner"), t.file("src/sub"));
  // The byte E9 is not valid UTF-8 in this place, yet the directive on the next line must still be
  // found.
  t.write("src/latin1.h", "/* caf\xE9 */\n#include \"deep.h\"\n");
  t.write("src/deep.h", "");
  auto locked = t.write("src/locked.h", "#include \"never.h\"\n");
  // Without read permission the file can still be tested with stat, so it is listed as a header
  // while its own include stays unseen.
  std::filesystem::permissions(locked, std::filesystem::perms::none);

  auto r = scan_recursive(src, Dirs{}.view());
  // The link is recorded as the compiler opened it, "sub/.." as the file system resolved it.
  std::vector<std::string> expected{t.file("src/link.h"), t.file("other/up.h"),
                                    t.file("src/latin1.h"), t.file("src/deep.h"),
                                    t.file("src/locked.h")};
  EXPECT_EQ(paths_of(r.resolved_includes), expected);
  using kestrum_depgraph::path_links::LinkedFile;
  using kestrum_depgraph::path_links::PathLink;
  EXPECT_EQ(r.links.links,
            (std::vector<PathLink>{{NormalizedPath(t.file("src/link.h")), t.file("real/target.h")},
                                   {NormalizedPath(t.file("src/sub")), t.file("other/inner")},
                                   {NormalizedPath(t.file("other/inner")), ""}}));
  // Of the recorded headers, link.h alone is itself a link, so it is the one paired with a target.
  // The other up.h was recorded at its resolved place.
  EXPECT_EQ(r.links.files, (std::vector<LinkedFile>{{NormalizedPath(t.file("src/link.h")),
                                                     NormalizedPath(t.file("real/target.h"))}}));
  // Root would read the locked header and report never.h as unresolved.
  if (::geteuid() != 0) { // root reads the locked file anyway
    EXPECT_TRUE(r.unresolved_includes.empty());
  }
}

// Each header includes the next, so the walk holds 10,000 open frames at its deepest point. A
// recursive walk would need as many nested calls.
TEST(ScanRecursive, DeepChainDoesNotExhaustTheStack) {
  TempDir t;
  constexpr int kDepth = 10'000;
  for (int i = 0; i < kDepth; ++i)
    t.write("h" + std::to_string(i) + ".h", "#include \"h" + std::to_string(i + 1) + ".h\"\n");
  auto src = t.write("main.c", "#include \"h0.h\"\n");
  auto r = scan_recursive(src, Dirs{}.view());
  // An assertion that stops the test, because front and back below need a non-empty list.
  ASSERT_EQ(r.resolved_includes.size(), static_cast<std::size_t>(kDepth));
  EXPECT_EQ(r.resolved_includes.front().path(), t.file("h0.h"));
  EXPECT_EQ(r.resolved_includes.back().path(), t.file("h9999.h"));
  // The last header, h9999.h, names one that was not written, so the chain ends in a single
  // missing name.
  EXPECT_EQ(r.unresolved_includes, std::vector<std::string>{"h10000.h"});
}

// A source that cannot be opened leaves the stack empty, so the walk ends at once without an
// error.
TEST(ScanRecursive, MissingSourceGivesAnEmptyResult) {
  auto r = scan_recursive("/nonexistent/main.c", Dirs{}.view());
  EXPECT_TRUE(r.resolved_includes.empty());
  EXPECT_TRUE(r.unresolved_includes.empty());
  // Resolving the path fails for a file that does not exist, and that comes back as an absent
  // value.
  EXPECT_FALSE(canonical_normalized_path("/nonexistent/main.c").has_value());
}
