/*
 * Feeds compiler output as literal text to the parser and compares both halves of the result: the
 * header paths in order and the text left over. The cases cover the fixed English prefix, prefixes
 * guessed from the text before a Windows path, and output in which no prefix is found.
 */
#include "kestrum-depgraph/show_includes.hpp"

#include <gtest/gtest.h>

using namespace kestrum_depgraph::show_includes;
using kestrum_core::NormalizedPath;

namespace {

struct Parsed {
  std::vector<std::string> headers;
  std::string output;
};

// Relative names resolve against /work. Each call also checks that the parser reports no
// unresolved or computed includes.
Parsed parse(std::string_view text, const std::string& source = "/src/main.cpp") {
  auto [scan, output] = parse_show_includes(text, source, "/work");
  Parsed p{{}, std::move(output)};
  for (const auto& h : scan.resolved_includes) p.headers.push_back(h.path());
  EXPECT_TRUE(scan.unresolved_includes.empty());
  EXPECT_FALSE(scan.has_computed_includes);
  return p;
}

} // namespace

TEST(ShowIncludes, EnglishNotesAreTakenOutOfTheOutput) {
  auto p =
      parse("Note: including file:   /inc/a.h\r\nmain.cpp(3): warning C4996: 'x': deprecated\r\n");
  EXPECT_EQ(p.headers, std::vector<std::string>{"/inc/a.h"});
  EXPECT_EQ(p.output, "main.cpp(3): warning C4996: 'x': deprecated\r\n");

  // Nested notes, repeats, the source itself, a relative name and an empty note; the last line
  // has no terminator and is kept as it is.
  p = parse("main.cpp\n"
            "Note: including file: /inc/a.h\n"
            "Note: including file:  /inc/b.h\n"
            "Note: including file:   /inc/a.h\n"
            "Note: including file: /src/main.cpp\n"
            "Note: including file: rel/c.h\n"
            "Note: including file:\n"
            "done");
  EXPECT_EQ(p.headers, (std::vector<std::string>{"/inc/a.h", "/inc/b.h", "/work/rel/c.h"}));
  EXPECT_EQ(p.output, "main.cpp\ndone");
}

TEST(ShowIncludes, LocalisedPrefixIsFoundBeforeTheDrivePath) {
  auto p = parse("Hinweis: Einlesen der Datei: C:\\inc\\a.h\n"
                 "Hinweis: Einlesen der Datei:  C:\\inc\\b.h\n"
                 "main.cpp\n"
                 "main.cpp(7): error C2065: 'y': undeclared identifier\n");
  // Drive paths do not count as absolute in these expectations, so /work is put in front and the
  // backslashes stay.
  EXPECT_EQ(p.headers, (std::vector<std::string>{"/work/C:\\inc\\a.h", "/work/C:\\inc\\b.h"}));
  EXPECT_EQ(p.output, "main.cpp\nmain.cpp(7): error C2065: 'y': undeclared identifier\n");

  // A network path counts as a path start too; the most frequent candidate wins, and among
  // equal counts the one seen last.
  p = parse("Remarque : inclusion du fichier :\\\\srv\\share\\x.h\n"
            "error: D:\\build\\log.txt\n"
            "Remarque : inclusion du fichier : \\\\srv\\share\\y.h\n"
            "error: E:\\other\n"
            "Remarque : inclusion du fichier : \\\\srv\\share\\x.h\n");
  // The French prefix occurs three times and "error:" twice, so the error lines stay in the
  // output. The missing blank in the first note makes no difference, since trailing blanks are
  // trimmed from a candidate.
  EXPECT_EQ(p.headers,
            (std::vector<std::string>{"/work/\\\\srv\\share\\x.h", "/work/\\\\srv\\share\\y.h"}));
  EXPECT_EQ(p.output, "error: D:\\build\\log.txt\nerror: E:\\other\n");

  p = parse("first: C:\\a\nsecond: C:\\b\n");
  EXPECT_EQ(p.headers, std::vector<std::string>{"/work/C:\\b"});
  EXPECT_EQ(p.output, "first: C:\\a\n");
}

TEST(ShowIncludes, OutputWithoutNotesIsReturnedUnchanged) {
  // No text here yields a prefix: "x: y" has no path, "x C:\b" no colon before it, and a lone ":"
  // is too short. The invalid byte must come back as it was, not as a replacement character.
  for (std::string text : {"", "main.cpp\r\n", "x: y\n\n", "x C:\\b\n", ": C:\\b\n", "bin\xFF\n"}) {
    auto p = parse(text);
    EXPECT_TRUE(p.headers.empty()) << text;
    EXPECT_EQ(p.output, text);
  }
}
