// What a compile or link reads that neither its line nor the compiler's dependency list names:
// clock macros in system headers, the programs and specs file the driver finds along its own
// search list, and the files the assembler reads. Each row is a real pair: state A and state B
// differ in one thing, plain runs prove the outputs differ, A goes through the daemon twice
// (the second a hit when A may be kept), then B through the daemon must give what plain B gives
// (outputs, exit code, stderr). Controls change nothing that matters: B still hits. Every row is
// also played across a restart: A kept before it, the change made while the daemon is down, B
// asked after it (the index and the dependency graph reloaded).
#include "pair_play.hpp"

namespace e2e {
namespace {

class HiddenInputs : public PairPlay {};

const std::string kExtraSource =
    "printf '#ifndef EXTRA\\n#define EXTRA 1\\n#endif\\nint v = EXTRA;\\n' > a.c";

TEST_F(HiddenInputs, ClockMacrosInSystemHeaders) {
  const std::string header =
      "mkdir -p sys && printf 'static const char stamp[] = %s;\\n' '__TIMESTAMP__' > sys/ts.h && "
      "touch -d '2000-01-01 00:00:00' sys/ts.h && "
      "printf '#include <ts.h>\\nconst char *f(void) { return stamp; }\\n' > a.c";
  const std::string later = "touch -d '2001-02-03 04:05:06' sys/ts.h";
  const std::string time_header =
      "mkdir -p sys && printf 'static const char stamp[] = __TIME__;\\n' > sys/ts.h && "
      "printf '#include <ts.h>\\nconst char *f(void) { return stamp; }\\n' > a.c";
  const std::vector<std::string> line{"-isystem", "sys", "-c", "a.c", "-o", "a.o"};
  play({
      {"gcc __TIMESTAMP__", Via::Compile, "gcc", line, "a.o", header, later, {}, {}, false},
      {"clang __TIMESTAMP__", Via::Compile, "clang", line, "a.o", header, later, {}, {}, false},
      {"clang __TIMESTAMP__ in a header given by -include only",
       Via::Compile,
       "clang",
       {"-include", "sys/ts.h", "-c", "b.c", "-o", "a.o"},
       "a.o",
       header + " && printf 'const char *f(void) { return stamp; }\\n' > b.c",
       later,
       {},
       {},
       false},
      // gcc puts SOURCE_DATE_EPOCH's time in place of the clock: kept, and keyed by it.
      {"gcc __TIME__ with SOURCE_DATE_EPOCH",
       Via::Compile,
       "gcc",
       line,
       "a.o",
       time_header,
       "true",
       {{"SOURCE_DATE_EPOCH", "100000"}},
       {{"SOURCE_DATE_EPOCH", "200000"}}},
  });
}

TEST_F(HiddenInputs, HelperProgramsAppearingWhereTheDriverLooks) {
  const std::string cc1 = output_of("gcc -print-prog-name=cc1");
  const std::string cc1plus = output_of("gcc -print-prog-name=cc1plus");
  const std::string collect2 = output_of("gcc -print-prog-name=collect2");
  ASSERT_EQ(cc1.front(), '/');
  // Links are keyed by content alone: each directory's object is its own.
  const std::string object =
      R"x(mkdir -p bin cpath && printf 'const char *where = "%s";\nint main(void) { return 0; }\n' )x"
      R"x("$(basename "$PWD")" > m.c && gcc -c m.c -o m.o)x";
  const std::vector<std::string> b_compile{"-B", "bin/", "-c", "a.c", "-o", "a.o"};
  const std::vector<std::string> b_link{"-B", "bin/", "-o", "app", "m.o"};
  const std::vector<std::string> link{"-o", "app", "m.o"};
  const std::string setup = "mkdir -p bin cpath && " + kExtraSource;
  const auto cpath = [](const char* dir) { return EnvPairs{{"COMPILER_PATH", dir}}; };
  play({
      {"cc1 in a -B directory", Via::Compile, "gcc", b_compile, "a.o", setup,
       wrapper("bin/cc1", cc1, "-DEXTRA=2")},
      {"cc1plus in COMPILER_PATH",
       Via::Compile,
       "g++",
       {"-x", "c++", "-c", "a.c", "-o", "a.o"},
       "a.o",
       setup,
       wrapper("cpath/cc1plus", cc1plus, "-DEXTRA=3"),
       cpath("cpath")},
      {"specs in a -B directory", Via::Compile, "gcc", b_compile, "a.o", setup,
       "printf '*cc1:\\n+ -DEXTRA=4\\n' > bin/specs"},
      {"collect2 in a -B directory", Via::Link, "gcc", b_link, "app", object,
       wrapper("bin/collect2", collect2, "--build-id=none")},
      {"ld in a -B directory", Via::Link, "gcc", b_link, "app", object,
       wrapper("bin/ld", "/usr/bin/ld", "--build-id=none")},
      {"ld in COMPILER_PATH", Via::Link, "gcc", link, "app", object,
       wrapper("cpath/ld", "/usr/bin/ld", "--build-id=none"), cpath("cpath")},
      {"cc1 under -B given without its slash",
       Via::Compile,
       "gcc",
       {"-Bbin", "-c", "a.c", "-o", "a.o"},
       "a.o",
       setup,
       wrapper("bin/cc1", cc1, "-DEXTRA=5")},
      {"as appearing earlier on PATH",
       Via::Compile,
       "gcc",
       {"-c", "a.c", "-o", "a.o"},
       "a.o",
       setup,
       wrapper("bin/as", "/usr/bin/as", "--defsym=extra=1"),
       {{"PATH", "bin:/usr/bin:/bin"}}},
      {"an unrelated file in a -B directory",
       Via::Compile,
       "gcc",
       b_compile,
       "a.o",
       setup,
       "touch bin/notes.txt bin/cc1.txt",
       {},
       {},
       true,
       false},
      {"an unrelated file in a -B directory, linking",
       Via::Link,
       "gcc",
       b_link,
       "app",
       object,
       "touch bin/notes.txt",
       {},
       {},
       true,
       false},
  });
}

// A request whose PATH puts a directory before the compiler's reaches the same compiler, and so
// the same cached decision, as one without it; a compiler appearing in that directory later is
// what the plain line runs from then on, so that request must miss, even on its own fast path.
TEST_F(HiddenInputs, ACompilerAppearingEarlierInARequestsOwnPathIsRun) {
  for (const char* tool : {"gcc", "clang"}) {
    const std::string t = tool;
    SCOPED_TRACE(t);
    const fs::path dir = home_.root() / ("earlier-" + t);
    fs::create_directories(dir / "bin");
    const Row r{t, Via::Compile, t, {"-c", "a.c", "-o", "a.o"}, "a.o", kExtraSource, ""};
    ASSERT_EQ(sh(r.setup, dir), 0);
    const EnvPairs usual{{"PATH", "/usr/bin:/bin"}};
    const EnvPairs earlier{{"PATH", (dir / "bin").native() + ":/usr/bin:/bin"}};
    EXPECT_FALSE(through_daemon(r, dir, usual).cached);
    EXPECT_TRUE(through_daemon(r, dir, usual).cached);
    EXPECT_TRUE(through_daemon(r, dir, earlier).cached) << "the same compiler, found later";
    EXPECT_TRUE(through_daemon(r, dir, earlier).cached);
    ASSERT_EQ(sh(wrapper("bin/" + t, "/usr/bin/" + t, "-DEXTRA=7"), dir), 0);
    const Outcome plain_b = plain(r, dir, earlier);
    const Outcome b = through_daemon(r, dir, earlier);
    EXPECT_FALSE(b.cached);
    expect_same(b, plain_b);
  }
}

TEST_F(HiddenInputs, FilesTheAssemblerReads) {
  const std::string concatenated =
      R"(printf 'one' > data.bin && printf '%s\n' )"
      R"('asm(".section .rodata\n.inc" "bin \"data.bin\"\n.text");' 'int x;' > a.c)";
  const std::string macro =
      R"(printf 'one' > data.bin && printf '%s\n' '#define STR(x) #x' )"
      R"('#define INCBIN(f) asm(".section .rodata\n.inc" "bin " STR(f) "\n.text")' )"
      R"('INCBIN("data.bin");' 'int x;' > a.c)";
  // Ordinary C++ that only looks like a directive: a member and a comment.
  const std::string cxx =
      R"(printf '%s\n' 'struct P { int includes_; };' '// the data comes from foo.incbin' )"
      R"('int f(P& parser) { return parser.includes_; }' > a.cc)";
  const std::string edit = "printf 'two!' > data.bin";
  const std::vector<std::string> c_line{"-c", "a.c", "-o", "a.o"};
  const std::vector<std::string> cxx_line{"-c", "a.cc", "-o", "a.o"};
  std::vector<Row> rows;
  for (const char* tool : {"gcc", "clang"}) {
    const std::string t = tool;
    rows.push_back(
        {t + " .incbin by concatenation", Via::Compile, t, c_line, "a.o", concatenated, edit});
    rows.push_back({t + " .incbin through a macro", Via::Compile, t, c_line, "a.o", macro, edit});
  }
  // The assembler looks in the working directory before its -I directories: a file appearing
  // there takes the place of the one it read.
  const std::string shadowed =
      R"(mkdir -p sub && printf 'one' > sub/data.bin && printf '%s\n' )"
      R"('asm(".section .rodata\n.incbin \"data.bin\"\n.text");' 'int x;' > a.c)";
  // An included assembler file that reads data in turn.
  const std::string nested =
      R"(printf 'one' > data.bin && printf '.section .rodata\n.incbin "data.bin"\n.text\n' > inc.s )"
      R"(&& printf '%s\n' 'asm(".include \"inc.s\"");' 'int x;' > a.c)";
  const std::vector<std::string> wa_line{"-Wa,-Isub", "-c", "a.c", "-o", "a.o"};
  for (const char* tool : {"gcc", "clang"}) {
    const std::string t = tool;
    rows.push_back({t + " .incbin found in -Wa,-I, then one in the working directory",
                    Via::Compile,
                    t,
                    wa_line,
                    "a.o",
                    shadowed,
                    edit,
                    {},
                    {},
                    false});
    rows.push_back(
        {t + " .include of a file that reads data", Via::Compile, t, c_line, "a.o", nested, edit});
  }
  for (const auto& opts : std::vector<std::vector<std::string>>{{"-pipe"}, {"-save-temps"}}) {
    std::vector<std::string> line = opts;
    line.insert(line.end(), c_line.begin(), c_line.end());
    // Files beside the output keep a -save-temps line from being stored at all.
    rows.push_back({"gcc " + opts[0] + " .incbin",
                    Via::Compile,
                    "gcc",
                    line,
                    "a.o",
                    macro,
                    edit,
                    {},
                    {},
                    opts[0] == "-pipe"});
  }
  rows.push_back({"clang -no-integrated-as .incbin",
                  Via::Compile,
                  "clang",
                  {"-no-integrated-as", "-c", "a.c", "-o", "a.o"},
                  "a.o",
                  macro,
                  edit});
  for (const char* tool : {"g++", "clang++"})
    rows.push_back({std::string(tool) + " includes_ and foo.incbin",
                    Via::Compile,
                    tool,
                    cxx_line,
                    "a.o",
                    cxx,
                    "true",
                    {},
                    {},
                    true,
                    false});
  play(rows);
}

} // namespace
} // namespace e2e
