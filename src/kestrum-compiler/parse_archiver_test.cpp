/*
 * Checks the archiver analysis with tables: tool names map to families, command lines map to an
 * archive with its members and key arguments or to an exact refusal text, and parsed lines are
 * then asked which member stamps a run reads. The analysis works on text alone, so the archives
 * and objects named in the rows need not exist and no archiver is run. The two larger tables put a
 * row's tool and line into the trace, so a failure points at its row.
 */
#include "kestrum-compiler/parse_archiver.hpp"

#include <gtest/gtest.h>

#include "testing/command_line.hpp"

namespace kestrum_compiler::parse_archiver {
namespace {

using kestrum_testing::paths_of;
using kestrum_testing::words;
using Strings = std::vector<std::string>;

// Detection looks at the file stem, so directories and ".EXE" drop out first. The "llvm-ar" prefix
// is tried before the "-ar" ending, or "llvm-ar" would count as GNU ar; being a prefix, it also
// takes "llvm-ar-18". "ranlib" fails because "lib" must be the whole stem, and "llvm-a" because it
// is one character short of the prefix.
TEST(DetectArchiverFamily, FileNameRules) {
  struct Case {
    const char* path;
    std::optional<ArchiverFamily> family;
  };
  const Case cases[] = {
      {"ar", ArchiverFamily::GnuAr},
      {"/usr/bin/ar", ArchiverFamily::GnuAr},
      {"x86_64-linux-gnu-ar", ArchiverFamily::GnuAr},
      {"gcc-ar", ArchiverFamily::GnuAr},
      {"llvm-ar", ArchiverFamily::LlvmAr},
      {"llvm-ar-18", ArchiverFamily::LlvmAr},
      {"llvm_ar", ArchiverFamily::LlvmAr},
      {"LIB.EXE", ArchiverFamily::MsvcLib},
      {"lib", ArchiverFamily::MsvcLib},
      {"ranlib", std::nullopt},
      {"llvm-a", std::nullopt},
      {"C:\\tools\\lib.exe", std::nullopt}, // only "/" separates here
  };
  for (const auto& c : cases) EXPECT_EQ(detect_archiver_family(c.path), c.family) << c.path;
}

// One command line and its expected reading. The defaults fit GNU-dialect rows that say neither
// "D" nor "U"; the librarian's rows must spell out both the stamps and `Replaced`, as its scan
// sets real or zeroed stamps itself. Refusal rows stop after `reason`, since the fields after it
// are not compared for them.
struct Expect {
  std::string tool;
  std::string line;
  // Empty when the line must parse, otherwise the full refusal text.
  std::string reason;
  std::string output = {};
  Strings inputs = {};
  Strings key_args = {};
  MemberStamps stamps = MemberStamps::ToolDefault;
  ExistingArchive existing = ExistingArchive::Updated;
};

TEST(ParseArchive, Table) {
  // The expected key follows the order in which the parser builds it: operation letters, other
  // options, library dependencies, position member or count, the archive's path if thin, then
  // member names. In "rNa 2 pos.o lib.a new.o" the letters "a" and "N" claim one operand each, so
  // the third, "lib.a", is the archive and "new.o" the only member. In "rDcU" the last of "D" and
  // "U" is "U", so the stamps are real. "x" is refused before "r" is looked for, which makes "rx"
  // an extract.
  const Expect cases[] = {
      {"ar", "rcs libfoo.a a.o b.o", "", "libfoo.a", {"a.o", "b.o"}, {"rcs", "a.o", "b.o"}},
      {"ar", "rcsD libfoo.a a.o", "", "libfoo.a", {"a.o"}, {"rcsD", "a.o"}, MemberStamps::Zeroed},
      {"ar", "rcsU libfoo.a a.o", "", "libfoo.a", {"a.o"}, {"rcsU", "a.o"}, MemberStamps::Real},
      {"ar", "rDcU lib.a a.o", "", "lib.a", {"a.o"}, {"rDcU", "a.o"}, MemberStamps::Real},
      {"ar", "rUcD lib.a a.o", "", "lib.a", {"a.o"}, {"rUcD", "a.o"}, MemberStamps::Zeroed},
      {"ar", "-rcs libfoo.a a.o", "", "libfoo.a", {"a.o"}, {"rcs", "a.o"}},
      {"ar", "qc lib.a a.o", "", "lib.a", {"a.o"}, {"qc", "a.o"}},
      // Where the members go in the old archive shapes the result: the position member and
      // the count enter the key.
      {"ar", "rb pos.o lib.a new.o", "", "lib.a", {"new.o"}, {"rb", "pos.o", "new.o"}},
      {"ar", "rNa 2 pos.o lib.a new.o", "", "lib.a", {"new.o"}, {"rNa", "2", "pos.o", "new.o"}},
      // GNU ar's "l" takes the library dependencies it records; llvm-ar ignores the letter.
      {"ar", "rcl -lm lib.a a.o", "", "lib.a", {"a.o"}, {"rcl", "-lm", "a.o"}},
      {"ar", "rbl -lz pos.o lib.a a.o", "", "lib.a", {"a.o"}, {"rbl", "-lz", "pos.o", "a.o"}},
      {"llvm-ar", "rcl lib.a a.o", "", "lib.a", {"a.o"}, {"rcl", "a.o"}},
      {"ar",
       "--plugin /p/lto.so ra pos.o lib.a new.o",
       "",
       "lib.a",
       {"new.o"},
       {"ra", "--plugin", "/p/lto.so", "pos.o", "new.o"}},
      {"ar",
       "--plugin /p/lto.so rcs lib.a a.o",
       "",
       "lib.a",
       {"a.o"},
       {"rcs", "--plugin", "/p/lto.so", "a.o"}},
      // The archive keeps each member's file name (a thin one, or "P", the path as given and
      // relative to the archive): the names enter the key.
      {"ar", "rcs lib.a sub/a.o", "", "lib.a", {"sub/a.o"}, {"rcs", "a.o"}},
      {"ar", "rcsP lib.a sub/a.o", "", "lib.a", {"sub/a.o"}, {"rcsP", "sub/a.o"}},
      {"ar", "rcT out/lib.a a.o", "", "out/lib.a", {"a.o"}, {"rcT", "out/lib.a", "a.o"}},
      // "--target" takes no value that begins with "-", so "-x" is the operation.
      {"llvm-ar", "--format=gnu --target -x lib.a a.o", "extract operation (x) not cacheable"},
      {"llvm-ar",
       "--thin rcsD lib.a a.o",
       "",
       "lib.a",
       {"a.o"},
       {"rcsD", "--thin", "lib.a", "a.o"},
       MemberStamps::Zeroed},
      // Long options and dashed letters stand anywhere before "--", also after the letters.
      {"ar", "rcs --thin lib.a a.o", "", "lib.a", {"a.o"}, {"rcs", "--thin", "lib.a", "a.o"}},
      {"ar", "rcs lib.a --thin a.o", "", "lib.a", {"a.o"}, {"rcs", "--thin", "lib.a", "a.o"}},
      {"llvm-ar", "rcs lib.a a.o --thin", "", "lib.a", {"a.o"}, {"rcs", "--thin", "lib.a", "a.o"}},
      {"ar", "-r -c -s lib.a a.o", "", "lib.a", {"a.o"}, {"rcs", "a.o"}},
      {"ar", "-r lib.a -c a.o -s", "", "lib.a", {"a.o"}, {"rcs", "a.o"}},
      {"llvm-ar", "-r -c -s lib.a a.o", "", "lib.a", {"a.o"}, {"rcs", "a.o"}},
      {"ar", "-rc -l-lm lib.a a.o", "", "lib.a", {"a.o"}, {"rcl", "-lm", "a.o"}},
      {"ar", "rc lib.a -- -x.o", "", "lib.a", {"-x.o"}, {"rc", "-x.o"}},
      {"ar", "-r -x lib.a a.o", "extract operation (x) not cacheable"},
      // Letters after modifiers given dashed are an operand, as GNU ar may read them otherwise.
      {"ar", "-c r lib.a a.o", "unsupported operation: c"},
      {"ar", "rlc -lm lib.a a.o", "the letters after \"l\" would be read as its value"},
      {"ar", "t lib.a", "list operation (t) not cacheable"},
      {"ar", "xv lib.a", "extract operation (x) not cacheable"},
      {"ar", "rx lib.a", "extract operation (x) not cacheable"},
      {"ar", "d lib.a a.o", "delete operation (d) not cacheable"},
      {"ar", "p lib.a", "print operation (p) not cacheable"},
      {"ar", "s lib.a", "unsupported operation: s"},
      {"ar", "rcs lib.a", "no input files specified"},
      {"ar", "rcs", "no archive file specified"},
      {"ar", "rb pos.o", "no archive file specified"},
      {"ar", "--plugin p", "no operation specified"},
      {"ar", "", "no arguments"},
      {"ar", "rcs lib.a @objs.rsp", "response file argument not cacheable: @objs.rsp"},
      {"ranlib", "lib.a", "not a recognized archiver: ranlib"},
      {"lib",
       "a.obj b.obj",
       "",
       "a.lib",
       {"a.obj", "b.obj"},
       {"a.obj", "b.obj"},
       MemberStamps::Real,
       ExistingArchive::Replaced},
      {"LIB.EXE",
       "/out:X.lib /brepro a.obj",
       "",
       "X.lib",
       {"a.obj"},
       {"/brepro", "a.obj"},
       MemberStamps::Zeroed,
       ExistingArchive::Replaced},
      {"lib",
       "-OUT:x.lib -nologo -Brepro a.obj",
       "",
       "x.lib",
       {"a.obj"},
       {"-nologo", "-Brepro", "a.obj"},
       MemberStamps::Zeroed,
       ExistingArchive::Replaced},
      {"lib",
       "/def:x.def a.obj",
       "",
       "a.lib",
       {"x.def", "a.obj"},
       {"/def:x.def", "a.obj"},
       MemberStamps::Real,
       ExistingArchive::Replaced},
      {"lib", "/def:x.def /out:x.lib", "no input files specified"},
      {"lib", "/list x.lib", "list operation (/LIST) not cacheable"},
      {"lib", "-extract:m.obj x.lib /list", "extract operation (/EXTRACT) not cacheable"},
      {"lib", "/nologo", "no input files specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.line);
    const auto r = parse_archive_invocation(c.tool, words(c.line));
    if (!c.reason.empty()) {
      // ASSERT rather than EXPECT, as error() may be called only on a result without a value; a
      // failure ends the whole test, so later rows do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().reason, c.reason);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().reason;
    EXPECT_EQ(r->output.path(), c.output);
    EXPECT_EQ(paths_of(r->inputs), c.inputs);
    EXPECT_EQ(r->key_args, c.key_args);
    EXPECT_EQ(r->stamps, c.stamps);
    EXPECT_EQ(r->existing_archive, c.existing);
    // The expected family comes from detection itself, so this checks only that the parser passes
    // it on; the test above pins the names. The dereference holds because a line parses only when
    // detection finds a family.
    EXPECT_EQ(r->family, *detect_archiver_family(c.tool));
  }
  // An empty first argument leaves no letters, but the operands after it carry the scan past "no
  // operation specified", so the refusal ends in the empty letters. The "--plugin p" row has
  // neither letters nor operands and shows the other case.
  const auto empty_op = parse_archive_invocation("ar", Strings{"", "lib.a", "a.o"});
  ASSERT_FALSE(empty_op.has_value());
  EXPECT_EQ(empty_op.error().reason, "unsupported operation: ");
}

// What a run takes from its members' files beyond their bytes, by the stamps in effect, "u", the
// archive already there and the archiver's rules (GNU ar zeroes by default and ignores "u" under
// "D"; llvm-ar zeroes by default and compares dates under both; a custom GNU ar keeps them).
TEST(ParseArchive, StampsRead) {
  // The first flag is `zeroes_by_default`, the second `dates_only_when_real`; both are bool, so a
  // swapped pair would still compile.
  const ArchiverStampRules gnu{true, true};
  const ArchiverStampRules llvm{true, false};
  const ArchiverStampRules real_gnu{false, true};
  struct Case {
    std::string tool;
    std::string line;
    ArchiverStampRules rules;
    ArchiveFile existing;
    StampsRead read;
  };
  // Real stamps are settled first and give `All`, which covers the date "u" needs, as in "ruU".
  // Under zeroed stamps "ruD" gives `Date` only because the archive is present and the llvm rules
  // compare dates regardless; "ru" with no archive has no older copy to compare and gives `None`.
  // "rcs" gives `None` or `All` purely by whether the rules zero by default. The librarian gives
  // `None` before its stamps are looked at, though they are real here.
  const Case cases[] = {
      {"ar", "rcs lib.a a.o", gnu, ArchiveFile::Present, StampsRead::None},
      {"ar", "rcsD lib.a a.o", real_gnu, ArchiveFile::Present, StampsRead::None},
      {"ar", "rcu lib.a a.o", gnu, ArchiveFile::Present, StampsRead::None},
      {"ar", "rcsU lib.a a.o", gnu, ArchiveFile::Absent, StampsRead::All},
      {"ar", "qcSU lib.a a.o", gnu, ArchiveFile::Absent, StampsRead::All},
      {"ar", "rcs lib.a a.o", real_gnu, ArchiveFile::Absent, StampsRead::All},
      {"ar", "rcUD lib.a a.o", real_gnu, ArchiveFile::Absent, StampsRead::None},
      {"llvm-ar", "rcs lib.a a.o", llvm, ArchiveFile::Present, StampsRead::None},
      {"llvm-ar", "ruD lib.a a.o", llvm, ArchiveFile::Present, StampsRead::Date},
      {"llvm-ar", "ru lib.a a.o", llvm, ArchiveFile::Absent, StampsRead::None},
      {"llvm-ar", "ruU lib.a a.o", llvm, ArchiveFile::Present, StampsRead::All},
      {"lib", "a.obj", llvm, ArchiveFile::Present, StampsRead::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.line);
    const auto inv = parse_archive_invocation(c.tool, words(c.line));
    // The reading is dereferenced next, so a refused line must end the test here.
    ASSERT_TRUE(inv.has_value()) << inv.error().reason;
    EXPECT_EQ(stamps_read(*inv, c.rules, c.existing), c.read);
  }
  // Of "s" and "S" the last counts; neither writes the index.
  using Index = ArchiveInvocation::SymbolIndex;
  // Letters other than "s" and "S" do not count, wherever they stand: in "qcsSU" the deciding
  // letter is the "S" before "U", so the index is omitted. "rc" has neither and keeps the default
  // of the struct.
  const std::pair<const char*, Index> indexes[] = {{"rc", Index::Written},
                                                   {"rcs", Index::Written},
                                                   {"rcS", Index::Omitted},
                                                   {"rcSs", Index::Written},
                                                   {"qcsSU", Index::Omitted}};
  for (const auto& [op, index] : indexes)
    EXPECT_EQ(parse_archive_invocation("ar", Strings{op, "lib.a", "a.o"})->index, index) << op;
}

} // namespace
} // namespace kestrum_compiler::parse_archiver
