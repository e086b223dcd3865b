#include "kestrum-depgraph/args.hpp"

#include <gtest/gtest.h>

#include "kestrum-depgraph/args_finish.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/msvc_args.hpp"

namespace kestrum_depgraph::args {

// Readable failure output for whole records.
void PrintTo(const ParsedArgs& p, std::ostream* os) {
  auto paths = [&](const char* label, const std::vector<kestrum_core::NormalizedPath>& v) {
    *os << label << "[";
    for (const auto& x : v) *os << x.path() << ",";
    *os << "] ";
  };
  auto strings = [&](const char* label, const std::vector<std::string>& v) {
    *os << label << "[";
    for (const auto& x : v) *os << x << ",";
    *os << "] ";
  };
  *os << "source=" << p.source_file.path() << " ";
  paths("iquote", p.iquote);
  paths("user", p.user);
  paths("system", p.system);
  paths("after", p.after);
  strings("defines", p.defines);
  strings("flags", p.flags);
  paths("force", p.force_includes);
  strings("unknown", p.unknown_flags);
  *os << "depfile=" << (p.depfile ? p.depfile->path() : "none") << " deps=" << p.deps_requested;
}

namespace {

using kestrum_core::NormalizedPath;
using Strings = std::vector<std::string>;
using Paths = std::vector<NormalizedPath>;

ParsedArgs parse(const Strings& argv, std::string_view wd = "/w") {
  return parse_gnu_args(argv, wd);
}

struct Case {
  Strings argv;
  void (*want)(ParsedArgs&); // fills in what differs from an empty record
};

TEST(ParseGnuArgs, RuleTable) {
  const Case cases[] = {
      {{}, [](ParsedArgs&) {}},
      // Include directories, joined and separate, relative and absolute.
      {{"-I", "include", "-Iinclude", "-I", "/abs/inc"},
       [](ParsedArgs& p) {
         p.user = {"/w/include", "/w/include", "/abs/inc"};
       }},
      {{"-iquote", "q", "-isystem", "/s", "-idirafter", "late", "-I../x"},
       [](ParsedArgs& p) {
         p.iquote = {"/w/q"};
         p.user = {"/x"};
         p.system = {"/s"};
         p.after = {"/w/late"};
       }},
      // Definitions are kept as written and sorted.
      {{"-DB=2", "-D", "A"},
       [](ParsedArgs& p) {
         p.defines = {"A", "B=2"};
       }},
      {{"-fPIC", "-O2", "-Wall", "-march=native", "-DX"},
       [](ParsedArgs& p) {
         p.defines = {"X"};
         p.flags = {"-fPIC", "-O2", "-Wall", "-march=native"};
       }},
      // Undefinitions, debug, assembly output and diagnostics options change the result.
      {{"-U", "X", "-UY", "-g", "-g3", "-gdwarf-4", "-S", "-v", "-w"},
       [](ParsedArgs& p) {
         p.flags = {"-U X", "-UY", "-g", "-g3", "-gdwarf-4", "-S", "-v", "-w"};
       }},
      // Language and standard forms.
      {{"-x", "c++"}, [](ParsedArgs& p) { p.flags = {"-x c++"}; }},
      {{"-xc++", "-std", "c++17", "--std=c++20", "-std=c11"},
       [](ParsedArgs& p) {
         p.flags = {"-xc++", "-std=c++17", "--std=c++20", "-std=c11"};
       }},
      {{"--target=aarch64-linux-gnu", "-pthread", "-pipe", "-f", "-O"},
       [](ParsedArgs& p) {
         p.flags = {"--target=aarch64-linux-gnu", "-pthread", "-pipe", "-f", "-O"};
       }},
      // Output names leave no trace.
      {{"-o", "out.o", "main.c"}, [](ParsedArgs& p) { p.source_file = "/w/main.c"; }},
      {{"-oout.o", "main.c", "-c"}, [](ParsedArgs& p) { p.source_file = "/w/main.c"; }},
      // Force includes.
      // gcc reads "-include-pch" as "-include" joined with "-pch"; clang's reading is tested
      // with the value-option table.
      {{"-include", "pre.h", "-include-pch", "/p/pch.h.gch"},
       [](ParsedArgs& p) {
         p.force_includes = {"/w/pre.h"};
         p.unknown_flags = {"-include-pch"};
         p.source_file = "/p/pch.h.gch";
       }},
      // Dependency output: the last -MF wins; target options take their operand.
      {{"-MF", "deps.d", "-MF", "other.d"},
       [](ParsedArgs& p) { p.depfile = NormalizedPath("/w/other.d"); }},
      {{"-MD", "-MF"}, [](ParsedArgs& p) { p.deps_requested = true; }},
      {{"-MT", "target", "-MMD", "-MP", "-MQ", "q", "-MG", "-MFjoined.d", "-E"},
       [](ParsedArgs& p) {
         p.deps_requested = true;
         p.depfile = NormalizedPath("/w/joined.d");
       }},
      {{"-MFa.d", "-MF", "b.d", "-MFsub/c.d"},
       [](ParsedArgs& p) { p.depfile = NormalizedPath("/w/sub/c.d"); }},
      // Options the table does not know keep their separate values in the key.
      {{"-isysroot", "/sdk", "main.c"},
       [](ParsedArgs& p) {
         p.source_file = "/w/main.c";
         p.unknown_flags = {"-isysroot", "/sdk"};
       }},
      // ... and that value is no option of the driver, nor a source.
      {{"-Xpreprocessor", "-D", "-Xpreprocessor", "X", "-isysroot", "b.c", "a.c"},
       [](ParsedArgs& p) {
         p.source_file = "/w/a.c";
         p.unknown_flags = {"-Xpreprocessor", "-D", "-Xpreprocessor", "X", "-isysroot", "b.c"};
       }},
      {{"-arch", "arm64", "-target", "aarch64-linux-gnu", "--sysroot", "/p", "a.c"},
       [](ParsedArgs& p) {
         p.source_file = "/w/a.c";
         p.unknown_flags = {"-arch", "arm64", "-target", "aarch64-linux-gnu", "--sysroot", "/p"};
       }},
      // An operand option at the end has no operand and becomes an unknown flag.
      {{"-I"}, [](ParsedArgs& p) { p.unknown_flags = {"-I"}; }},
      {{"-D"}, [](ParsedArgs& p) { p.unknown_flags = {"-D"}; }},
      {{"-U"}, [](ParsedArgs& p) { p.unknown_flags = {"-U"}; }},
      {{"-o"}, [](ParsedArgs& p) { p.unknown_flags = {"-o"}; }},
      {{"-x"}, [](ParsedArgs& p) { p.unknown_flags = {"-x"}; }},
      {{"-std"}, [](ParsedArgs& p) { p.unknown_flags = {"-std"}; }},
      {{"-include"}, [](ParsedArgs& p) { p.unknown_flags = {"-include"}; }},
      // Source selection.
      {{"x.o", "main.cc"},
       [](ParsedArgs& p) {
         p.source_file = "/w/main.cc";
         p.unknown_flags = {"x.o"};
       }},
      {{"x.o", "y.o"},
       [](ParsedArgs& p) {
         p.source_file = "/w/x.o";
         p.unknown_flags = {"y.o"};
       }},
      {{"prog.M"}, [](ParsedArgs& p) { p.source_file = "/w/prog.M"; }},
      {{"lib.a", "A.C", "b.CPP"},
       [](ParsedArgs& p) {
         p.source_file = "/w/A.C";
         p.unknown_flags = {"lib.a", "b.CPP"};
       }},
      {{".c", "x.sx"},
       [](ParsedArgs& p) {
         p.source_file = "/w/x.sx";
         p.unknown_flags = {".c"};
       }},
      {{""}, [](ParsedArgs& p) { p.source_file = "/w"; }},
      // An extension that is not UTF-8 names no source.
      {{"x.\xFF", "b.c"},
       [](ParsedArgs& p) {
         p.source_file = "/w/b.c";
         p.unknown_flags = {"x.\xFF"};
       }},
      {{"sub/../k.c++"}, [](ParsedArgs& p) { p.source_file = "/w/k.c++"; }},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += "[" + a + "]";
    ParsedArgs want;
    c.want(want);
    // The written forms have a table of their own below.
    ParsedArgs got = parse(c.argv);
    got.written = {};
    EXPECT_EQ(got, want) << "args: " << shown;
  }
}

TEST(ParseGnuArgs, RelativeOperandsResolveAgainstTheWorkingDirectory) {
  const auto p = parse({"-I", "../inc", "-MF", "d/x.d", "../src/a.c"}, "/w/sub");
  EXPECT_EQ(p.user, (Paths{"/w/inc"}));
  EXPECT_EQ(p.depfile, NormalizedPath("/w/sub/d/x.d"));
  EXPECT_EQ(p.source_file.path(), "/w/src/a.c");
}

TEST(ParseGnuArgs, UndefinitionsAndOutputNamesGiveEqualRecordsOnlyForOutputNames) {
  EXPECT_EQ(parse({"-c", "a.c", "-o", "a.o"}), parse({"-c", "a.c", "-o", "b.o"}));
  EXPECT_NE(parse({"-c", "a.c", "-UX"}), parse({"-c", "a.c"}));
}

TEST(ParseGnuArgs, OrderOfDefinitionsOfOneMacroIsKept) {
  // -DX -UX leaves X undefined, -UX -DX defined: the keys must differ.
  const auto a = parse({"-DX", "-UX", "a.c"});
  const auto b = parse({"-UX", "-DX", "a.c"});
  EXPECT_NE(a, b);
  EXPECT_EQ(a.flags, (Strings{"-UX", "-D/-U" + std::string(1, '\0') + "-DX" + std::string(1, '\0') +
                                         "-UX"}));
  // The last of two definitions wins.
  EXPECT_NE(parse({"-DX=1", "-D", "X=2"}), parse({"-DX=2", "-DX=1"}));
  // Definitions of distinct macros stay order-insensitive.
  EXPECT_EQ(parse({"-DA", "-DB", "-UC"}), parse({"-UC", "-DB", "-DA"}));
  // Repeated undefinitions alone keep their order like every option, though it does not matter.
  EXPECT_NE(parse({"-UX", "-U", "Y", "-UX"}), parse({"-UX", "-UX", "-U", "Y"}));
  // Function-like definitions name the macro before the parenthesis.
  EXPECT_NE(parse({"-DF(a)=a", "-UF"}), parse({"-UF", "-DF(a)=a"}));
}

// Command lines the parser must tell apart, by context key.
TEST(ParseGnuArgs, OutputChangingDifferencesGiveDifferentKeys) {
  const auto key = [](const Strings& argv) {
    return context::CompileContext::from_parsed_args(parse(argv), "/w").context_key();
  };
  const Strings base = {"-c", "a.c"};
  const std::vector<Strings> variants = {
      {"-c", "a.c", "-g"},
      {"-c", "a.c", "-g3"},
      {"-c", "a.c", "-U", "NDEBUG"},
      {"-c", "a.c", "-UNDEBUG"},
      {"-c", "a.c", "-w"},
      {"-c", "a.c", "-v"},
      {"-S", "a.c"},
      {"-c", "a.c", "-arch", "arm64"},
      {"-c", "a.c", "-target", "aarch64-linux-gnu"},
      {"-c", "a.c", "-isysroot", "/sdk"},
      {"-c", "a.c", "--sysroot", "/p"},
  };
  const auto base_key = key(base);
  for (const auto& v : variants) {
    std::string shown;
    for (const auto& a : v) shown += "[" + a + "]";
    EXPECT_NE(key(v), base_key) << shown;
  }
  EXPECT_NE(key({"-c", "a.c", "-arch", "arm64"}), key({"-c", "a.c", "-arch", "x86_64"}));
  EXPECT_NE(key({"-c", "a.c", "--sysroot", "/p"}), key({"-c", "a.c", "--sysroot", "/q"}));
  // Only output names and dependency-output settings may differ.
  EXPECT_EQ(key({"-c", "a.c", "-o", "x.o", "-MD", "-MF", "x.d", "-MT", "x.o"}), base_key);
}

namespace kestrum_depgraph::args {
namespace {

TEST(ParseGnuArgs, JoinedPathOptionsReadLikeSeparateOnes) {
  const std::vector<std::pair<Strings, Strings>> pairs = {
      {{"-isystem", "s", "a.c"}, {"-isystems", "a.c"}},
      {{"-iquote", "q", "a.c"}, {"-iquoteq", "a.c"}},
      {{"-idirafter", "late", "a.c"}, {"-idirafterlate", "a.c"}},
      {{"-include", "pre.h", "a.c"}, {"-includepre.h", "a.c"}},
      {{"-imacros", "m.h", "a.c"}, {"-imacrosm.h", "a.c"}},
  };
  for (const auto& [separate, joined] : pairs) {
    const ParsedArgs a = parse(separate);
    const ParsedArgs b = parse(joined);
    EXPECT_EQ(a.iquote, b.iquote) << joined[0];
    EXPECT_EQ(a.system, b.system) << joined[0];
    EXPECT_EQ(a.after, b.after) << joined[0];
    EXPECT_EQ(a.force_includes, b.force_includes) << joined[0];
    EXPECT_EQ(a.written, b.written) << joined[0];
    EXPECT_TRUE(b.unknown_flags.empty()) << joined[0];
  }
  EXPECT_EQ(parse({"-isystems"}).system, (Paths{"/w/s"}));
  // A macros file is an input like a force include, but another operation on it.
  const ParsedArgs m = parse({"-imacros", "m.h", "a.c"});
  EXPECT_EQ(m.force_includes, (Paths{"/w/m.h"}));
  EXPECT_EQ(m.flags, (Strings{"-imacros m.h"}));
  // "-include-pch" is not a joined "-include".
  EXPECT_EQ(parse({"-include-pch"}).unknown_flags, (Strings{"-include-pch"}));
}

TEST(ParseGnuArgs, LongOptionsWithTheirValueJoinedReadInTheirPlace) {
  // Searched before -Iinc2: a header appearing in inc1 must be seen.
  const ParsedArgs dirs = parse({"--include-directory=inc1", "-Iinc2", "a.c"});
  EXPECT_EQ(dirs.user, (Paths{"/w/inc1", "/w/inc2"}));
  EXPECT_TRUE(dirs.unknown_flags.empty());
  EXPECT_EQ(parse({"--include-directory-after=late", "a.c"}).after, (Paths{"/w/late"}));
  // The last definition wins, so the order of the two spellings tells the keys apart.
  EXPECT_NE(parse({"-DX=1", "--define-macro=X=3", "a.c"}),
            parse({"--define-macro=X=3", "-DX=1", "a.c"}));
  EXPECT_EQ(parse({"--define-macro=X=3", "a.c"}), parse({"-D", "X=3", "a.c"}));
  EXPECT_NE(parse({"-DX", "--undefine-macro=X", "a.c"}),
            parse({"--undefine-macro=X", "-DX", "a.c"}));
  EXPECT_EQ(parse({"--output=x.o", "a.c"}), parse({"a.c"})) << "an output name only";
}

TEST(ParseGnuArgs, WrittenFormsKeepWhatTheCompilerWritesOut) {
  const ParsedArgs p = parse({"-I", "./inc/", "-Ilnk/../inc", "-iquote", "/abs//q/", "-isystem",
                              "/", "-idirafter", "late", "-include", "./pre.h", "./src/a.c"});
  const WrittenPaths want = {"./src/a.c", {"/abs//q"}, {"./inc", "lnk/../inc"},
                             {"/"},       {"late"},    {"./pre.h"}};
  EXPECT_EQ(p.written, want);
  // The resolved forms fold what the written ones keep.
  EXPECT_EQ(p.user, (Paths{"/w/inc", "/w/inc"}));
  EXPECT_EQ(p.source_file.path(), "/w/src/a.c");
  EXPECT_EQ(msvc_args::parse_msvc_args(Strings{"/I", "sub/", "/FIx.h", ".\\a.c"}, "/w").written,
            (WrittenPaths{".\\a.c", {}, {"sub"}, {}, {}, {"x.h"}}));
}

TEST(ParseGnuArgs, OptionOrderAndTheSourcePositionAmongLanguageOptions) {
  const auto key = [](const Strings& argv) {
    return context::CompileContext::from_parsed_args(parse(argv), "/w").context_key();
  };
  // The last of two settings wins: each pair compiles differently.
  const std::vector<std::pair<Strings, Strings>> reordered = {
      {{"-O0", "-O2"}, {"-O2", "-O0"}},
      {{"-fPIC", "-fno-PIC"}, {"-fno-PIC", "-fPIC"}},
      {{"-g", "-g0"}, {"-g0", "-g"}},
      {{"-std=c99", "-std=c11"}, {"-std=c11", "-std=c99"}},
      {{"-Wa,-a", "-Wa,-b"}, {"-Wa,-b", "-Wa,-a"}},
      {{"--param", "a=1", "--param", "a=2"}, {"--param", "a=2", "--param", "a=1"}},
      // Unknown options against known ones: the last of -ansi and -std= wins, -Xclang passes on
      // the option after it.
      {{"-ansi", "-std=gnu11"}, {"-std=gnu11", "-ansi"}},
      {{"-Xclang", "-fa", "-fb"}, {"-fa", "-Xclang", "-fb"}},
  };
  for (auto [first, second] : reordered) {
    first.push_back("a.c");
    second.push_back("a.c");
    EXPECT_NE(key(first), key(second)) << first[0];
  }
  // "-x" applies to the inputs after it.
  EXPECT_NE(key({"-x", "c++", "a.c"}), key({"a.c", "-x", "c++"}));
  EXPECT_EQ(parse({"a.c", "-x", "c++"}).flags, (Strings{std::string(kSourceMarker), "-x c++"}));
  EXPECT_EQ(parse({"-xc", "a.c", "-x", "none"}).flags,
            (Strings{"-xc", std::string(kSourceMarker), "-x none"}));
  // Where each unknown option stood among the flags, the source's marker counted.
  EXPECT_EQ(parse({"-x", "c", "-ansi", "a.c", "-pedantic"}).flags,
            (Strings{"-x c", std::string(kSourceMarker),
                     std::string(kUnknownOrderMarker) + std::string("\0"
                                                                    "1\0"
                                                                    "2",
                                                                    4)}));
  // Without "-x" the source's place among options is no part of the key.
  EXPECT_EQ(key({"-O2", "a.c"}), key({"a.c", "-O2"}));
  // Other positionals stay in their place.
  EXPECT_EQ(parse({"z.o", "a.c", "y.o"}).unknown_flags, (Strings{"z.o", "y.o"}));
}

} // namespace
} // namespace kestrum_depgraph::args

// A directory written "=DIR" lies under the system root the compiler searches headers under
// (the last -isysroot, else --sysroot); gcc reads "$SYSROOT/DIR" the same way and both prefixes
// on every directory option, clang "=" on -I alone. Without a system root both are plain paths.
TEST(ParseGnuArgs, SysrootRelativeDirectoriesLieUnderTheSystemRoot) {
  using kestrum_compiler::GnuDriver;
  const auto dirs = [](const Strings& argv, GnuDriver driver) {
    const ParsedArgs p = parse_gnu_args(argv, "/w", driver);
    Paths all = p.iquote;
    for (const auto* l : {&p.user, &p.system, &p.after})
      all.insert(all.end(), l->begin(), l->end());
    return all;
  };
  const Strings line = {"--sysroot=/S", "-I=/a",      "-I$SYSROOT/b", "-iquote", "=/q",
                        "-isystem=/s",  "-idirafter", "$SYSROOT/l",   "a.c"};
  EXPECT_EQ(dirs(line, GnuDriver::Gcc), (Paths{"/S/q", "/S/a", "/S/b", "/S/s", "/S/l"}));
  EXPECT_EQ(dirs(line, GnuDriver::Clang),
            (Paths{"/w/=/q", "/S/a", "/w/$SYSROOT/b", "/w/=/s", "/w/$SYSROOT/l"}));
  EXPECT_EQ(dirs({"-isysroot", "/I", "--sysroot", "root", "-I=/a", "a.c"}, GnuDriver::Gcc),
            (Paths{"/I/a"}));
  EXPECT_EQ(dirs({"--sysroot", "root", "-I=/a", "a.c"}, GnuDriver::Clang), (Paths{"/w/root/a"}));
  EXPECT_EQ(dirs({"-I=/a", "a.c"}, GnuDriver::Gcc), (Paths{"/w/=/a"}));
  // The written form, which the key holds, is the operand.
  EXPECT_EQ(parse_gnu_args(line, "/w", GnuDriver::Gcc).written.user,
            (Strings{"=/a", "$SYSROOT/b"}));
}

} // namespace
} // namespace kestrum_depgraph::args
