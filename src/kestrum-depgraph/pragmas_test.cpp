#include "kestrum-depgraph/pragmas.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum_depgraph::pragmas {
namespace {

TEST(ScanPragmas, FindsTheDirectivesThatCompareFiles) {
  struct Case {
    std::string text;
    FilePragmas want;
  };
  const std::vector<Case> cases = {
      {"#pragma once\nint x;\n", {true, false}},
      {"  #  pragma   once  // guard\n", {true, false}},
      {"\t#pragma\tonce\r\n", {true, false}},
      {"#pragma GCC dependency \"parse.y\"\n", {false, true}},
      {"# pragma GCC  dependency \"a\" extra\n#pragma once\n", {true, true}},
      {"#pragma onceler\n#pragma GCC dependencies\n", {false, false}},
      {"#pragma GCC poison x\n#pragma pack(1)\n", {false, false}},
      {"int pragma_once;\n// #pragma once is not used here\n", {false, false}},
      {"#define X 1 // pragma\n", {false, false}},
      {"#pragma once", {true, false}},
      {"", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_pragmas(c.text), c.want);
  }
}

// The same pragmas under the spellings the compiler reads as them: comments and line splices
// between or inside the words, `#import`, `#pragma clang dependency`, and pragmas made by the
// operator or by a macro around it (their file counts as holding them). Controls: the words in
// a comment, in a plain string, or as identifiers of the code are no pragma.
TEST(ScanPragmas, ReadsTheOtherSpellingsOfThem) {
  struct Case {
    std::string text;
    FilePragmas want;
  };
  const std::vector<Case> cases = {
      {"#pragma /* c */ once\n", {true, false}},
      {"%:pragma once\n", {true, false}}, // the digraph of #
      {"  %: pragma once\n", {true, false}},
      {"?\?=pragma once\n", {true, false}}, // the trigraph of #, read under -trigraphs
      {"%pragma once\n", {false, false}},
      {"/**/#/**/pragma once\n", {true, false}},
      {"#pragma on\\\nce\n", {true, false}},
      {"#pra\\\ngma once\n", {true, false}},
      {"# /* a\n b */ pragma once\n", {true, false}},
      {"int x; /* a\n */ #pragma once\n", {false, false}},
      {"#import \"h.h\"\n", {false, false, true}},
      {"  # import <x.h>\n", {false, false, true}},
      {"#pragma clang dependency \"f\"\n", {false, true}},
      {"#pragma /**/ GCC /**/ dependency \"f\"\n", {false, true}},
      {"#pragma GCC depen\\\ndency \"f\"\n", {false, true}},
      {"_Pragma(\"GCC dependency \\\"f\\\"\")\nint v;\n", {false, true}},
      {"_Pragma(\"once\")\n", {true, false}},
      {"#define P(x) _Pragma(#x)\nP(dependency)\n", {false, true}},
      {"DEP(GCC dependency \"f\")\n", {false, true}},
      {"// #pragma clang dependency \"f\"\n/* #import \"a\" */\n", {false, false}},
      {"const char* s = \"/*\";\n#pragma once\n", {true, false}},
      {"int dependency, once;\n#pragma importance\n#important\n", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_pragmas(c.text), c.want);
  }
}

} // namespace
} // namespace kestrum_depgraph::pragmas
