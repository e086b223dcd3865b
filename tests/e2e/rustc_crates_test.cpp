// Crates rustc finds by name in its "-L" directories, through the running daemon: pairs of real
// rustc runs that differ only in a crate file (rebuilt, a second candidate, deleted), each sent
// twice before the change and once after, with and without a daemon restart in between; and
// the controls that keep equal lines hitting.
#include "bounded_run.hpp"
#include "rustc_fixture.hpp"

namespace e2e {
namespace {

// One pair: the tree `setup` makes gives run A of `line`; `change` makes run B.
struct CratePair {
  const char* what;
  const char* setup;
  std::vector<std::string> line;
  const char* change;
};

const char* const kLibB = "mkdir -p L && printf 'pub fn b() -> i32 { 1 }\\n' > b.rs && "
                          "rustc --crate-type rlib b.rs --out-dir L";
const char* const kRebuildB = "printf 'pub fn b() -> i32 { 2 }\\n' > b.rs && "
                              "rustc --crate-type rlib b.rs --out-dir L";
// Crate m, built against b in L and given by its path; a calls it and names no other crate.
const std::string kMiddleM =
    std::string(kLibB) +
    " && mkdir -p M && printf 'extern crate b;\\npub fn m() -> i32 { b::b() }\\n' > m.rs && "
    "rustc --crate-type rlib m.rs -L L --out-dir M && "
    "printf 'pub fn a() -> i32 { m::m() }\\n' > a.rs && ";
// The same with the file names cargo gives (an extra part after the crate name).
const std::string kMiddleMHashed =
    "mkdir -p L M && printf 'pub fn b() -> i32 { 1 }\\n' > b.rs && "
    "rustc --crate-type rlib b.rs --out-dir L -C extra-filename=-0123456789abcdef && "
    "printf 'extern crate b;\\npub fn m() -> i32 { b::b() }\\n' > m.rs && "
    "rustc --crate-type rlib m.rs -L L --out-dir M -C extra-filename=-fedcba9876543210 && "
    "printf 'pub fn a() -> i32 { m::m() }\\n' > a.rs && ";
const char* const kRebuildBHashed =
    "printf 'pub fn b() -> i32 { 2 }\\n' > b.rs && "
    "rustc --crate-type rlib b.rs --out-dir L -C extra-filename=-0123456789abcdef";
// Crate m found by name in a crate directory.
const std::string kMiddleMByName =
    std::string(kLibB) +
    " && mkdir -p M && printf 'extern crate b;\\npub fn m() -> i32 { b::b() }\\n' > m.rs && "
    "rustc --crate-type rlib m.rs -L L --out-dir M && "
    "printf 'extern crate m;\\npub fn a() -> i32 { m::m() }\\n' > a.rs && ";

std::vector<std::string> line_with(std::vector<std::string> extra) {
  std::vector<std::string> line{"--crate-type",         "rlib", "--edition", "2021",
                                "--emit=link,dep-info", "a.rs", "--out-dir", "out"};
  line.insert(line.end(), extra.begin(), extra.end());
  return line;
}

std::vector<CratePair> crate_pairs() {
  return {
      {"an extern crate rebuilt",
       "printf 'extern crate b;\\npub fn a() -> i32 { b::b() }\\n' > a.rs && ",
       line_with({"-L", "L"}), kRebuildB},
      {"a renamed extern crate rebuilt",
       "printf 'extern crate b as bee;\\npub fn a() -> i32 { bee::b() }\\n' > a.rs && ",
       line_with({"-Lcrate=L"}), kRebuildB},
      {"a crate named by a bare --extern rebuilt",
       "printf 'pub fn a() -> i32 { b::b() }\\n' > a.rs && ",
       line_with({"--extern", "b", "-Lall=L"}), kRebuildB},
      {"a crate a #[path] module names rebuilt",
       "mkdir -p inner && printf 'extern crate b;\\npub fn x() -> i32 { b::b() }\\n' > inner/x.rs "
       "&& printf '#[path = \"inner/x.rs\"]\\nmod x;\\npub fn a() -> i32 { x::x() }\\n' > a.rs && ",
       line_with({"-L", "L"}), kRebuildB},
      {"a second candidate in an earlier directory",
       "mkdir -p E && printf 'extern crate b;\\npub fn a() -> i32 { b::b() }\\n' > a.rs && ",
       line_with({"-L", "E", "-L", "L"}),
       "printf 'pub fn b() -> i32 { 3 }\\n' > b2.rs && "
       "rustc --crate-type rlib --crate-name b b2.rs --out-dir E -C extra-filename=-two"},
      {"a -L directory that is a symbolic link, pointed elsewhere",
       "mkdir -p L1 L2 && ln -s L1 L && printf 'extern crate b;\\npub fn a() -> i32 { b::b() }\\n' "
       "> a.rs && ",
       line_with({"-L", "L"}),
       "printf 'pub fn b() -> i32 { 5 }\\n' > b.rs && rustc --crate-type rlib b.rs --out-dir L2 && "
       "ln -sfn L2 L"},
      {"the crate deleted", "printf 'extern crate b;\\npub fn a() -> i32 { b::b() }\\n' > a.rs && ",
       line_with({"-L", "L"}), "rm L/libb.rlib"},
      {"a standard crate appearing in a directory (the prelude's std)",
       "printf 'pub fn a() -> i32 { 4 }\\n' > a.rs && ", line_with({"-L", "L"}),
       "printf 'pub fn s() {}\\n' > fake.rs && "
       "rustc --crate-type rlib --crate-name std fake.rs --out-dir L -C extra-filename=-fake"},
  };
}

// Crates that crates given by path were built against, which rustc finds by name in the -L
// directories.
std::vector<CratePair> dependency_pairs() {
  return {
      {"a crate a given dependency needs rebuilt (the dependency not)", kMiddleM.c_str(),
       line_with({"--extern", "m=M/libm.rlib", "-L", "dependency=L"}), kRebuildB},
      {"a crate a given dependency needs deleted", kMiddleM.c_str(),
       line_with({"--extern", "m=M/libm.rlib", "-L", "dependency=L"}), "rm L/libb.rlib"},
      {"a crate of a crate with cargo's file names rebuilt", kMiddleMHashed.c_str(),
       line_with({"--extern", "m=M/libm-fedcba9876543210.rlib", "-L", "dependency=L"}),
       kRebuildBHashed},
      {"a crate of a crate found by name rebuilt", kMiddleMByName.c_str(),
       line_with({"-L", "crate=M", "-L", "dependency=L"}), kRebuildB},
  };
}

class RustcCrates : public RustcDaemonTest {
protected:
  // Makes the tree in `dir` (`setup`, then lib b in L) and runs `line` plainly there.
  RustcRun plain_start(const fs::path& dir, const std::string& setup,
                       const std::vector<std::string>& line) {
    fs::create_directories(dir / "out");
    EXPECT_EQ(sh(setup + kLibB, dir), 0);
    const RustcRun plain_a = plain(dir, line);
    EXPECT_EQ(plain_a.exit_code, 0) << plain_a;
    return plain_a;
  }
  void pairs(Restart restart, const std::vector<CratePair>& table = crate_pairs()) {
    std::vector<Pair> with_b;
    for (const CratePair& p : table)
      with_b.push_back({p.what, std::string(p.setup) + kLibB, p.line, p.change});
    check_pairs(restart == Restart::Yes ? "r" : "n", with_b, restart);
  }
};

TEST_F(RustcCrates, ACrateFileChangeInALDirectoryMisses) {
  pairs(Restart::No);
}

TEST_F(RustcCrates, TheSameVerdictsAfterARestart) {
  pairs(Restart::Yes);
}

// rustc finds the crates that a crate given by path (or found by name) was built against by name
// and hash in its dependency directories, which the given crate's metadata names: a rebuilt or
// deleted one makes plain rustc fail, and so does the line through the daemon; also after a
// restart.
TEST_F(RustcCrates, ACrateAGivenCrateNeedsIsAnInput) {
  pairs(Restart::No, dependency_pairs());
}

TEST_F(RustcCrates, ACrateAGivenCrateNeedsIsAnInputAfterARestart) {
  pairs(Restart::Yes, dependency_pairs());
}

// Files that are no candidate for any crate the line names leave it hitting: an unrelated file
// and another crate in the directory, and a standard crate in a "dependency=" directory, where
// rustc looks only for the crates of crates (plain rustc gives the same library).
TEST_F(RustcCrates, UnrelatedFilesInTheDirectoriesStillHit) {
  const fs::path dir = work_ / "c";
  const auto line = line_with({"-L", "L", "-L", "dependency=D"});
  const RustcRun plain_a = plain_start(
      dir, "mkdir -p D && printf 'extern crate b;\\npub fn a() -> i32 { b::b() }\\n' > a.rs && ",
      line);
  ASSERT_EQ(plain_a.exit_code, 0);
  ASSERT_FALSE(through_daemon(dir, line).cached);
  ASSERT_TRUE(through_daemon(dir, line).cached);
  const char* changes[] = {
      "echo notes > L/notes.txt",
      "printf 'pub fn o() {}\\n' > o.rs && rustc --crate-type rlib o.rs --out-dir L",
      "printf 'pub fn s() {}\\n' > fake.rs && "
      "rustc --crate-type rlib --crate-name std fake.rs --out-dir D -C extra-filename=-fake",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    ASSERT_EQ(sh(change, dir), 0);
    settle();
    EXPECT_TRUE(plain(dir, line).same_as(plain_a));
    const RustcRun again = through_daemon(dir, line);
    EXPECT_TRUE(again.cached) << again;
    EXPECT_TRUE(again.same_as(plain_a)) << again;
  }
  restart_daemon();
  EXPECT_TRUE(through_daemon(dir, line).cached) << "after the restart";
}

// Crates in the dependency directory that no loaded crate was built against leave the line
// hitting.
TEST_F(RustcCrates, OtherCratesInTheDependencyDirectoryStillHit) {
  const Pair pair{"another crate built into the dependency directory", kMiddleM + kLibB,
                  line_with({"--extern", "m=M/libm.rlib", "-L", "dependency=L"}),
                  "printf 'pub fn o() {}\\n' > o.rs && rustc --crate-type rlib o.rs --out-dir L"};
  check_still_hits(work_ / "o", pair);
}

// A crate whose name a macro makes is looked for in the directories like any other, but the
// text does not tell which: such a result is never stored.
TEST_F(RustcCrates, ACrateNamedByAMacroIsNeverStored) {
  const fs::path dir = work_ / "m";
  const auto line = line_with({"-L", "L"});
  const RustcRun plain_a = plain_start(dir,
                                       "printf 'macro_rules! load { ($n:ident) => { extern crate "
                                       "$n; } }\\nload!(b);\\npub fn a() -> i32 { b::b() }\\n' "
                                       "> a.rs && ",
                                       line);
  ASSERT_EQ(plain_a.exit_code, 0);
  for (int i = 0; i < 2; ++i) {
    const RustcRun run = through_daemon(dir, line);
    EXPECT_FALSE(run.cached) << run;
    EXPECT_TRUE(run.same_as(plain_a)) << run;
  }
}

} // namespace
} // namespace e2e
