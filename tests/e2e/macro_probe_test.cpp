// Header probes asked through macros, end to end with the real compilers: a macro that hands its
// parameter to `__has_include` (fmt's FMT_HAS_INCLUDE among them, with fmt's own headers), a
// variadic one, and one whose replacement names the header, used in another file than its
// definition. Each unit is kept, and a header appearing where the use looks makes it miss with
// the plain compile's object; a name the text does not spell out keeps the unit from being
// stored.
#include <gtest/gtest.h>

#include "real_pairs.hpp"

namespace e2e {
namespace {

class MacroProbes : public RealPairs {};

const std::string kFeature = "#if HAS(<feature.h>)\n#define FEATURE 1\n#else\n#define FEATURE 0\n"
                             "#endif\nint m(void) { return FEATURE; }\n";

TEST_F(MacroProbes, AUseOfAProbeMacroIsKeptAndMissesWhenTheHeaderItNamesAppears) {
  const PairRow rows[] = {
      {"function-like",
       "gcc",
       {{"include/probe.h", "#define HAS(x) __has_include(x)\n"},
        {"m.c", "#include \"probe.h\"\n" + kFeature},
        {"extra/.keep", ""}},
       {"-Iinclude", "-Iextra", "-c", "m.c"},
       appears("extra/feature.h", "/* here */\n")},
      {"function-like-clang",
       "clang",
       {{"include/probe.h", "#define HAS(x) __has_include(x)\n"},
        {"m.c", "#include \"probe.h\"\n" + kFeature},
        {"extra/.keep", ""}},
       {"-Iinclude", "-Iextra", "-c", "m.c"},
       appears("extra/feature.h", "/* here */\n")},
      {"variadic",
       "gcc",
       {{"include/probe.h", "#define HAS(...) __has_include(__VA_ARGS__)\n"},
        {"m.c", "#include \"probe.h\"\n" + kFeature},
        {"extra/.keep", ""}},
       {"-Iinclude", "-Iextra", "-c", "m.c"},
       appears("extra/feature.h", "/* here */\n")},
      // The replacement names the header: it is looked for beside the file that uses the macro,
      // not beside the one that defines it.
      {"written-in-the-replacement",
       "gcc",
       {{"include/probe.h", "#define HAVE_LOCAL __has_include(\"local.h\")\n"},
        {"src/m.c", "#include \"probe.h\"\n#if HAVE_LOCAL\n#define FEATURE 1\n#else\n"
                    "#define FEATURE 0\n#endif\nint m(void) { return FEATURE; }\n"}},
       {"-Iinclude", "-c", "src/m.c"},
       appears("src/local.h", "/* here */\n")},
      // The folder the definition lies in is not where the use looks: still a hit.
      {"beside-the-definition",
       "gcc",
       {{"defs/sub/probe.h", "#define HAVE_LOCAL __has_include(\"local.h\")\n"},
        {"src/m.c", "#include \"sub/probe.h\"\n#if HAVE_LOCAL\nint m(void) { return 1; }\n"
                    "#endif\nint n(void) { return 0; }\n"}},
       {"-Idefs", "-c", "src/m.c"},
       appears("defs/sub/local.h", "/* here */\n"),
       PairRow::Kind::Control},
  };
  for (const PairRow& row : rows) run(row);
}

// fmt's headers as Debian installs them: os.h asks FMT_HAS_INCLUDE("winapifamily.h") and, when
// it finds one, includes it and decides FMT_USE_FCNTL by what it defines.
TEST_F(MacroProbes, FmtsOwnHeadersAreKeptAndMissWhenAHeaderTheyProbeAppears) {
  if (!fs::exists("/usr/include/fmt/os.h")) GTEST_SKIP() << "libfmt-dev is not installed";
  const PairRow row{"fmt-os",
                    "g++",
                    {{"f.cc", "#include <fmt/os.h>\n#include <fmt/std.h>\n"
                              "int uses_fcntl() { return FMT_USE_FCNTL; }\n"},
                     {"extra/.keep", ""}},
                    {"-std=c++17", "-Iextra", "-c", "f.cc"},
                    appears("extra/winapifamily.h",
                            "#define WINAPI_FAMILY 2\n#define WINAPI_FAMILY_DESKTOP_APP 1\n")};
  run(row);
  EXPECT_EQ(daemon_.process().count_lines("asks about no header name"), 0u);
}

TEST_F(MacroProbes, ANameTheTextDoesNotSpellOutKeepsTheUnitFromBeingStored) {
  struct Row {
    std::string name, probe, use;
  };
  const Row rows[] = {
      {"built-by-a-macro", "#define HAS(x) __has_include(x)\n#define HDR <feature.h>\n",
       "#if HAS(HDR)\n#endif\n"},
      {"handed-on", "#define HAS(x) __has_include(x)\n#define MINE(x) HAS(x)\n",
       "#if MINE(<feature.h>)\n#endif\n"},
      {"a-macro-among-its-identifiers", "#define HAS(x) __has_include(x)\n",
       "#if HAS(<linux/feature.h>)\n#endif\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path dir = home_.root() / "never" / r.name;
    kestrum_testing::write_file(dir / "m.c", r.probe + r.use + "int m(void) { return 2; }\n");
    const std::vector<std::string> line{"-c", "m.c", "-o", "m.o"};
    EXPECT_EQ(verdict(daemon_.run(Via::Compile, "gcc", line, dir, env())), "miss");
    EXPECT_EQ(verdict(daemon_.run(Via::Compile, "gcc", line, dir, env())), "miss");
  }
}

} // namespace
} // namespace e2e
