/*
 * Checks how compile command lines are read, with tables of literal lines and the results they
 * must give. The tests of the family, language, output name and clang mode helpers call one
 * function per row. The ParseInvocation tests hand each row to check, which splits the line, runs
 * parse_invocation and compares either the refusal reason, the single unit or the several units.
 * The rows share no state and parsing only looks at text, so row order means nothing and the named
 * sources need not exist. Reasons are compared as whole strings, so rewording one in the parser
 * means changing its rows here.
 */
#include "kestrum-compiler/invocation.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrum-compiler/driver_mode.hpp"
#include "testing/command_line.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_compiler {
namespace {

using kestrum_testing::paths_of;
using kestrum_testing::words;

// The family comes from the last path component alone, with both "/" and "\" ending a directory.
// It matters beyond the name: it picks the option table and the output naming the rest of the
// parser uses, so a wrong family here shows up as wrong outputs in the later tables.
TEST(DetectFamily, FileNameRules) {
  struct Case {
    const char* path;
    CompilerFamily family;
  };
  // Gcc is the fallback, so the rows that expect it include near misses as well as real gcc names.
  // "rustcx" falls through because rustc has to be the whole stem or be followed by "-", as in
  // "rustc-nightly". "Clang" falls through because that match is case-sensitive, while "CL.EXE"
  // still gives Msvc. Target prefixes are allowed in front of the tool ("armv7-clang") and
  // versions after it ("clang-14", "rustfmt-1.7").
  const Case cases[] = {
      {"/opt/x/x86_64-linux-gnu-g++-12", CompilerFamily::Gcc},
      {"gcc", CompilerFamily::Gcc},
      {"cc", CompilerFamily::Gcc},
      {"clang++.exe", CompilerFamily::Clang},
      {"armv7-clang", CompilerFamily::Clang},
      {"/usr/lib/llvm-14/bin/clang-14", CompilerFamily::Clang},
      {"emcc", CompilerFamily::Clang},
      {"em++", CompilerFamily::Clang},
      {"CL.EXE", CompilerFamily::Msvc},
      {"C:\\tools\\cl.exe", CompilerFamily::Msvc},
      {"rustc-nightly", CompilerFamily::Rustc},
      {"/usr/bin/rustc", CompilerFamily::Rustc},
      {"rustcx", CompilerFamily::Gcc},
      {"clippy-driver", CompilerFamily::Rustc},
      {"rustfmt", CompilerFamily::Rustfmt},
      {"rustfmt-1.7", CompilerFamily::Rustfmt},
      {"Clang", CompilerFamily::Gcc},
      // clang reads "cl" at the end of its name, a version or a last "-" part aside, as cl mode.
      {"clang-cl", CompilerFamily::Msvc},
      {"/usr/bin/clang-cl-14", CompilerFamily::Msvc},
      {"x86_64-linux-gnu-clang-cl", CompilerFamily::Msvc},
      {"clang-cl.exe", CompilerFamily::Msvc},
      {"clang-cpp", CompilerFamily::Clang},
      {".clang", CompilerFamily::Gcc}, // the stem of a leading-dot name is empty
  };
  // The path is added to the failure message because the two compared values are only enum values
  // and would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(detect_family(c.path), c.family) << c.path;
}

// Maps the value of "-x" to a kind. The C and C++ spellings of a header or header unit give the
// same kind, since the kind decides the output name and the language does not.
TEST(SourceKindForLanguage, KnownLanguages) {
  EXPECT_EQ(source_kind_for_language("c-header"), SourceKind::Header);
  EXPECT_EQ(source_kind_for_language("c++-header"), SourceKind::Header);
  EXPECT_EQ(source_kind_for_language("c-header-unit"), SourceKind::HeaderUnit);
  EXPECT_EQ(source_kind_for_language("c++-header-unit"), SourceKind::HeaderUnit);
  EXPECT_EQ(source_kind_for_language("c++-module"), SourceKind::ModuleInterface);
  // A plain language gives no value at all, which is different from SourceKind::None: an optional
  // holding None would fail here. Callers can therefore tell "not a header or module language"
  // from a kind that was found.
  EXPECT_EQ(source_kind_for_language("c++"), std::nullopt);
}

// Covers the name chosen when the line has no output option. It is tested apart from
// parse_invocation because odd sources, such as an empty string or a name with an invalid byte,
// are easier to pass directly than to place on a command line.
TEST(DefaultOutputName, NamesByKindAndFamily) {
  using F = CompilerFamily;
  using K = SourceKind;
  struct Case {
    std::string_view source;
    F family;
    K kind;
    // Yes is enough by itself to give a ".pcm" name: the rows for m.cppm expect m.pcm both with
    // kind ModuleInterface and with kind None.
    Precompile pre;
    const char* expected;
  };
  // Objects land in the working directory, so "src/a.c" gives "a.o", and only the last extension
  // is replaced: "a.tar.c" gives "a.tar.o". A precompiled header keeps its directory and full
  // name, "inc/x.h" to "inc/x.h.gch", but a header unit drops the directory and gives "hu.h.pcm".
  // The header rule does not cover Msvc, which gets "x.o" here. A name whose only dot is the first
  // has no extension to replace, hence ".c.o". Sources without a usable file name, namely "",
  // "dir/.." and one that is not valid UTF-8, fall back to "a.o".
  const Case cases[] = {
      {"src/a.c", F::Gcc, K::None, Precompile::No, "a.o"},
      {"a.tar.c", F::Gcc, K::None, Precompile::No, "a.tar.o"},
      {".c", F::Gcc, K::None, Precompile::No, ".c.o"},
      {"m.cppm", F::Clang, K::ModuleInterface, Precompile::Yes, "m.pcm"},
      {"src/m.cppm", F::Clang, K::None, Precompile::Yes, "m.pcm"},
      {"inc/x.h", F::Gcc, K::Header, Precompile::No, "inc/x.h.gch"},
      {"inc/x.h", F::Clang, K::Header, Precompile::No, "inc/x.h.gch"},
      {"inc/x.h", F::Msvc, K::Header, Precompile::No, "x.o"},
      {"inc/hu.h", F::Clang, K::HeaderUnit, Precompile::No, "hu.h.pcm"},
      {"", F::Gcc, K::None, Precompile::No, "a.o"},
      {"dir/..", F::Gcc, K::None, Precompile::No, "a.o"},
      {"bad\xFFname.c", F::Gcc, K::None, Precompile::No, "a.o"},
  };
  // The expected text is a C string, but the function returns std::string, so the comparison is by
  // content and not by pointer.
  for (const auto& c : cases)
    EXPECT_EQ(default_output_name(c.source, c.family, c.kind, c.pre), c.expected) << c.source;
}

// What one classification should give: a reason, or one output per source with positions.
struct Expect {
  // Passed to the parser as written, so a row can use a bare name or a full path.
  std::string compiler;
  std::string line;
  // Left empty when the line must be accepted. When it is set, check compares the whole text and
  // ignores the fields below.
  std::string reason;               // NotCacheable when set
  // Given in the order the sources stand on the line, as normalized paths: "-o obj/../out/a.o" is
  // expected as "out/a.o".
  std::vector<std::string> outputs; // Single: one; Multi: one per unit
  // Also selects the branch in check: empty means a Single is expected, anything else a Multi.
  // Positions count the arguments without the compiler, so "-c a.c b.cpp" gives 1 and 2.
  std::vector<std::size_t> indices; // Multi only
  // Compared only for Single rows, where leaving it out asserts that the list is empty. For gcc
  // and clang a joined option stays in the list and one with a separate value leaves it together
  // with that value: "-Iinc -DX=1 -I sys -D Y" keeps "-Iinc" and "-DX=1". The recognised "-c" and
  // output options are not in it either.
  std::vector<std::string> other_flags = {};
};

// Returns void because the ASSERT macros leave the function with a bare return. A failed ASSERT
// therefore ends the check of one row only, and the loop of the calling test goes on with the
// next. The branches are tried in the order reason, Single, Multi, so a row that sets both a
// reason and outputs is treated as a refusal.
void check(const Expect& e) {
  // Prefixes each failure in this function with the command line. Without it, a failure would name
  // a line of check and not the table row.
  SCOPED_TRACE(e.compiler + " " + e.line);
  // Kept in a variable because the split arguments are needed again below, to compare with the
  // units' argument list and to look up sources by position.
  const auto args = words(e.line);
  const ParsedInvocation parsed = parse_invocation(e.compiler, args);
  if (!e.reason.empty()) {
    // This has to stop the function: error() may only be read when the parse was refused.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().reason, e.reason);
    return;
  }
  // The row, and not the result, decides which shape is expected, so a line that wrongly yields
  // two units fails the Single assertion and is not quietly compared as a Multi.
  if (e.indices.empty()) {
    // The reason is streamed only when the assertion fails, which is just when an error exists to
    // read. It shows why a line that should be accepted was refused.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
    ASSERT_TRUE(std::holds_alternative<Single>(*parsed));
    const CompileUnit& u = std::get<Single>(*parsed).unit;
    // Guards the call to front() below, which is undefined on an empty vector, against a row that
    // gives neither a reason nor an output.
    ASSERT_EQ(e.outputs.size(), 1u);
    EXPECT_EQ(u.output.path(), e.outputs.front());
    // The expected compiler goes through NormalizedPath as well, so both sides are normalized
    // alike and a row can spell the path in any form.
    EXPECT_EQ(u.compiler.path(), kestrum_core::NormalizedPath(e.compiler).path());
    // The unit must keep the complete request, including arguments such as "-c", "-o x.o" or "-MF
    // deps.d" that other_flags leaves out. This compares content, as the parser was given a span
    // and made its own copy.
    EXPECT_EQ(*u.original_args, args);
    EXPECT_EQ(u.other_flags, e.other_flags);
    // A "--driver-mode=" argument can change the family away from what the name gives: "clang
    // --driver-mode=cl" is an Msvc line although detect_family("clang") is Clang. Such lines are
    // left out of this comparison, and ClangInClMode tests the family of one of them directly.
    if (!e.line.contains("--driver-mode")) {
      EXPECT_EQ(u.family, detect_family(e.compiler));
    }
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
  ASSERT_TRUE(std::holds_alternative<Multi>(*parsed));
  const Multi& m = std::get<Multi>(*parsed);
  std::vector<std::string> outputs;
  for (const auto& u : m.units) {
    // Added before the lookup two lines down, which uses outputs.size() - 1 as the index of the
    // current unit. Moving this line below it would make the first index wrap around.
    outputs.push_back(u.output.path());
    // Compares the pointers and not the contents: equal but separate copies would fail. A line
    // with many sources would otherwise hold its whole argument list once per source.
    EXPECT_EQ(u.original_args.get(), m.original_args.get()); // one shared copy
    // Ties each unit to its position, so units and source_indices must run in parallel. For "-O2
    // -c x/a.c -DX y/b.cc" the positions are 2 and 4, and args[4] is the source of the second
    // unit. The argument is compared unnormalized, so sources in Multi rows have to be written in
    // normalized form already.
    EXPECT_EQ(u.source.path(), args[m.source_indices[outputs.size() - 1]]);
  }
  // Comparing whole lists also catches a unit too many or too few, which the loop alone would let
  // through.
  EXPECT_EQ(outputs, e.outputs);
  EXPECT_EQ(m.source_indices, e.indices);
}

// A program that runs the command its arguments name is no compiler: what that command reads
// is never keyed.
TEST(ParseInvocation, AProgramThatRunsAnotherIsNoCompiler) {
  // The refused lines would mostly read as ordinary gcc compiles, because unknown program names
  // fall back to Gcc: "nice ./envcc -c b.c -o a.o" has a "-c", one source and one output. The
  // reason names the program without its directory, so "/usr/bin/env" is reported as "env". The
  // last two rows bound the rule: gcc itself passes, and "cc-nice" passes because the whole name
  // has to match and not just its end.
  const Expect cases[] = {
      {"nice", "./envcc -c b.c -o a.o", "nice runs another program", {}, {}},
      {"/usr/bin/env", "CPATH=inc gcc -c a.c", "env runs another program", {}, {}},
      {"timeout", "60 gcc -c a.c", "timeout runs another program", {}, {}},
      {"sh", "-c 'gcc -c a.c'", "sh runs another program", {}, {}},
      {"gcc", "-c a.c", "", {"a.o"}, {}},
      {"cc-nice", "-c a.c", "", {"a.o"}, {}},
  };
  for (const auto& c : cases) check(c);
}

// The broad table for gcc and clang lines, with a few cl.exe rows that show where the same text
// reads differently, such as "/MT" and "/MD", which are no dependency options there. A new option
// usually belongs here twice, once accepted with its effect on other_flags and once in the form
// that must be refused.
TEST(ParseInvocation, GnuScanTable) {
  // Two orders matter. Some refusals come from the first offending argument: "- -E" reports the
  // stdin source, but "-E -" reports the flag. Others can be decided only once the whole line is
  // read: "-MF deps.d -MMD" is accepted although "-MF" comes first, and "-MF deps.d" alone is
  // refused. An option's value is never looked at as an option, so "-o -MF" simply names an output
  // "-MF" and "-I -MT" a directory. A header language compiles without "-c", while "-x c++-module
  // m.x" needs "-c" or "--precompile".
  const Expect cases[] = {
      {"gcc", "", "no -c flag (likely a link invocation)", {}, {}},
      {"gcc", "-o app main.c", "no -c flag (likely a link invocation)", {}, {}},
      {"cl.exe", "/c /Fofoo.obj foo.cpp", "", {"foo.obj"}, {}},
      {"cl.exe", "-c foo.cpp", "", {"foo.obj"}, {}, {}},
      {"gcc", "-c src/a.c", "", {"a.o"}, {}},
      {"g++", "-c a.c -ofoo.o", "", {"foo.o"}, {}},
      {"g++", "-c a.c -o", "option without its value: -o", {}, {}},
      {"g++", "-c a.c -o obj/../out/a.o", "", {"out/a.o"}, {}},
      {"gcc", "-c a.c b.cpp", "", {"a.o", "b.o"}, {1, 2}},
      {"clang", "-O2 -c x/a.c -DX y/b.cc", "", {"a.o", "b.o"}, {2, 4}},
      // The compiler refuses one output for several sources.
      {"gcc", "-c a.c b.cpp -o out.o", "-o with multiple source files", {}, {}},
      {"gcc", "-c -oout.o a.c b.cpp", "-o with multiple source files", {}, {}},
      {"gcc", "-c a.c b.cpp -o", "option without its value: -o", {}, {}},
      // Both write a.o in the working directory, the last one winning: no object can be
      // stored for either source.
      {"gcc", "-c a.c sub/a.c", "several sources write one output: a.o", {}, {}},
      {"gcc", "-c x/m.c y/m.cc", "several sources write one output: m.o", {}, {}},
      {"gcc", "-x c++-header -c pch.h", "", {"pch.h.gch"}, {}},
      {"clang++", "-x c++-header -c pch.h", "", {"pch.h.gch"}, {}},
      {"g++", "-x c++-header inc/pch.h", "", {"inc/pch.h.gch"}, {}},
      {"clang++", "-x c++-header-unit hu.h", "", {"hu.h.pcm"}, {}},
      {"clang++", "-x c++-module m.x", "no -c flag (likely a link invocation)", {}, {}},
      {"clang++", "--precompile m.cppm", "", {"m.pcm"}, {}},
      {"clang++", "-c m.cppm", "", {"m.o"}, {}},
      {"clang++", "-x c++-module --precompile m.x", "", {"m.pcm"}, {}},
      {"gcc", "-c foo.h", "no source file found", {}, {}},
      {"gcc", "-c foo.o libx.a foo.s", "no source file found", {}, {}},
      {"gcc", "-x c++-header -x none pch.h", "no -c flag (likely a link invocation)", {}, {}},
      {"gcc", "-c -MD -MF deps.d a.c", "", {"a.o"}, {}, {"-MD"}},
      {"gcc", "-c -MF deps.d -MMD -MP -MT t -MQ q a.c", "", {"a.o"}, {}, {"-MMD", "-MP"}},
      {"gcc", "-c -MD a.c", "", {"a.o"}, {}, {"-MD"}},
      // Options that only shape a dependency file: gcc refuses them alone, clang warns.
      {"gcc", "-c -MF deps.d a.c", "dependency-file option without -MD or -MMD: -MF", {}, {}},
      {"clang",
       "-c a.c b.c -MFdeps.d",
       "dependency-file option without -MD or -MMD: -MFdeps.d",
       {},
       {}},
      {"gcc", "-c -MT t a.c", "dependency-file option without -MD or -MMD: -MT", {}, {}},
      {"gcc", "-c -MQ t -MP a.c", "dependency-file option without -MD or -MMD: -MQ", {}, {}},
      {"gcc", "-c -MP a.c", "dependency-file option without -MD or -MMD: -MP", {}, {}},
      {"gcc", "-c -MG a.c", "-MG without -M or -MM", {}, {}},
      {"gcc", "-c -o -MF a.c", "", {"-MF"}, {}}, // an output named like the option
      {"cl.exe", "/c /MT /MD a.c", "", {"a.obj"}, {}, {"/MT", "/MD"}}, // the runtime library
      // The long forms, and gcc's abbreviations of them.
      {"gcc",
       "-c --write-dependencies a.c",
       "dependency output named by a long option: --write-dependencies",
       {},
       {}},
      {"gcc",
       "-c --write-dep a.c",
       "dependency output named by a long option: --write-dep",
       {},
       {}},
      {"clang",
       "-c --write-user-dependencies a.c",
       "dependency output named by a long option: --write-user-dependencies",
       {},
       {}},
      {"gcc",
       "-c --dependencies a.c",
       "dependency output named by a long option: --dependencies",
       {},
       {}},
      {"gcc", "-c --user-dep a.c", "dependency output named by a long option: --user-dep", {}, {}},
      {"gcc",
       "-c --print-missing-file-dependencies -MD a.c",
       "dependency output named by a long option: --print-missing-file-dependencies",
       {},
       {}},
      {"gcc", "-c --param max-inline-insns-auto=10 a.c", "", {"a.o"}, {}, {}},
      {"gcc",
       "-c --param=max-inline-insns-auto=10 --sysroot=/ a.c",
       "",
       {"a.o"},
       {},
       {"--param=max-inline-insns-auto=10", "--sysroot=/"}},
      {"gcc", "-c --std=c11 --pedantic a.c", "", {"a.o"}, {}, {"--std=c11", "--pedantic"}},
      {"gcc", "-c --output=x.o --include-directory inc a.c", "", {"x.o"}, {}, {}},
      // gcc takes abbreviations of its long options and "--NAME" for "-fNAME".
      {"gcc", "-c --save a.c", "long option gcc may read as another: --save", {}, {}},
      {"gcc", "-c --cov a.c", "long option gcc may read as another: --cov", {}, {}},
      {"gcc", "-c --outp x.o a.c", "long option gcc may read as another: --outp", {}, {}},
      {"gcc",
       "-c --profile-arcs a.c",
       "long option gcc may read as another: --profile-arcs",
       {},
       {}},
      {"gcc", "-c --debug a.c", "long option gcc may read as another: --debug", {}, {}},
      {"clang", "-c --std=c11 a.c", "", {"a.o"}, {}, {"--std=c11"}},
      // Options both compilers refuse on a compile line.
      {"gcc", "-c -MD -MG a.c", "-MG without -M or -MM", {}, {}},
      {"clang", "-c -MMD -MP -MG a.c", "-MG without -M or -MM", {}, {}},
      {"gcc", "-c a.c -MD -MF", "option without its value: -MF", {}, {}},
      {"clang", "-c a.c -MMD -MQ", "option without its value: -MQ", {}, {}},
      {"gcc", "-c -MV a.c", "unknown dependency option: -MV", {}, {}},
      {"clang", "-c -MD -MDX a.c", "unknown dependency option: -MDX", {}, {}},
      {"gcc", "-c -I -MT a.c", "", {"a.o"}, {}, {}}, // a directory named like the option
      {"gcc", "-MD -o x.o -o y.o -c a.c", "more than one -o option", {}, {}},
      {"clang", "-c -ox.o --output=y.o a.c", "more than one -o option", {}, {}},
      {"cl.exe", "/c /Fox.obj /Foy.obj a.c", "", {"y.obj"}, {}, {}},
      // Files clang's front end writes or loads when told through -Xclang.
      {"clang",
       "-c -Xclang -dependency-file -Xclang x.d a.c",
       "front-end option not cacheable: -Xclang -dependency-file",
       {},
       {}},
      {"clang",
       "-c -Xclang -load -Xclang p.so a.c",
       "front-end option not cacheable: -Xclang -load",
       {},
       {}},
      {"clang",
       "-c -Xclang -ftime-trace a.c",
       "front-end option not cacheable: -Xclang -ftime-trace",
       {},
       {}},
      {"clang", "-c -Xclang -fno-pch-timestamp a.c", "", {"a.o"}, {}, {}},
      {"clang", "-c -Xclang -mllvm -Xclang -inline-threshold=500 a.c", "", {"a.o"}, {}, {}},
      {"clang",
       "-c -Xclang -include-pch -Xclang x.pch a.c",
       "front-end option not cacheable: -Xclang -include-pch",
       {},
       {}},
      {"gcc",
       "-c -Xpreprocessor -iquote -Xpreprocessor inc a.c",
       "option handed to the compiler not cacheable: -Xpreprocessor -iquote",
       {},
       {}},
      {"gcc",
       "-c --include-prefix=./ --include-with-prefix=inc a.c",
       "include option the daemon does not search: --include-prefix=./",
       {},
       {}},
      {"gcc", "-c -Wa,-MD,x.d a.c", "compile writes files beside its output: -Wa,-MD,x.d", {}, {}},
      {"gcc",
       "-c -Xassembler -MD -Xassembler x.d a.c",
       "assembler option not cacheable: -Xassembler -MD",
       {},
       {}},
      {"clang",
       "-c -Xclang -I -Xclang inc a.c",
       "front-end option not cacheable: -Xclang -I",
       {},
       {}},
      {"clang",
       "-c -Xclang -MT -Xclang t -MD a.c",
       "front-end option not cacheable: -Xclang -MT",
       {},
       {}},
      // What the driver hands on: assembler listings and dependency files, compiler dumps, paths.
      {"gcc",
       "-c -Xassembler -al=x.lst a.c",
       "assembler option not cacheable: -Xassembler -al=x.lst",
       {},
       {}},
      {"gcc",
       "-c --for-assembler=--MD a.c",
       "assembler option not cacheable: --for-assembler=--MD",
       {},
       {}},
      {"gcc", "-c -Wa,--M,x.d a.c", "compile writes files beside its output: -Wa,--M,x.d", {}, {}},
      {"gcc", "-c -Wa,@as.rsp a.c", "compile writes files beside its output: -Wa,@as.rsp", {}, {}},
      {"gcc", "-c -Wa,--noexecstack a.c", "", {"a.o"}, {}, {"-Wa,--noexecstack"}},
      {"gcc",
       "-c -Xpreprocessor -fstack-usage a.c",
       "option handed to the compiler not cacheable: -Xpreprocessor -fstack-usage",
       {},
       {}},
      {"gcc",
       "-c -Wp,-fdump-tree-original a.c",
       "option handed to the compiler not cacheable: -Wp,-fdump-tree-original",
       {},
       {}},
      {"gcc", "-c -Wp,-Iinc a.c", "option handed to the compiler not cacheable: -Wp,-Iinc", {}, {}},
      {"gcc", "-c -Wp,-D_GLIBCXX_ASSERTIONS a.c", "", {"a.o"}, {}, {"-Wp,-D_GLIBCXX_ASSERTIONS"}},
      {"gcc",
       "-c -iprefix /p/ -iwithprefix inc a.c",
       "include option the daemon does not search: -iprefix",
       {},
       {}},
      {"clang++",
       "-c -cxx-isystem inc a.cc",
       "include option the daemon does not search: -cxx-isystem",
       {},
       {}},
      {"gcc", "-c -da a.c", "compile writes files beside its output: -da", {}, {}},
      {"gcc",
       "-c -O2 -fbranch-probabilities a.c",
       "compile reads a file the daemon does not follow: -fbranch-probabilities",
       {},
       {}},
      {"gcc",
       "-c -wrapper ./w.sh a.c",
       "compile reads a file the daemon does not follow: -wrapper",
       {},
       {}},
      {"gcc", "-c -dA -dumpbase b a.c", "", {"a.o"}, {}, {"-dA"}},
      {"clang",
       "-c -ivfsoverlay vfs.yaml a.c",
       "compile reads a file the daemon does not follow: -ivfsoverlay",
       {},
       {}},
      {"clang",
       "-c -ivfsoverlayvfs.yaml a.c",
       "compile reads a file the daemon does not follow: -ivfsoverlay",
       {},
       {}},
      {"clang",
       "-c -Xclang -ivfsoverlay -Xclang vfs.yaml a.c",
       "front-end option not cacheable: -Xclang -ivfsoverlay",
       {},
       {}},
      {"clang++",
       "-std=c++20 -fprebuilt-module-path=mods -c u.cpp",
       "compile reads a module file the daemon does not follow: -fprebuilt-module-path=mods",
       {},
       {}},
      {"clang++",
       "-std=c++20 -Xclang -fprebuilt-module-path=mods -c u.cpp",
       "front-end option not cacheable: -Xclang -fprebuilt-module-path=mods",
       {},
       {}},
      {"clang",
       "-c -save-stats=obj a.c",
       "compile writes files beside its output: -save-stats=obj",
       {},
       {}},
      {"clang",
       "-c --serialize-diagnostics x.dia a.c",
       "compile writes files beside its output: --serialize-diagnostics",
       {},
       {}},
      {"clang",
       "-c -gen-cdb-fragment-path frag a.c",
       "compile writes files beside its output: -gen-cdb-fragment-path",
       {},
       {}},
      {"clang",
       "-c -frecord-command-line a.c",
       "compile writes or embeds names after its output: -frecord-command-line",
       {},
       {}},
      {"gcc",
       "-c -Iinc -DX=1 -I sys -D Y -std c11 a.c -Wall",
       "",
       {"a.o"},
       {},
       {"-Iinc", "-DX=1", "-Wall"}},
      {"gcc", "-c a.c -x", "option without its value: -x", {}, {}},
      {"gcc", "- -E", "stdin source not cacheable", {}, {}},
      {"gcc", "-E -", "preprocessing-only flag: -E", {}, {}},
      {"gcc", "-c a.c -MM", "preprocessing-only flag: -MM", {}, {}},
      {"gcc", "-M a.c", "preprocessing-only flag: -M", {}, {}},
      // These write no file: a stored result would be whatever the output path held before.
      {"gcc", "-c -fsyntax-only a.c", "compile writes no output: -fsyntax-only", {}, {}},
      {"clang", "-c a.c -###", "compile writes no output: -###", {}, {}},
      {"gcc",
       "-c A.C B.cxx c.c++ d.ii e.mm f.i",
       "",
       {"A.o", "B.o", "c.o", "d.o", "e.o", "f.o"},
       {1, 2, 3, 4, 5, 6}},
      {"gcc", "-c A.CPP", "no source file found", {}, {}}, // extensions match case-sensitively
      // What the compiler writes when it stops after compiling proper or emits IR instead of an
      // object; precompiled headers and modules keep their names.
      {"gcc", "-c -S a.c b.c", "", {"a.s", "b.s"}, {2, 3}},
      {"clang", "-c -emit-llvm src/a.c", "", {"a.bc"}, {}, {"-emit-llvm"}},
      {"clang", "-c -S -emit-llvm a.c", "", {"a.ll"}, {}, {"-S", "-emit-llvm"}},
      {"clang", "-c -S -emit-llvm -o x.o a.c", "", {"x.o"}, {}, {"-S", "-emit-llvm"}},
      {"gcc", "-S -c -x c-header b.h", "", {"b.h.gch"}, {}, {"-S"}},
      {"clang++", "--precompile -S m.cppm", "", {"m.pcm"}, {}, {"-S"}},
      // The joined language option applies to the operands after it like the separate one.
      {"gcc", "-c -xc++-header a.cpp", "", {"a.cpp.gch"}, {}, {"-xc++-header"}},
      {"gcc", "-c -xc++-header -xnone a.cpp", "", {"a.o"}, {}, {"-xc++-header", "-xnone"}},
  };
  // A refused line costs only a cache hit, while a line accepted wrongly could later restore an
  // incomplete or outdated result. That is why many rows expect a refusal for options that compile
  // perfectly well.
  for (const auto& c : cases) check(c);
}

// Options that take a separate value come from one table per driver, with the long spellings
// read as their short options.
TEST(ParseInvocation, SeparateValueOptions) {
  // Most rows place "b.c" right after the option under test. If the option takes a value, "b.c" is
  // consumed and a.o is the only output; if it is a flag, "b.c" becomes a second source. So gcc's
  // "-c -isystem-after b.c a.c" expects two outputs, at positions 2 and 3. "-sectcreate" takes
  // three values, so reading just one or two would turn "b.c" into a source. A value-taking option
  // at the end of the line, like "-Xlinker", is refused and not read past the end.
  const Expect cases[] = {
      {"gcc", "-c --output obj/x.o a.c", "", {"obj/x.o"}, {}},
      {"clang", "-c a.c --output x.o", "", {"x.o"}, {}},
      {"gcc", "--language c++-header inc/p.h", "", {"inc/p.h.gch"}, {}},
      // And so are their joined long forms.
      {"gcc", "-c a.c --output=obj/x.o", "", {"obj/x.o"}, {}},
      {"clang", "--language=c++-header -c p.h", "", {"p.h.gch"}, {}, {"--language=c++-header"}},
      {"gcc", "-c --sysroot=/r a.c", "", {"a.o"}, {}, {"--sysroot=/r"}},
      {"gcc", "-c -isysroot b.c a.c", "", {"a.o"}, {}},
      {"clang", "-Xclang -main-file-name -Xclang b.c -c a.c -o a.o", "", {"a.o"}, {}},
      {"clang", "-c -sectcreate seg sect b.c a.c", "", {"a.o"}, {}},
      // gcc reads "-aux-info" with a value and "-isystem-after" as a flag; clang the reverse.
      {"gcc", "-c -aux-info b.c a.c", "compile writes files beside its output: -aux-info", {}, {}},
      {"clang",
       "-c -aux-info b.c a.c",
       "compile writes files beside its output: -aux-info",
       {},
       {}},
      {"clang",
       "-c -isystem-after b.c a.c",
       "include option the daemon does not search: -isystem-after",
       {},
       {}},
      {"gcc", "-c -isystem-after b.c a.c", "", {"b.o", "a.o"}, {2, 3}, {"-isystem-after"}},
      // gcc reads "--target" as "-ftarget", a flag: the line runs as written.
      {"gcc", "-c --target b.c a.c", "long option gcc may read as another: --target", {}, {}},
      {"gcc", "-c a.c -Xlinker", "option without its value: -Xlinker", {}, {}},
  };
  for (const auto& c : cases) check(c);
}

// Lines whose outputs no stored result can stand for.
TEST(ParseInvocation, OutputsTheKeyCannotDescribe) {
  // Std::string and not a literal, so that a flag can be appended with "+". The reason ends with
  // the flag exactly as typed, with its value, as in "-gsplit-dwarf=split".
  const std::string named = "compile writes or embeds names after its output: ";
  const std::string beside = "operand compiled beside the source: ";
  // An operand that the compiler would also compile, but that the cache does not handle, refuses
  // the line whichever side of the source it stands on: "b.S a.c" and "a.c b.s" both fail. The
  // decision therefore waits until it is known whether a real source exists; "b.s" alone gives "no
  // source file found". "-x" acts only on the operands after it, and "-x none" returns to judging
  // by extension, so "lib.a" after it is ignored again. In "-c -x c a.c t.txt" the language is
  // argument 2, which puts the sources at 3 and 4.
  const Expect cases[] = {
      {"gcc", "-c -g -gsplit-dwarf a.c", named + "-gsplit-dwarf", {}, {}},
      {"clang", "-c -gsplit-dwarf=split a.c", named + "-gsplit-dwarf=split", {}, {}},
      {"gcc", "-c --coverage a.c", named + "--coverage", {}, {}},
      {"gcc", "-c -ftest-coverage a.c", named + "-ftest-coverage", {}, {}},
      {"clang", "-c -fprofile-arcs a.c", named + "-fprofile-arcs", {}, {}},
      {"gcc", "-c -fprofile-generate=prof a.c", named + "-fprofile-generate=prof", {}, {}},
      {"gcc", "-c a.c -o -", "output is not a regular file: -", {}, {}},
      {"gcc", "-c a.c b.s", beside + "b.s", {}, {}},
      {"gcc", "-c b.S a.c", beside + "b.S", {}, {}},
      {"clang", "-c a.c b.c c.sx", beside + "c.sx", {}, {}},
      {"gcc", "-c a.c inc/x.h", beside + "inc/x.h", {}, {}},
      {"gcc", "-c a.c z.CPP", beside + "z.CPP", {}, {}},
      {"gcc", "-c a.c -x assembler b.txt", beside + "b.txt", {}, {}},
      {"gcc", "-c -x f95 m.f -x none a.c", beside + "m.f", {}, {}},
      // After "-x LANG" every operand is compiled as LANG, whatever its name.
      {"gcc", "-c -x c a.c t.txt", "", {"a.o", "t.o"}, {3, 4}},
      {"gcc", "-c -x c t.txt", "", {"t.o"}, {}},
      {"gcc", "-c -xc t.txt -x none lib.a", "", {"t.o"}, {}, {"-xc"}},
      {"gcc", "-c -x objective-c-header p.h", "", {"p.h.gch"}, {}},
      // Alone, these operands are no source this cache compiles.
      {"gcc", "-c b.s", "no source file found", {}, {}},
      {"gcc", "-c -x assembler-with-cpp b.txt", "no source file found", {}, {}},
      // Objects, archives and unknown operands are linker inputs that "-c" leaves alone.
      {"gcc", "-c a.c x.o libx.a notes.txt", "", {"a.o"}, {}},
  };
  for (const auto& c : cases) check(c);
}

// Tests the mode on its own, before it is turned into a family or a refusal. The mode has more
// values than the family needs: parse_invocation refuses Cpp and Other lines, while Cl makes the
// line Msvc.
TEST(ClangMode, FromNameAndLine) {
  struct Case {
    const char* program;
    // When empty, the program name alone decides the mode. Otherwise the option on the line
    // overrides the name, as for "clang-cl" with "--driver-mode=g++", which gives Gcc; "gcc" and
    // "g++" are one mode here.
    const char* line;
    ClangMode mode;
  };
  // The names as clang 14 reads its own: checked with links to it of these names.
  const Case cases[] = {
      {"clang", "", ClangMode::Gcc},
      {"clang++-14", "", ClangMode::Gcc},
      {"clang-14.0.6", "", ClangMode::Gcc},
      {"clang-cpp", "", ClangMode::Cpp},
      {"clang-cl-14", "", ClangMode::Cl},
      {"clang-cl.exe", "", ClangMode::Cl},
      {"clang-cl-foo", "", ClangMode::Cl},
      {"clang-cl14", "", ClangMode::Cl},
      {"x86_64-linux-gnu-clang-cl", "", ClangMode::Cl},
      {"clangcl", "", ClangMode::Cl},
      {"clang", "--driver-mode=cl -c a.c", ClangMode::Cl},
      {"clang-cl", "--driver-mode=g++ -c a.c", ClangMode::Gcc},
      {"clang", "--driver-mode=cl --driver-mode=gcc", ClangMode::Gcc}, // the last one wins
      {"clang", "--driver-mode=cpp", ClangMode::Cpp},
      {"clang", "--driver-mode=flang", ClangMode::Other},
  };
  // Both parts go into the message, since the name "clang" stands in several rows that differ only
  // in the line.
  for (const auto& c : cases)
    EXPECT_EQ(clang_mode_for_line(c.program, words(c.line)), c.mode) << c.program << " " << c.line;
}

// A line driven as clang-cl is an MSVC line: its units carry the family that picks the MSVC
// argument parser, and cl's object names.
TEST(ParseInvocation, ClangInClMode) {
  // The object's extension shows which reading was used: "a.obj" for cl mode and "a.o" otherwise,
  // so "clang-cl --driver-mode=gcc" must give "a.o". The mode option itself stays in other_flags.
  // In cl mode "-" and "/" both start an option, and the refusal repeats the spelling used, "-FAs"
  // or "/E". The cpp and flang modes are refused for the mode itself, although the lines have a
  // "-c" and an operand.
  const Expect cases[] = {
      {"clang-cl-14", "-c src/a.c", "", {"a.obj"}, {}},
      {"clang", "--driver-mode=cl -c a.c", "", {"a.obj"}, {}, {"--driver-mode=cl"}},
      {"clang-cl", "--driver-mode=gcc -c a.c", "", {"a.o"}, {}, {"--driver-mode=gcc"}},
      {"clang-cl", "-c a.c -o q.obj", "", {"q.obj"}, {}},
      // "/NAME" without a further "/" is a switch, whatever it ends in; a path has more parts.
      {"clang-cl", "-c x.c /DNAME=y.c /nologo", "", {"x.obj"}, {}, {"/DNAME=y.c", "/nologo"}},
      {"clang-cl", "-c /home/u/x.c", "", {"x.obj"}, {}},
      {"clang-cl", "/c x.c", "", {"x.obj"}, {}},
      {"clang-cl", "x.c", "no -c flag (likely a link invocation)", {}, {}},
      {"cl.exe", "-c x.c -FAs", "MSVC option not cacheable: -FAs", {}, {}},
      {"clang-cl", "-c x.c /E", "MSVC option not cacheable: /E", {}, {}},
      {"clang-cl", "-c /Tcy.txt x.c", "MSVC option not cacheable: /Tcy.txt", {}, {}},
      {"clang-cpp", "-c a.c", "preprocessing-only driver mode: cpp", {}, {}},
      {"clang", "--driver-mode=flang -c a.f", "driver mode not cacheable", {}, {}},
  };
  for (const auto& c : cases) check(c);
  // The family the units carry is the line's, not the name's.
  const auto parsed = parse_invocation("clang", words("--driver-mode=cl -c a.c"));
  // Has to hold before the next line dereferences the result. A Multi result would make std::get
  // throw there, which also fails the test.
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<Single>(*parsed).unit.family, CompilerFamily::Msvc);
}

// The object a cl line writes, as clang-cl 14 writes it here (RealTools checks these against
// the tool) and as cl reads its "\" separators and "/Fo:" form; and the options it is run
// uncached for.
TEST(ParseInvocation, ClLineObjects) {
  // A value ending in a separator is a directory: "/Fosub/" with "src/a.c" gives "sub/a.obj".
  // Otherwise it is a file, which gets ".obj" only if it has no dot, so "sub" becomes "sub.obj"
  // and "out." stays. Both drivers have the family Msvc but differ: "\" ends a directory for cl
  // and is an ordinary character for clang-cl, and "/Zi" is refused only for cl. The family alone
  // is therefore not enough to read these lines. "-TP" covers the whole line, even operands before
  // it, unlike "-x".
  const Expect cases[] = {
      {"clang-cl", "/c /Fox.obj a.c", "", {"x.obj"}, {}},
      {"clang-cl", "/c -Foy a.c", "", {"y.obj"}, {}},
      {"clang-cl", "/c /Fosub/ src/a.c", "", {"sub/a.obj"}, {}},
      {"clang-cl", "/c /Fosub a.c", "", {"sub.obj"}, {}},
      {"clang-cl", "/c /Foout. a.c", "", {"out."}, {}},
      {"clang-cl", "/c /Fo:z.obj a.c", "", {":z.obj"}, {}},
      {"clang-cl", "/c /Fosub\\ a.c", "", {"sub\\.obj"}, {}},
      {"cl.exe", "/c /Fo:z.obj a.c", "", {"z.obj"}, {}},
      {"cl", "/c /Fo: z.obj a.c", "", {"z.obj"}, {}},
      {"cl", "/c /Fosub\\ a.c", "", {"sub\\a.obj"}, {}},
      // A separate value is no value of "/Fo": the operand is a linker input the compile ignores.
      {"clang-cl", "/c /Fo q.obj a.c", "", {"a.obj"}, {}},
      {"clang-cl", "/c /Fo a.c", "", {"a.obj"}, {}},
      // The last of "/Fo" and "/o" wins.
      {"clang-cl", "/c /Fox.obj /Foy.obj a.c", "", {"y.obj"}, {}},
      {"clang-cl", "/c -o y.obj /Fox.obj a.c", "", {"x.obj"}, {}},
      {"clang-cl", "/c /Fosub/ -o y a.c", "", {"y.obj"}, {}},
      {"clang-cl", "/c /o sub/ a.c", "", {"sub/a.obj"}, {}},
      {"clang-cl", "/c /oy a.c", "", {"y.obj"}, {}},
      {"clang-cl", "/c /openmp a.c", "", {"a.obj"}, {}, {"/openmp"}},
      {"clang-cl", "/c /Fdx.pdb a.c", "", {"a.obj"}, {}, {"/Fdx.pdb"}},
      {"clang-cl", "/c a.c /link b.c", "", {"a.obj"}, {}},
      {"clang-cl", "/c /TP /I inc /D X a.c", "", {"a.obj"}, {}, {"/TP", "/I", "inc", "/D", "X"}},
      {"clang-cl", "/c /clang:-O2 a.c", "", {"a.obj"}, {}, {"/clang:-O2"}},
      {"clang-cl", "/c /Zi a.c", "", {"a.obj"}, {}, {"/Zi"}},
      // Several sources: one object each, in the directory "/Fo" names.
      {"clang-cl", "/c /Fosub/ a.c b.c", "", {"sub/a.obj", "sub/b.obj"}, {2, 3}},
      {"clang-cl", "/c a.c b.c", "", {"a.obj", "b.obj"}, {1, 2}},
      {"clang-cl", "/c /Fox.obj a.c b.c", "-o with multiple source files", {}, {}},
      {"clang-cl", "/c /Fosub/ a.c x/a.c", "several sources write one output: sub/a.obj", {}, {}},
      // Outputs and inputs nobody names.
      {"clang-cl", "/c /TC a.c b.txt", "operand compiled beside the source: b.txt", {}, {}},
      {"clang-cl", "/c b.txt a.c -TP", "operand compiled beside the source: b.txt", {}, {}},
      {"clang-cl", "/c /Yuh.h a.c", "MSVC option not cacheable: /Yuh.h", {}, {}},
      {"clang-cl", "/c /Ych.h a.c", "MSVC option not cacheable: /Ych.h", {}, {}},
      {"clang-cl", "/c /clang:-MD a.c", "MSVC option not cacheable: /clang:-MD", {}, {}},
      {"clang-cl",
       "/c /clang:-fdump-tree-all a.c",
       "MSVC option not cacheable: /clang:-fdump-tree-all",
       {},
       {}},
      {"clang-cl",
       "/c /showIncludes:user a.c",
       "MSVC option not cacheable: /showIncludes:user",
       {},
       {}},
      {"clang-cl", "/c /P a.c", "MSVC option not cacheable: /P", {}, {}},
      {"cl", "/c /Zi a.c", "MSVC option not cacheable: /Zi", {}, {}},
      {"cl", "/c /analyze a.c", "MSVC option not cacheable: /analyze", {}, {}},
  };
  // Clashing outputs are compared after "/Fo" has been applied, so the expected reason for "a.c"
  // and "x/a.c" names "sub/a.obj" and not "a.obj".
  for (const auto& c : cases) check(c);
}

// Rustc lines need no "-c"; the crate type and the emitted kinds decide whether they are
// cacheable. One type outside the library kinds refuses the whole line, as in "lib,cdylib", and so
// does an empty one. With no crate type at all the line counts as "bin" and is refused.
TEST(ParseInvocation, RustcScanTable) {
  // The name is built from the directory, "lib", the crate name, the extra file name and an
  // extension: "--out-dir target/debug/deps", "foo" and "-abc" give
  // "target/debug/deps/libfoo-abc.rlib". Link output wins over metadata, and rlib over staticlib,
  // whatever else is listed. A path given to the kind itself is used unchanged, as in
  // "link=custom.rlib". With a single kind, "-o" names the file and beats "--out-dir". With
  // "dep-info,metadata" and "-o out/z.rlib" the metadata takes its stem from "-o", giving
  // "out/libz.rmeta".
  const Expect cases[] = {
      {"rustc", "--crate-type lib --crate-name foo src/lib.rs", "", {"libfoo.rlib"}, {}},
      {"rustc",
       "--crate-type lib --crate-name foo --out-dir target/debug/deps -C extra-filename=-abc "
       "src/lib.rs",
       "",
       {"target/debug/deps/libfoo-abc.rlib"},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo --emit=metadata src/lib.rs",
       "",
       {"libfoo.rmeta"},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo --emit=link,metadata src/lib.rs",
       "",
       {"libfoo.rlib"},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo --emit dep-info=d.d,metadata src/lib.rs",
       "",
       {"libfoo.rmeta"},
       {}},
      {"rustc", "--crate-type staticlib --crate-name foo src/lib.rs", "", {"libfoo.a"}, {}},
      {"rustc", "--crate-type lib src/lib.rs", "", {"liblib.rlib"}, {}},
      // rustc names these after the source as it does without a directory, reads "-" as "_",
      // and applies the extra file name in the working directory as well.
      {"rustc", "--crate-type lib --out-dir od src/lib.rs", "", {"od/liblib.rlib"}, {}},
      {"rustc", "--crate-type lib src/my-lib.rs", "", {"libmy_lib.rlib"}, {}},
      {"rustc",
       "--crate-type lib --crate-name foo -C extra-filename=-abc src/lib.rs",
       "",
       {"libfoo-abc.rlib"},
       {}},
      {"rustc",
       "--crate-type=rlib -Cextra-filename=-x --crate-name=foo --out-dir=o lib.rs",
       "",
       {"o/libfoo-x.rlib"},
       {}},
      {"rustc",
       "--crate-type lib --crate-name el --emit=link=custom.rlib src/lib.rs",
       "",
       {"custom.rlib"},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo -o out/x.rlib --out-dir od src/lib.rs",
       "",
       {"out/x.rlib"},
       {}},
      // With two kinds left without a path, "-o" gives only its directory to the library.
      {"rustc",
       "--crate-type lib --crate-name foo -o out/z.rlib --emit=link,dep-info src/lib.rs",
       "",
       {"out/libfoo.rlib"},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo -o out/z.rlib --emit=dep-info,metadata src/lib.rs",
       "",
       {"out/libz.rmeta"},
       {}},
      {"rustc",
       "--crate-type rlib,staticlib --crate-name foo --emit=link,dep-info src/lib.rs",
       "",
       {"libfoo.rlib"},
       {}},
      // Files a hit would not write: the kept temporaries, a --print report sent to a file.
      {"rustc",
       "--crate-type lib --crate-name foo -C save-temps src/lib.rs",
       "-C save-temps keeps files a hit would not write",
       {},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo -Csave-temps=yes src/lib.rs",
       "-C save-temps keeps files a hit would not write",
       {},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo -C save-temps=no src/lib.rs",
       "",
       {"libfoo.rlib"},
       {}},
      // Unstable options: those writing or reading files of their own, in either spelling, and
      // any the daemon does not know; those whose effect the result holds are kept.
      {"rustc",
       "--crate-type lib --crate-name foo -Z self-profile src/lib.rs",
       "unstable option -Z self-profile may write or read files a hit would not follow",
       {},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo -Zunstable-options -Zdump-mir=all src/lib.rs",
       "unstable option -Z dump-mir=all may write or read files a hit would not follow",
       {},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo -Z llvm-time-trace src/lib.rs",
       "unstable option -Z llvm-time-trace may write or read files a hit would not follow",
       {},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo -Z unstable-options -Zthreads=4 -Z share-generics=yes "
       "src/lib.rs",
       "",
       {"libfoo.rlib"},
       {},
       {"-Z", "-Zthreads=4", "-Z"}},
      {"rustc",
       "--crate-type lib --crate-name foo --print=cfg=cfg.txt src/lib.rs",
       "--print writes cfg.txt, a file a hit would not write",
       {},
       {}},
      {"rustc",
       "--crate-type lib --crate-name foo --print cfg src/lib.rs",
       "",
       {"libfoo.rlib"},
       {}},
      // Joined forms rustc accepts for the output and the extra file name.
      {"rustc", "--crate-type lib --crate-name foo src/lib.rs -ofoo.x", "", {"foo.x"}, {}},
      {"rustc",
       "--crate-type lib --crate-name foo --out-dir d --codegen=extra-filename=-abc src/lib.rs",
       "",
       {"d/libfoo-abc.rlib"},
       {}},
      {"clippy-driver",
       "--crate-type lib --crate-name foo -g - --cap-lints=warn --edition 2021 a.rs",
       "",
       {"libfoo.rlib"},
       {},
       {"-g", "-"}},
      {"rustc",
       "--crate-type proc-macro src/lib.rs",
       "non-cacheable crate type: proc-macro",
       {},
       {}},
      {"rustc", "--crate-type lib,cdylib src/lib.rs", "non-cacheable crate type: cdylib", {}, {}},
      {"rustc", "--crate-type lib --crate-type= src/lib.rs", "non-cacheable crate type: ", {}, {}},
      {"rustc", "src/main.rs", "non-cacheable crate type: bin", {}, {}},
      // rustc writes foo.o and foo.d here, no library: what the library path held before is no
      // result of this run.
      {"rustc",
       "--crate-type lib --crate-name foo --emit=obj,dep-info src/lib.rs",
       "rustc writes no library (--emit without link or metadata)",
       {},
       {}},
      {"rustc", "--crate-type lib --crate-name foo", "no .rs source file found", {}, {}},
      {"rustc", "--crate-type lib --extern x.rs", "no .rs source file found", {}, {}},
      {"rustfmt",
       "src/lib.rs",
       "rustfmt is handled via the format cache path, not compile cache",
       {},
       {}},
  };
  // Each accepted row leaves indices empty, so check expects a Single: a rustc line has one root
  // source. The value of "--extern" is not taken for that source even when it ends in ".rs", and
  // "-" is kept as an ordinary argument, not refused as stdin as it is for gcc.
  for (const auto& c : cases) check(c);
}

} // namespace
} // namespace kestrum_compiler
