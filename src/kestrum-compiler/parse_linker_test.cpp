/*
 * Checks how a tool name and its link line are turned into a cacheable description of the link or
 * a refusal. Table rows go through `check`, which splits the line into words, scans it and
 * compares either the refusal text or the resulting fields. Separate tests cover what the rows
 * can't express: library modes, directory order, search options and listing files. Only the
 * textual scan runs here, so the files named in the lines need not exist and `-l` requests stay
 * unresolved. Expected key arguments are compared in order, because a stored answer is looked up
 * by them.
 */
#include "kestrum-compiler/parse_linker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/command_line.hpp"

namespace kestrum_compiler::parse_linker {
namespace {

using kestrum_testing::paths_of;
using kestrum_testing::words;
using Strings = std::vector<std::string>;

// The two name classifiers are tested together because the scan consults both: a name with no
// linker family is still accepted when it is a compiler driver, and refused only when neither
// recognises it.
TEST(DetectLinkerFamily, FileNameRules) {
  struct Case {
    const char* path;
    // `std::nullopt` means no linker family. That is also the right answer for "gcc", which is
    // left to `is_compiler_driver`.
    std::optional<LinkerFamily> family;
  };
  // Several rows depend on the order of the checks. "wasm-ld" also ends in "-ld", so the LLD rule
  // must run before the GNU one. "x86_64-linux-gnu-ld.bfd" is not the exact name "ld.bfd" and is
  // matched through its stem, which ends in "-ld". "ld64.lld" has the stem "ld64", which fits no
  // rule. Only "link" is compared without regard to case.
  const Case cases[] = {
      {"LINK.EXE", LinkerFamily::MsvcLink},
      {"C:\\tools\\link.exe", LinkerFamily::MsvcLink},
      {"ld.lld", LinkerFamily::Lld},
      {"/usr/bin/ld.lld-14", LinkerFamily::Lld},
      {"lld", LinkerFamily::Lld},
      {"lld-link", LinkerFamily::Lld},
      {"wasm-ld", LinkerFamily::Lld},
      {"ld.bfd", LinkerFamily::GnuLd},
      {"/usr/bin/ld.gold", LinkerFamily::GnuLd},
      {"/usr/bin/ld", LinkerFamily::GnuLd},
      {"x86_64-linux-gnu-ld", LinkerFamily::GnuLd},
      {"x86_64-linux-gnu-ld.bfd", LinkerFamily::GnuLd},
      {"ld64.lld", std::nullopt},
      {"/usr/bin/ar", std::nullopt},
      {"gcc", std::nullopt},
  };
  // The path is streamed into the message because the table runs in one loop, and a failure would
  // otherwise not tell which row it came from.
  for (const auto& c : cases) EXPECT_EQ(detect_linker_family(c.path), c.family) << c.path;

  // A trailing version is cut at the last dash before the name is compared:
  // "x86_64-linux-gnu-g++-12.2" becomes "x86_64-linux-gnu-g++", which ends in "-g++". In
  // "x86_64-w64-clang.exe" the text after the last dash is no version, so the extension is dropped
  // instead and "clang" is found inside the stem.
  for (const char* d : {"cc", "c++", "gcc", "g++", "/usr/bin/clang++", "clang-14", "emcc", "em++",
                        "aarch64-linux-gnu-gcc", "arm-none-eabi-g++", "x86_64-w64-clang.exe",
                        "gcc-12", "/usr/bin/g++-12", "x86_64-linux-gnu-gcc-12",
                        "x86_64-linux-gnu-g++-12.2", "cc-12", "clang++-14"})
    EXPECT_TRUE(is_compiler_driver(d)) << d;
  // These mark the edges of the version rule. "gcc-" has nothing after the dash, "gcc-.12" starts
  // its version with a dot and "gcc-12x" has a letter in it, so none is shortened to "gcc".
  // "gcc-ar-12" and "ld-12" are shortened, but to "gcc-ar" and "ld", which are no drivers.
  // "Clang++x" fails because the search for "clang" is case-sensitive.
  for (const char* d :
       {"ld", "rustc", "Clang++x", "gcc-ar-12", "gcc-nm", "gcc-", "gcc-.12", "gcc-12x", "ld-12"})
    EXPECT_FALSE(is_compiler_driver(d)) << d;
}

// One table row. Rows are filled by position, so reordering the fields or inserting one in the
// middle would silently shift values between members of the same type. The defaults let a refusal
// row stop after `reason`.
struct Expect {
  std::string tool;
  // Split by `words`, which drops empty words, so an empty argument can't be written in a row.
  std::string line;
  std::string reason; // the refusal when set
  std::string output = {};
  Strings inputs = {};
  // In command-line order and as spelled. The output option and plain file operands are left out,
  // while an option that names an input file appears here and its file in `inputs` as well.
  Strings key_args = {};
  bool non_deterministic = false;
  Strings secondary = {};
  Strings libraries = {}; // unresolved requests, as written after "-l"
};

// Runs one row. A fatal assertion here returns from this function only, so the table loop in the
// calling test goes on to the next row.
void check(const Expect& e) {
  // Adds the tool and line to every failure reported until this function returns, which is what
  // identifies the row.
  SCOPED_TRACE(e.tool + " " + e.line);
  const auto result = scan_linker_invocation(e.tool, words(e.line));
  // A refusal carries no invocation, so its text is the only thing to compare, and the return
  // keeps the field checks below from reading a missing value.
  if (!e.reason.empty()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, e.reason);
    return;
  }
  // Must be fatal: the lines below dereference `result`, which holds only an error when the scan
  // refused. The refusal text is printed to show why.
  ASSERT_TRUE(result.has_value()) << result.error().reason;
  EXPECT_EQ(result->output.path(), e.output);
  EXPECT_EQ(paths_of(result->inputs), e.inputs);
  EXPECT_EQ(result->key_args, e.key_args);
  EXPECT_EQ(result->non_deterministic, e.non_deterministic);
  EXPECT_EQ(paths_of(result->secondary_outputs), e.secondary);
  // Only the names are compared. The mode of each request is checked in `LinkModeFollowsPosition`.
  Strings libs;
  for (const auto& l : result->libraries) libs.push_back(l.name);
  EXPECT_EQ(libs, e.libraries);
}

// Covers lines given directly to GNU ld or LLD, where one argument reader handles the whole line
// and the output and input checks follow it.
TEST(ScanLinker, GnuAndLldTable) {
  // When the output is given several times the last one wins: "-o x -o y a.o --output=z" writes
  // "z". "-ofoo" does not count as an output, so that line is refused. A library request alone is
  // enough to link, which is why "-o x -lm" is accepted with no inputs while "-o x" is not.
  // "--build-id=uuid" makes the result non-deterministic and "--build-id=sha1" does not.
  const Expect cases[] = {
      {"ld", "-o out a.o b.o -lm", "", "out", {"a.o", "b.o"}, {"-lm"}, false, {}, {"m"}},
      {"ld.lld", "--build-id=uuid -o x a.o", "", "x", {"a.o"}, {"--build-id=uuid"}, true},
      {"ld.lld", "--build-id=sha1 -o x a.o", "", "x", {"a.o"}, {"--build-id=sha1"}, false},
      {"ld", "-T link.ld -o x a.o", "", "x", {"link.ld", "a.o"}, {"-T", "link.ld"}},
      // A script joined to -T is read all the same; -Ttext= and its kind place sections.
      {"ld", "-Tlink.ld -o x a.o", "", "x", {"link.ld", "a.o"}, {"-Tlink.ld"}},
      {"ld",
       "-Ttext=0x1000 -Ttext-segment=0x2000 -o x a.o",
       "",
       "x",
       {"a.o"},
       {"-Ttext=0x1000", "-Ttext-segment=0x2000"}},
      {"ld",
       "--version-script=v.map --script s.ld -o x a.o",
       "",
       "x",
       {"v.map", "s.ld", "a.o"},
       {"--version-script=v.map", "--script", "s.ld"}},
      // ld also takes long options after one dash.
      {"ld",
       "-version-script=v.map -dynamic-list=d.txt -script=s.ld -o x a.o",
       "",
       "x",
       {"v.map", "d.txt", "s.ld", "a.o"},
       {"-version-script=v.map", "-dynamic-list=d.txt", "-script=s.ld"}},
      {"ld", "-ofoo a.o", "no output file specified (-o)"},
      {"ld", "-o x -o y a.o --output=z", "", "z", {"a.o"}, {}},
      {"ld", "-o x", "no input files specified"},
      {"ld", "-o", "no output file specified (-o)"},
      {"ld", "", "no arguments"},
      {"ld",
       "-shared -soname libx.so.1 -h h -L lib -z now -o libx.so a.o",
       "",
       "libx.so",
       {"a.o"},
       {"-shared", "-soname", "libx.so.1", "-h", "h", "-L", "lib", "-z", "now"}},
      {"ld",
       "--out-implib=x.dll.a --out-implib y.a -o x.dll a.o",
       "",
       "x.dll",
       {"a.o"},
       {"--out-implib=x.dll.a", "--out-implib", "y.a"},
       false,
       {"x.dll.a", "y.a"}},
      // Files named by options are read by the link; names and directories are not files.
      {"ld.lld",
       "--call-graph-ordering-file=cg.txt --lto-sample-profile p.prof -o x a.o",
       "",
       "x",
       {"cg.txt", "p.prof", "a.o"},
       {"--call-graph-ordering-file=cg.txt", "--lto-sample-profile", "p.prof"}},
      {"ld",
       "--dynamic-list dl.txt -rpath /opt/lib -e start -o x a.o",
       "",
       "x",
       {"dl.txt", "a.o"},
       {"--dynamic-list", "dl.txt", "-rpath", "/opt/lib", "-e", "start"}},
      {"ld",
       "-o x a.o -l pthread --library=dl --library z -Lx",
       "",
       "x",
       {"a.o"},
       {"-l", "pthread", "--library=dl", "--library", "z", "-Lx"},
       false,
       {},
       {"pthread", "dl", "z"}},
      {"ld", "-o x -lm", "", "x", {}, {"-lm"}, false, {}, {"m"}},
      {"ld", "-o x  a.o", "", "x", {"a.o"}, {}}, // words() drops the empty word
      // The linker reads more arguments from a response file; the key cannot see them.
      {"ld", "-o x @objs.rsp", "response file argument not cacheable: @objs.rsp"},
      {"ld", "-o x a.o @", "", "x", {"a.o", "@"}, {}},
  };
  for (const auto& c : cases) check(c);
}

// The arguments are built by hand because `words` would drop the empty one. An empty operand is
// kept as an input, so the line passes the check for missing inputs instead of being refused.
TEST(ScanLinker, EmptyOperandIsAnInput) {
  const auto r = scan_linker_invocation("ld", Strings{"-o", "x", ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(paths_of(r->inputs), Strings{""});
}

// Covers the MSVC linker, whose option names are matched without regard to case while the key
// keeps them as written ("/dll" stays "/dll").
TEST(ScanLinker, MsvcTable) {
  // With no "/OUT:", the output is the first plain operand with its extension replaced: "/dll
  // a.obj b.obj" gives "a.dll", and without "/dll" it would be "a.exe". "/def:Exports.def" comes
  // before "a.obj" and is an input, but does not name the output. Links start as non-deterministic
  // and only the bare "/DETERMINISTIC" changes that; the ":NO" form is kept as an ordinary key
  // argument. "/implib:x.lib" yields two secondary outputs, "x.lib" and "x.exp".
  const Expect cases[] = {
      {"LINK.EXE", "/nologo a.obj b.obj", "", "a.exe", {"a.obj", "b.obj"}, {"/nologo"}, true},
      {"link.exe",
       "/nologo /dll a.obj b.obj",
       "",
       "a.dll",
       {"a.obj", "b.obj"},
       {"/nologo", "/dll"},
       true},
      {"link", "/out:Foo.dll a.obj", "", "Foo.dll", {"a.obj"}, {}, true},
      {"link", "-OUT:Foo.dll -out:Bar.exe a.obj", "", "Bar.exe", {"a.obj"}, {}, true},
      {"link",
       "/implib:x.lib a.obj",
       "",
       "a.exe",
       {"a.obj"},
       {"/implib:x.lib"},
       true,
       {"x.lib", "x.exp"}},
      {"link", "-deterministic a.obj", "", "a.exe", {"a.obj"}, {"-deterministic"}, false},
      {"link", "/DETERMINISTIC:NO a.obj", "", "a.exe", {"a.obj"}, {"/DETERMINISTIC:NO"}, true},
      {"link",
       "/def:Exports.def /ManifestInput:m.xml a.obj",
       "",
       "a.exe",
       {"Exports.def", "m.xml", "a.obj"},
       {"/def:Exports.def", "/ManifestInput:m.xml"},
       true},
      {"link", "/nologo", "no input files specified"},
      {"link", "", "no arguments"},
      {"link", "@args.rsp", "response file argument not cacheable: @args.rsp"},
  };
  for (const auto& c : cases) check(c);
}

// Covers compiler drivers used as linkers. Here two sets of options meet: the driver's own, and
// those it hands to the linker through "-Wl,", "-Xlinker" or "--for-linker".
TEST(ScanLinker, DriverTable) {
  // The whole line is read before most refusals are chosen, so their order matters: "-c x.c -o
  // x.o" also compiles a source, yet reports "-c". Of several options writing side files the first
  // is named. The last of "-flto" and "-fno-lto" decides, so "-flto -fno-lto --coverage" is
  // accepted, and "--coverage -flto=4" is refused although "-flto" comes later. "-Wl,-T
  // -Wl,link.ld" splits an option from its value across two arguments, and the pieces must be
  // joined before the linker options are read.
  const Expect cases[] = {
      {"clang++",
       "-o app main.o -Wl,--build-id=uuid",
       "",
       "app",
       {"main.o"},
       {"-Wl,--build-id=uuid"},
       true},
      {"clang++", "-c x.c -o x.o", "-c flag present (compilation, not linking)"},
      {"gcc", "-o app", "no input files specified"},
      {"gcc", "main.o", "no output file specified (-o)"},
      {"cc", "", "no arguments"},
      // The driver compiles sources itself; their content would be missing from the key.
      {"cc", "-o app main.c util.o", "link line compiles sources"},
      {"cc", "-o app -x c prog.txt util.o", "link line compiles sources"},
      {"cc", "-o app -x c -x none util.x", "", "app", {"util.x"}, {"-x", "c", "-x", "none"}},
      // The link-time compile of objects made with -flto writes these files whether or not the
      // line says -flto; those named after the output it writes on an -flto line.
      {"gcc", "-o app m.o -flto -save-temps",
       "the link-time compile writes files a hit would not write: -save-temps"},
      {"gcc", "-o app m.o -fstack-usage",
       "the link-time compile writes files a hit would not write: -fstack-usage"},
      {"gcc", "-o app m.o -flto=auto -fdump-tree-optimized",
       "the link-time compile writes files a hit would not write: -fdump-tree-optimized"},
      {"gcc", "-o app m.o -flto -fdump-ipa-inline -fdump-rtl-expand",
       "the link-time compile writes files a hit would not write: -fdump-ipa-inline"},
      {"gcc", "-o app m.o -flto -fcallgraph-info",
       "the link-time compile writes files a hit would not write: -fcallgraph-info"},
      {"gcc", "-o app m.o -flto -fopt-info-all=oi.txt",
       "the link-time compile writes files a hit would not write: -fopt-info-all=oi.txt"},
      {"gcc", "-o app m.o -flto -fsave-optimization-record",
       "the link-time compile writes files a hit would not write: -fsave-optimization-record"},
      {"clang", "-o app m.o -flto=thin -fuse-ld=lld -save-temps=obj",
       "the link-time compile writes files a hit would not write: -save-temps=obj"},
      {"gcc", "-o app m.o -flto -gsplit-dwarf",
       "the link-time compile writes files named after the output: -gsplit-dwarf"},
      {"gcc", "-o app m.o --coverage -flto=4",
       "the link-time compile writes files named after the output: --coverage"},
      // Without -flto those write nothing at link time; -fopt-info prints to standard error.
      {"gcc",
       "-o app m.o -flto -fno-lto --coverage -gsplit-dwarf",
       "",
       "app",
       {"m.o"},
       {"-flto", "-fno-lto", "--coverage", "-gsplit-dwarf"}},
      {"gcc",
       "-o app m.o -flto -ffat-lto-objects -fopt-info",
       "",
       "app",
       {"m.o"},
       {"-flto", "-ffat-lto-objects", "-fopt-info"}},
      // Every other operand is read as it is, whatever its extension.
      {"cc", "-o app main.o libx.so.1 x.O", "", "app", {"main.o", "libx.so.1", "x.O"}, {}},
      {"clang",
       "-shared -o libx.so a.o -L lib -Lother -lfoo -l bar -target t",
       "",
       "libx.so",
       {"a.o"},
       {"-shared", "-L", "lib", "-Lother", "-lfoo", "-l", "bar", "-target", "t"},
       false,
       {},
       {"foo", "bar"}},
      // A map file named by a separate value is a file the link writes, not one it reads.
      {"g++",
       "-o x.dll a.o -Wl,--out-implib=x.lib,-Map,m.txt",
       "",
       "x.dll",
       {"a.o"},
       {"-Wl,--out-implib=x.lib,-Map,m.txt"},
       false,
       {"x.lib"}},
      {"gcc",
       "-o app a.o -Wl,-T,link.ld -Xlinker --version-script -Xlinker v.map",
       "",
       "app",
       {"a.o", "link.ld", "v.map"},
       {"-Wl,-T,link.ld", "-Xlinker", "--version-script", "-Xlinker", "v.map"}},
      {"gcc",
       "-o app a.o -Wl,-T -Wl,link.ld",
       "",
       "app",
       {"a.o", "link.ld"},
       {"-Wl,-T", "-Wl,link.ld"}},
      {"gcc", "-o app a.o -T link.ld", "", "app", {"a.o", "link.ld"}, {"-T", "link.ld"}},
      {"gcc", "-o app a.o -Tlink.ld", "", "app", {"a.o", "link.ld"}, {"-Tlink.ld"}},
      {"gcc",
       "-o app a.o -Wl,-lfoo,-L,d",
       "",
       "app",
       {"a.o"},
       {"-Wl,-lfoo,-L,d"},
       false,
       {},
       {"foo"}},
      {"gcc", "-o app a.o -Wl,@more.rsp", "response file argument not cacheable: @more.rsp"},
      {"gcc", "-o app @objs.rsp", "response file argument not cacheable: @objs.rsp"},
      {"gcc", "-o app a.o -Wl,-o,elsewhere", "linker output option passed through the driver: -o"},
      {"gcc", "-o a -o b x.o", "", "b", {"x.o"}, {}},
      // Options that take a separate value come from the compile classifier's table: their
      // values are no operands, and long spellings read as their short options.
      {"gcc", "--output app a.o -e start -I inc", "", "app", {"a.o"}, {"-e", "start", "-I", "inc"}},
      {"gcc",
       "-o app a.o --for-linker -T --for-linker link.ld",
       "",
       "app",
       {"a.o", "link.ld"},
       {"--for-linker", "-T", "--for-linker", "link.ld"}},
      {"gcc", "-o app a.o --target t", "", "app", {"a.o", "t"}, {"--target"}}, // gcc: a flag
      {"gcc", "-o app --language c prog.txt", "link line compiles sources"},
      {"gcc", "-specs=my.specs -o a x.o", "", "a", {"my.specs", "x.o"}, {"-specs=my.specs"}},
      {"clang",
       "--config cfg/x.cfg -o a x.o",
       "",
       "a",
       {"cfg/x.cfg", "x.o"},
       {"--config", "cfg/x.cfg"}},
      {"gcc",
       "-o a x.o -Wl,-rpath -Wl,/opt/lib -Wl,-z -Wl,now",
       "",
       "a",
       {"x.o"},
       {"-Wl,-rpath", "-Wl,/opt/lib", "-Wl,-z", "-Wl,now"}},
  };
  // A failing row does not stop the loop, so one run reports all rows that disagree.
  for (const auto& c : cases) check(c);
}

// The mode belongs to each request, not to the link as a whole: it is the one in force where the
// "-l" stands.
TEST(ScanLinker, LinkModeFollowsPosition) {
  const auto line = words("-o app a.o -lx -Wl,-Bstatic -ly -Wl,-Bdynamic -lz");
  const auto r = scan_linker_invocation("gcc", line);
  ASSERT_TRUE(r.has_value());
  // Fatal, since the next lines index three elements without a bounds check.
  ASSERT_EQ(r->libraries.size(), 3u);
  EXPECT_EQ(r->libraries[0].mode, LinkMode::Dynamic);
  EXPECT_EQ(r->libraries[1].mode, LinkMode::Static);
  EXPECT_EQ(r->libraries[2].mode, LinkMode::Dynamic);

  // A driver puts "-static" ahead of everything it passes on.
  const auto s = scan_linker_invocation("gcc", words("-o app a.o -lx -static"));
  ASSERT_TRUE(s.has_value());
  // "-static" comes after "-lx" here and still applies to it, because the driver scan looks for
  // the flag in a first pass before it reads any library.
  EXPECT_EQ(s->libraries.at(0).mode, LinkMode::Static);
  // "--pop-state" restores the mode saved by "--push-state", so "-lx" between them is static and
  // "-ly" after them is dynamic again.
  const auto pushed = scan_linker_invocation(
      "gcc", words("-o app a.o -Wl,--push-state,-Bstatic -lx -Wl,--pop-state -ly"));
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->libraries.at(0).mode, LinkMode::Static);
  EXPECT_EQ(pushed->libraries.at(1).mode, LinkMode::Dynamic);
  // The same flag given to ld directly acts only from its place onwards: "-lx" before "-static"
  // stays dynamic, "-ly" after it is static, and "-dy" switches back for "-lz".
  const auto ld = scan_linker_invocation("ld", words("-o app -lx -static -ly -dy -lz"));
  ASSERT_TRUE(ld.has_value());
  EXPECT_EQ(ld->libraries.at(0).mode, LinkMode::Dynamic);
  EXPECT_EQ(ld->libraries.at(1).mode, LinkMode::Static);
  EXPECT_EQ(ld->libraries.at(2).mode, LinkMode::Dynamic);
}

// Options such as --whole-archive and --as-needed change how the files after them are read:
// lines that put the same files on the other side of one must not share a key.
TEST(ScanLinker, FilesKeepTheirPlaceAgainstOrderSensitiveOptions) {
  // Uses a non-fatal check because a fatal one can't be used in a function that returns a value. A
  // refused line yields an empty list, and the failure has already been recorded by then.
  const auto key_of = [](const char* tool, const char* line) {
    const auto r = scan_linker_invocation(tool, words(line));
    EXPECT_TRUE(r.has_value()) << line;
    return r ? r->key_args : Strings{};
  };
  // Each row holds a tool and two lines. Within a row both lines have the same options in the same
  // order and the same files in the same order; only the place of a file relative to an option
  // differs. A key made of the options alone would therefore be equal for both.
  const char* pairs[][3] = {
      {"gcc", "-o app -Wl,--whole-archive a.a -Wl,--no-whole-archive b.a",
       "-o app -Wl,--whole-archive a.a b.a -Wl,--no-whole-archive"},
      {"gcc", "-o app a.o -Wl,--as-needed x.so", "-o app a.o x.so -Wl,--as-needed"},
      {"gcc", "-o app -Xlinker --start-group a.a b.a -Xlinker --end-group c.a",
       "-o app -Xlinker --start-group a.a -Xlinker --end-group b.a c.a"},
      {"ld", "-o app --whole-archive a.a --no-whole-archive b.a",
       "-o app --whole-archive a.a b.a --no-whole-archive"},
      {"ld.lld", "-o app a.o -as-needed x.so y.so", "-o app a.o x.so -as-needed y.so"},
      {"ld", "-o app --format=binary d.bin --format=default a.o",
       "-o app --format=binary d.bin a.o --format=default"},
  };
  for (const auto& p : pairs) EXPECT_NE(key_of(p[0], p[1]), key_of(p[0], p[2])) << p[1];
  // Without such an option the files' places stay out of the key.
  EXPECT_EQ(key_of("ld", "-o out a.o -shared b.o"), Strings{"-shared"});
}

// A driver line keeps two directory lists, because directories passed on to the linker are
// searched after the driver's own. Merging them in line order could resolve a library to the wrong
// file.
TEST(ScanLinker, DriverDirectoriesKeepTheDriversOrder) {
  // The two kinds alternate on purpose, and the passed-on ones use three spellings: "-L" with a
  // separate value, joined "-L", and "--library-path=".
  const auto d = scan_linker_invocation(
      "gcc", words("-o app a.o -Wl,-L,wl1 -L cli1 -Xlinker -Lwl2 -Lcli2 -Wl,--library-path=wl3"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->library_dirs, (Strings{"cli1", "cli2"}));
  EXPECT_EQ(d->linker_library_dirs, (Strings{"wl1", "wl2", "wl3"}));
  // For a linker called directly there is no such split: the reader fills `library_dirs` itself,
  // in argument order and in each spelling.
  const auto ld = scan_linker_invocation("ld", words("-o app a.o -L a --library-path b -Lc"));
  ASSERT_TRUE(ld.has_value());
  EXPECT_EQ(ld->library_dirs, (Strings{"a", "b", "c"}));
}

TEST(ScanLinker, SearchOptionsAndBuiltinDirs) {
  const auto d = scan_linker_invocation(
      "gcc", words("-m32 --sysroot=/sr -B /b -fuse-ld=gold -O2 -o app a.o -Wl,-m,elf_i386"));
  ASSERT_TRUE(d.has_value());
  // "-O2" is absent because it does not change where the driver searches. "-B" takes a separate
  // value, so both words are recorded.
  EXPECT_EQ(d->search_options, (Strings{"-m32", "--sysroot=/sr", "-B", "/b", "-fuse-ld=gold"}));
  // The emulation reached the linker through "-Wl," and is kept apart from the driver's own
  // options.
  EXPECT_EQ(d->linker_search_options, (Strings{"-m", "elf_i386"}));
  EXPECT_EQ(d->builtin_dirs, BuiltinDirs::Searched);

  // A script in each of three spellings, or "-nostdlib", leaves only the directories named on the
  // line to be searched.
  for (const char* line :
       {"-T s.ld -o x a.o", "-Ts.ld -o x a.o", "--script=s.ld -o x a.o", "-nostdlib -o x a.o"}) {
    const auto r = scan_linker_invocation("ld", words(line));
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_EQ(r->builtin_dirs, BuiltinDirs::Skipped) << line;
  }
}

// The files a linker writes about the link are outputs in every spelling, never inputs; a line
// that makes it print paths (to such a file or to standard output) says so; the names a hit could
// not write where the linker does are refused.
TEST(ScanLinker, ListingFilesInEverySpelling) {
  using Kind = ListingFile::Kind;
  // The last two fields have defaults, so a row that expects a normal listing needs only the tool,
  // the options and the files.
  struct Case {
    const char* tool;
    std::string line;
    std::vector<std::pair<std::string, Kind>> listings;
    // Also true when `listings` is empty, as for "-M" or "--trace", where the paths go to standard
    // output.
    bool lists_paths = true;
    std::string reason = {};
  };
  // The same spelling can mean different things by tool. "--dependency-file=-" is a file called
  // "-" for GNU ld and printed output for LLD, and through a driver it is refused because the
  // linker it picks is not known. A "%" in a map name is likewise kept for LLD and refused for GNU
  // ld. In rows with a reason, `listings` and `lists_paths` are not compared.
  const Case cases[] = {
      {"ld", "-Map=m.map", {{"m.map", Kind::Map}}},
      {"ld", "-Map m.map", {{"m.map", Kind::Map}}},
      {"ld", "--Map m.map --cref", {{"m.map", Kind::Map}}},
      {"ld", "--Map=m.map --dependency-file d.d", {{"m.map", Kind::Map}, {"d.d", Kind::Other}}},
      {"ld", "-dependency-file=d.d", {{"d.d", Kind::Other}}},
      {"ld", "--dependency-file=-", {{"-", Kind::Other}}}, // GNU ld writes a file "-"
      {"ld.lld", "--dependency-file=-", {}},               // LLD prints it
      {"ld.lld", "--why-extract=w.txt", {{"w.txt", Kind::Other}}},
      {"ld.lld", "--why-extract=-", {}},
      {"ld.lld", "-Map=%.map", {{"%.map", Kind::Map}}}, // LLD takes "%" as it stands
      {"ld", "-Map=-", {}},
      {"ld", "-M", {}},
      {"ld", "--print-map", {}},
      {"ld", "-t", {}},
      {"ld", "--trace", {}},
      {"ld", "--verbose", {}},
      {"ld", "-y sym", {}},
      {"ld", "--trace-symbol=sym", {}},
      {"ld", "-m elf_x86_64 -z now", {}, false},
      {"gcc", "-Wl,-Map,m.map", {{"m.map", Kind::Map}}},
      {"gcc", "-Wl,-Map -Wl,m.map", {{"m.map", Kind::Map}}},
      {"gcc", "-Xlinker -Map -Xlinker m.map", {{"m.map", Kind::Map}}},
      {"gcc", "-Wl,--dependency-file=d.d,--Map=m.map", {{"d.d", Kind::Other}, {"m.map", Kind::Map}}},
      {"clang", "-fuse-ld=lld -Wl,--why-extract=w.txt", {{"w.txt", Kind::Other}}},
      {"ld", "-Map=%.map", {}, true, "map file %.map holds \"%\", which GNU ld replaces by the output's name"},
      {"gcc", "-Wl,-Map=out/%", {}, true, "map file out/% holds \"%\", which GNU ld replaces by the output's name"},
      {"gcc", "-Wl,--dependency-file=-", {}, true, "a dependency file named \"-\" is printed or written by the linker the driver picks"},
      {"ld", "-Map=", {}, true, "-Map= names no file"},
      // Files of the linker's own that are no listing: a hit would leave them unwritten.
      {"ld.lld", "--reproduce=r.tar", {}, true, "linker option writes a file a hit would not write: --reproduce=r.tar"},
      {"ld.lld", "--print-archive-stats=s.txt", {}, true, "linker option writes a file a hit would not write: --print-archive-stats=s.txt"},
      {"ld.lld", "--time-trace", {}, true, "linker option writes a file a hit would not write: --time-trace"},
      {"clang", "-fuse-ld=lld -Wl,--save-temps", {}, true, "linker option writes a file a hit would not write: --save-temps"},
      {"gcc", "-Wl,-plugin-opt=-save-temps", {}, true, "linker plugin option names a file of its own: -plugin-opt=-save-temps"},
      {"ld.lld", "--plugin-opt=sample-profile=p.prof", {}, true, "linker plugin option names a file of its own: --plugin-opt=sample-profile=p.prof"},
      {"ld.lld", "--plugin-opt=O2", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.line);
    // The prefix gives each row an output and one input, so that a refusal can only come from the
    // options under test.
    const auto r = scan_linker_invocation(c.tool, words("-o x a.o " + c.line));
    if (!c.reason.empty()) {
      // This assertion sits in the test body itself, so a failure ends the whole table, unlike in
      // `check`.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().reason, c.reason);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().reason;
    // Copied into pairs because `ListingFile` defines no equality comparison.
    std::vector<std::pair<std::string, Kind>> listings;
    for (const ListingFile& f : r->listing_files) listings.emplace_back(f.path, f.kind);
    EXPECT_EQ(listings, c.listings);
    EXPECT_EQ(r->lists_paths, c.lists_paths);
    // "a.o" must remain the only input. This catches a listing name given as a separate value, as
    // in "-Map m.map", being taken for an operand.
    EXPECT_EQ(paths_of(r->inputs), Strings{"a.o"});
  }
}

// The tool is judged before its arguments are read, and the refusal quotes it as given, directory
// included.
TEST(ScanLinker, UnrecognisedTool) {
  const auto r = scan_linker_invocation("/usr/bin/ar", words("rcs x.a a.o"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().reason, "not a recognized linker: /usr/bin/ar");
}

} // namespace
} // namespace kestrum_compiler::parse_linker
