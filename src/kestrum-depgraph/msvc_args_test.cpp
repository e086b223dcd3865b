#include "kestrum-depgraph/msvc_args.hpp"

#include <gtest/gtest.h>

namespace kestrum_depgraph::msvc_args {
namespace {

using args::ParsedArgs;
using kestrum_core::NormalizedPath;
using Strings = std::vector<std::string>;

struct Case {
  Strings argv;
  void (*want)(ParsedArgs&); // fills in what differs from an empty record
};

TEST(ParseMsvcArgs, RuleTable) {
  const Case cases[] = {
      {{}, [](ParsedArgs&) {}},
      {{"/c", "/nologo", "/O2", "/EHsc", "/MD", "/DWIN32", "/Iinclude", "main.cpp"},
       [](ParsedArgs& p) {
         p.source_file = "/w/main.cpp";
         p.user = {"/w/include"};
         p.defines = {"WIN32"};
         p.flags = {"/O2", "/EHsc", "/MD"};
       }},
      {{"/I", "a", "-I", "/b", "-Ic"},
       [](ParsedArgs& p) {
         p.user = {"/w/a", "/b", "/w/c"};
       }},
      // Directories searched after the /I ones, in both spellings and both forms.
      {{"-imsvc", "s", "/imsvc/t", "/external:I", "e", "-external:Ix", "/Ia"},
       [](ParsedArgs& p) {
         p.system = {"/w/s", "/t", "/w/e", "/w/x"};
         p.user = {"/w/a"};
       }},
      {{"/D", "B=1", "/DA"},
       [](ParsedArgs& p) {
         p.defines = {"A", "B=1"};
       }},
      // Only the "/" forms are options here, but for -I.
      {{"-DX", "-O2"},
       [](ParsedArgs& p) {
         p.unknown_flags = {"-DX", "-O2"};
       }},
      {{"/showIncludes"}, [](ParsedArgs& p) { p.deps_requested = true; }},
      // Output names: the object file leaves no trace; /Fe and /Fd are dropped and a separate
      // value is walked as a positional.
      {{"/Fo", "out.obj", "/Foout.obj", "/Fo:obj", "a.c"},
       [](ParsedArgs& p) { p.source_file = "/w/a.c"; }},
      {{"/Fe", "app.exe", "/Fd", "vc.pdb", "/Fdx.pdb", "a.c"},
       [](ParsedArgs& p) {
         p.source_file = "/w/a.c";
         p.unknown_flags = {"app.exe", "vc.pdb"};
       }},
      {{"/Zi", "/Z7", "/Z", "/W4", "/O", "/std:c++20", "/Yupch.h", "/Ycpch.h", "/Fppch.pch"},
       [](ParsedArgs& p) {
         p.flags = {"/Zi",        "/Z7",      "/Z",       "/W4",       "/O",
                    "/std:c++20", "/Yupch.h", "/Ycpch.h", "/Fppch.pch"};
       }},
      // The last entry tells where the unknown option stood among the flags.
      {{"/MT", "/MTd", "/MDd", "/MDx"},
       [](ParsedArgs& p) {
         p.flags = {"/MT", "/MTd", "/MDd",
                    std::string("\0unknown-at\0"
                                "3",
                                13)};
         p.unknown_flags = {"/MDx"};
       }},
      {{"/FI", "pch.h", "/FIx.h", "/FI:y.h"},
       [](ParsedArgs& p) {
         p.force_includes = {"/w/pch.h", "/w/x.h", "/w/:y.h"};
       }},
      // Undefinitions change the preprocessed text.
      {{"/U", "X", "/UY"},
       [](ParsedArgs& p) {
         p.flags = {"/U X", "/UY"};
       }},
      // Operand options at the end become unknown flags.
      {{"/I"}, [](ParsedArgs& p) { p.unknown_flags = {"/I"}; }},
      {{"/D"}, [](ParsedArgs& p) { p.unknown_flags = {"/D"}; }},
      {{"/U"}, [](ParsedArgs& p) { p.unknown_flags = {"/U"}; }},
      {{"/Fo"}, [](ParsedArgs& p) { p.unknown_flags = {"/Fo"}; }},
      {{"/FI"}, [](ParsedArgs& p) { p.unknown_flags = {"/FI"}; }},
      {{"/GS-", "/arch:AVX2", "x.obj", "b.CXX"},
       [](ParsedArgs& p) {
         p.source_file = "/w/b.CXX";
         p.unknown_flags = {"/GS-", "/arch:AVX2", "x.obj"};
       }},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += "[" + a + "]";
    ParsedArgs want;
    c.want(want);
    ParsedArgs got = parse_msvc_args(c.argv, "/w");
    got.written = {};
    EXPECT_EQ(got, want) << "args: " << shown;
    EXPECT_FALSE(got.depfile.has_value());
  }
}

TEST(ParseMsvcArgs, OrderOfDefinitionsOfOneMacroIsKept) {
  const auto a = parse_msvc_args(Strings{"/DX", "/UX", "a.c"}, "/w");
  const auto b = parse_msvc_args(Strings{"/UX", "/DX", "a.c"}, "/w");
  EXPECT_NE(a, b);
  EXPECT_EQ(parse_msvc_args(Strings{"/DA", "/DB"}, "/w"),
            parse_msvc_args(Strings{"/DB", "/DA"}, "/w"));
}

} // namespace
} // namespace kestrum_depgraph::msvc_args
