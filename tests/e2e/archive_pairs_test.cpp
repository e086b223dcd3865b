// Archive lines whose bytes depend on more than their members' bytes and names: real stamps
// record each member's date, owner and mode; "u" compares dates with the archive's copies; a
// thin archive written onto an old one makes its symbol index from the old members' files. Each
// row is a real pair: the line run plainly before and after a change gives two archives, and
// through the daemon each must come back as the plain run made it. Control rows change what the
// archiver does not read and must keep hitting.
#include <unistd.h>

#include "link_fixture.hpp"

namespace e2e {
namespace {

struct ArchiveRow {
  std::string name;
  std::string tool; // "ar", "llvm-ar"
  // Shell commands in the row's folder: the members, and "start.a" when the line writes onto
  // an archive that is there before it.
  std::string setup;
  std::vector<std::string> line; // writes "lib.a"
  std::string change;
  enum class Kind { Pair, Control } kind = Kind::Pair;
};

class ArchivePairs : public Linking {
protected:
  // The line run plainly from the row's starting archive; its archive.
  std::string plain(const ArchiveRow& row, const fs::path& dir) {
    prepare(dir);
    std::string command = row.tool;
    for (const std::string& a : row.line) command += " '" + a + "'";
    EXPECT_EQ(sh(command + " 2>/dev/null", dir), 0) << command;
    return read_all(dir / "lib.a");
  }
  // The line through the daemon from the row's starting archive: "hit" or "miss".
  std::string through_daemon(const ArchiveRow& row, const fs::path& dir) {
    prepare(dir);
    const Linked r = link(row.tool, row.line, {}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r.cached ? "hit" : "miss";
  }
  void prepare(const fs::path& dir) {
    ASSERT_EQ(sh("rm -f lib.a && { [ ! -e start.a ] || cp -p start.a lib.a; }", dir), 0);
  }
  void run(const ArchiveRow& row) {
    SCOPED_TRACE(row.name);
    const fs::path dir = work_ / row.name;
    fs::create_directories(dir);
    ASSERT_EQ(sh(row.setup, dir), 0) << row.setup;
    const std::string a = plain(row, dir);
    EXPECT_EQ(through_daemon(row, dir), "miss");
    EXPECT_EQ(through_daemon(row, dir), "hit");
    EXPECT_EQ(read_all(dir / "lib.a"), a);
    ASSERT_EQ(sh(row.change, dir), 0) << row.change;
    const std::string b = plain(row, dir);
    if (row.kind == ArchiveRow::Kind::Control) {
      ASSERT_EQ(a, b) << "the change is seen";
      EXPECT_EQ(through_daemon(row, dir), "hit");
      EXPECT_EQ(read_all(dir / "lib.a"), a);
      return;
    }
    ASSERT_NE(a, b) << "no pair";
    EXPECT_EQ(through_daemon(row, dir), "miss");
    EXPECT_EQ(read_all(dir / "lib.a"), b);
    EXPECT_EQ(through_daemon(row, dir), "hit");
  }
};

// Two members; "S" leaves out the symbol index, whose header holds the time of the run under
// real stamps, so that equal runs give equal bytes.
constexpr const char* kMembers = "echo 'int f(void) { return 1; }' > a.c && "
                                 "echo 'int g(void) { return 2; }' > b.c && gcc -c a.c b.c && "
                                 "touch -d '2010-01-01 10:00' a.o b.o";

TEST_F(ArchivePairs, WhatTheArchiverReadsOfItsMembersFiles) {
  using Kind = ArchiveRow::Kind;
  const std::string touch_a = "touch -d '2011-02-03 04:05' a.o";
  std::vector<ArchiveRow> rows = {
      {"touched-real", "ar", kMembers, {"rcSU", "lib.a", "a.o", "b.o"}, touch_a},
      {"chmod-real", "ar", kMembers, {"qcSU", "lib.a", "a.o", "b.o"}, "chmod 600 b.o"},
      {"touched-real-llvm", "llvm-ar", kMembers, {"rcSU", "lib.a", "a.o"}, touch_a},
      {"chmod-real-llvm", "llvm-ar", kMembers, {"rcSU", "lib.a", "b.o"}, "chmod 640 b.o"},
      // llvm-ar compares dates for "u" under zeroed stamps too: an old copy in the archive,
      // recorded with its real date, stays while the file is older and goes once it is newer.
      {"newer-only-llvm",
       "llvm-ar",
       std::string(kMembers) + " && llvm-ar rcU start.a a.o && "
                               "echo 'int f(void) { return 7; }' > a.c && gcc -c a.c && "
                               "touch -d '2005-01-01' a.o",
       {"ruD", "lib.a", "a.o"},
       "touch -d '2020-01-01' a.o"},
      // A thin archive written onto an old one makes its index from the files the old one
      // names, here b.o rebuilt to define another symbol.
      {"thin-onto-old",
       "ar",
       std::string(kMembers) + " && ar rcT start.a a.o b.o",
       {"rcT", "lib.a", "a.o"},
       "echo 'int h(void) { return 2; }' > b.c && gcc -c b.c"},
      // A thin archive given a thin one takes the members it names, and llvm-ar's "L" adds
      // them: both read the members' files.
      {"thin-input",
       "ar",
       std::string(kMembers) + " && ar rcT inner.a b.o",
       {"rcT", "lib.a", "a.o", "inner.a"},
       "echo 'int h(void) { return 2; }' > b.c && gcc -c b.c"},
      {"contents-of-thin-llvm",
       "llvm-ar",
       std::string(kMembers) + " && llvm-ar rcT inner.a b.o",
       {"qcL", "lib.a", "a.o", "inner.a"},
       "echo 'int h(void) { return 22; }' > b.c && gcc -c b.c"},
      // Long options after the letters and dashed letters are read as the archiver reads them.
      {"thin-after-letters",
       "ar",
       kMembers,
       {"rcs", "--thin", "lib.a", "a.o"},
       "echo 'int h(void) { return 2; }' > a.c && gcc -c a.c"},
      {"dashed-letters",
       "ar",
       kMembers,
       {"-r", "-c", "-s", "lib.a", "a.o"},
       "echo 'int h(void) { return 2; }' > a.c && gcc -c a.c && touch -d '2010-01-01 10:00' a.o"},
      {"dashed-letters-llvm",
       "llvm-ar",
       kMembers,
       {"-r", "-c", "-s", "lib.a", "--thin", "a.o"},
       "echo 'int h(void) { return 2; }' > a.c && gcc -c a.c"},
      // Zeroed stamps, by the line or by default: dates and modes are not read, and GNU ar
      // ignores "u" under them.
      {"touched-default", "ar", kMembers, {"rcs", "lib.a", "a.o", "b.o"}, touch_a, Kind::Control},
      {"chmod-zeroed", "ar", kMembers, {"rcsD", "lib.a", "a.o"}, "chmod 600 a.o", Kind::Control},
      {"newer-only-gnu",
       "ar",
       std::string(kMembers) + " && ar rcs start.a a.o b.o",
       {"rcu", "lib.a", "a.o"},
       touch_a,
       Kind::Control},
      {"thin-after-letters-touched",
       "ar",
       kMembers,
       {"rcs", "--thin", "lib.a", "b.o"},
       "touch -d '2011-02-03 04:05' b.o",
       Kind::Control},
      {"touched-llvm-default",
       "llvm-ar",
       kMembers,
       {"rcs", "lib.a", "a.o"},
       touch_a,
       Kind::Control},
  };
  // Real stamps hold the owner too; only root can give a file away.
  if (::geteuid() == 0)
    rows.push_back({"chown-real", "ar", kMembers, {"rcSU", "lib.a", "a.o"}, "chown 4321:4321 a.o"});
  for (const ArchiveRow& row : rows) run(row);
}

} // namespace
} // namespace e2e
