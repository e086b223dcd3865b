// What the daemon does to the files a line writes, against what the real tool does to them when
// the caller runs it plainly: their permission bits under the caller's umask (the daemon runs
// under another), a depfile or an archive already there (its bits kept, also a read-only one),
// and output paths that are symbolic links or files with a second hard link (compilers and ar
// write a depfile or an archive in place, through the link, so every name sees the new bytes;
// objects and programs are made anew). Every line goes through kestrum-launch under a shell's
// umask, as a build runs it, once as a miss and once as a hit, and must leave exactly the state
// the plain line leaves; the Make build does the same for a whole project.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What a name in the row's folder holds after a line: its kind, permission bits and bytes, and
// for a link where it leads. (Not its count of names: a hit may link an object to its payload.)
std::string state_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(p).native();
  char bits[8];
  std::snprintf(bits, sizeof bits, "%03o", static_cast<unsigned>(st.st_mode & 0777));
  const std::string bytes = read_file(p);
  return std::string("file ") + bits + " bytes " + std::to_string(bytes.size()) + " " +
         std::to_string(std::hash<std::string>{}(bytes));
}

struct Row {
  std::string name;
  std::string command;            // run in the row's folder, the sources in ../../src
  std::vector<std::string> names; // what the state compares: outputs, link targets, other names
  std::string before;             // shell commands that lay the folder out before each run
};

class OutputModes : public ::testing::Test {
protected:
  void SetUp() override {
    // The daemon's own umask, which no client here has.
    old_mask_ = ::umask(022);
    daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
    src_ = home_.root() / "src";
    fs::create_directories(src_);
    write_file(src_ / "a.c", "#include \"a.h\"\nint a(void) { return A; }\n");
    write_file(src_ / "a.h", "#define A 1\n");
    write_file(src_ / "main.c", "int main(void) { return 0; }\n");
    write_file(src_ / "f.c", "int f(void) { return 2; }\n");
    write_file(src_ / "g.c", "int g(void) { return 3; }\n");
    write_file(src_ / "m.rs", "pub fn m() -> u32 { 4 }\n");
    const std::string objects = "gcc -c main.c -o main.o && gcc -c -fPIC f.c -o f.o && "
                                "gcc -c -fPIC g.c -o g.o && ar rcs old.a g.o";
    ASSERT_EQ(sh(objects, src_).status, 0);
  }
  void TearDown() override {
    if (daemon_) {
      const Request shutdown{Request::Shutdown{}};
      (void)exchange(home_.endpoint(), shutdown);
      (void)daemon_->wait_exit();
    }
    ::umask(old_mask_);
  }

  RunResult sh(const std::string& command, const fs::path& cwd) const {
    return run_bounded({{"sh", "-c", command}, home_.environment(), cwd.native(), 180s});
  }
  // The line under `mask`, plainly or through the launcher.
  RunResult line(const std::string& mask, const std::string& command, const fs::path& cwd,
                 bool launched) const {
    const std::string run = launched ? quoted(KESTRUM_LAUNCH_EXE) + " " + command : command;
    return sh("umask " + mask + " && " + run, cwd);
  }
  // Hits of compiles and links so far.
  std::uint64_t hits() const {
    const Response r = exchange(home_.endpoint(), Request{Request::Status{}});
    const auto* s = r.get_if<Response::Status>();
    return s ? s->status.cache_hits + s->status.link_hits : 0;
  }

  // Runs `row` plainly, then through the launcher twice (a miss, then a hit), each time from the
  // folder as `row.before` lays it out: the exit code and the state of every name must be the
  // plain run's each time.
  void expect_plain(const fs::path& base, const std::string& mask, const Row& row) {
    SCOPED_TRACE(row.name + " under umask " + mask);
    // One folder for all three runs: a tool may write its folder into the output (rustc).
    const auto run = [&](bool launched) {
      const fs::path dir = base / (row.name + "." + mask);
      fs::remove_all(dir);
      fs::create_directories(dir);
      if (!row.before.empty()) {
        const RunResult laid = sh(row.before, dir);
        EXPECT_EQ(laid.status, 0) << row.before << laid.err;
      }
      const RunResult r = line(mask, row.command, dir, launched);
      std::map<std::string, std::string> state;
      state["exit"] = std::to_string(r.status);
      for (const std::string& n : row.names) state[n] = state_of(dir / n);
      return std::pair(state, r.err);
    };
    const auto [plain, plain_err] = run(false);
    const auto [missed, miss_err] = run(true);
    EXPECT_EQ(missed, plain) << "the miss; plain said: " << plain_err << "\nit said: " << miss_err;
    const std::uint64_t before = hits();
    const auto [hit, hit_err] = run(true);
    EXPECT_EQ(hit, plain) << "the hit; plain said: " << plain_err << "\nit said: " << hit_err;
    if (plain.at("exit") == "0") {
      EXPECT_EQ(hits(), before + 1) << "the second run is a hit: " << hit_err << "\n"
                                    << daemon_->log_text();
    }
  }

  TempHome home_;
  std::optional<DaemonProcess> daemon_;
  fs::path src_;
  mode_t old_mask_ = 022;
};

// What the daemon's rules rest on, as the real tools behave: the bits a new output gets (0666,
// or 0777 for what the linker makes, less the umask), what stays of a file already there (the
// compilers and ar keep a depfile's and an archive's bits; objects and programs are made anew),
// and whether a symbolic link at the output stays (depfiles and archives are written through it).
TEST_F(OutputModes, TheRealToolsMakeTheirOutputsSo) {
  struct Case {
    std::string command;
    std::string output;
    std::string before; // lays the folder out
    std::string expect; // state_of's kind and bits of `output`, "link" for a link that stayed
  };
  const std::vector<Case> cases = {
      {"gcc -c ../../src/a.c -o x", "x", "", "file 600"},
      {"clang -c ../../src/a.c -o x", "x", "", "file 600"},
      {"gcc -c ../../src/a.c -o a.o -MD -MF x", "x", "", "file 600"},
      {"clang -c ../../src/a.c -o a.o -MD -MF x", "x", "", "file 600"},
      {"gcc ../../src/main.o -o x", "x", "", "file 700"},
      {"gcc -shared ../../src/f.o -o x", "x", "", "file 700"},
      {"ar rcs x ../../src/f.o", "x", "", "file 600"},
      {"rustc --crate-type rlib --edition 2021 ../../src/m.rs -o x", "x", "", "file 600"},
      {"gcc -c ../../src/a.c -o x", "x", "echo old > x && chmod 0644 x", "file 600"},
      {"gcc ../../src/main.o -o x", "x", "echo old > x && chmod 0644 x", "file 700"},
      {"gcc -c ../../src/a.c -o a.o -MD -MF x", "x", "echo old > x && chmod 0644 x", "file 644"},
      {"clang -c ../../src/a.c -o a.o -MD -MF x", "x", "echo old > x && chmod 0644 x", "file 644"},
      {"ar rcs x ../../src/f.o", "x", "cp ../../src/old.a x && chmod 0644 x", "file 644"},
      {"gcc -c ../../src/a.c -o x", "x", "echo old > t && ln -s t x", "file 600"},
      {"gcc ../../src/main.o -o x", "x", "echo old > t && ln -s t x", "file 700"},
      {"gcc -c ../../src/a.c -o a.o -MD -MF x", "x", "echo old > t && ln -s t x", "link"},
      {"ar rcs x ../../src/f.o", "x", "cp ../../src/old.a t && ln -s t x", "link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " after: " + c.before);
    const fs::path dir = home_.root() / "tools" / std::to_string(n++);
    fs::create_directories(dir);
    if (!c.before.empty()) {
      ASSERT_EQ(sh(c.before, dir).status, 0);
    }
    ASSERT_EQ(line("077", c.command, dir, false).status, 0);
    const std::string got = state_of(dir / c.output);
    EXPECT_EQ(got.substr(0, c.expect == "link" ? 4 : 8), c.expect) << got;
  }
}

// Each kind of line under a strict and a group-sharing umask, the daemon under 022: new outputs
// get 0666 or 0777 less the caller's umask, on the miss and on the hit; a depfile or an archive
// already there keeps its bits, a read-only one too (root's plain run writes it, another user's
// fails, and so must the daemon's).
TEST_F(OutputModes, EveryOutputGetsThePlainRunsBits) {
  const std::vector<Row> rows = {
      {"gcc-compile", "gcc -c ../../src/a.c -o a.o -MD -MF a.d", {"a.o", "a.d"}, ""},
      {"clang-compile-mmd", "clang -c ../../src/a.c -o a.o -MMD -MF a.d", {"a.o", "a.d"}, ""},
      {"gcc-link", "gcc ../../src/main.o -o app", {"app"}, ""},
      {"gcc-shared", "gcc -shared ../../src/f.o -o libf.so", {"libf.so"}, ""},
      {"ar-new", "ar rcs libx.a ../../src/f.o", {"libx.a"}, ""},
      {"rustc-rlib",
       "rustc --crate-name m --crate-type rlib --edition 2021 --emit=dep-info,metadata,link "
       "../../src/m.rs --out-dir .",
       {"libm.rlib", "libm.rmeta", "m.d"},
       ""},
      {"compile-over-old-files",
       "gcc -c ../../src/a.c -o a.o -MD -MF a.d",
       {"a.o", "a.d"},
       "echo old > a.o && echo old > a.d && chmod 0640 a.o a.d"},
      {"compile-over-read-only-depfile",
       "gcc -c ../../src/a.c -o a.o -MD -MF a.d",
       {"a.o", "a.d"},
       "echo old > a.d && chmod 0444 a.d"},
      {"ar-over-old-archive",
       "ar rcs libx.a ../../src/f.o",
       {"libx.a"},
       "cp ../../src/old.a libx.a && chmod 0640 libx.a"},
      {"ar-over-read-only-archive",
       "ar rcs libx.a ../../src/f.o",
       {"libx.a"},
       "cp ../../src/old.a libx.a && chmod 0444 libx.a"},
  };
  for (const char* mask : {"077", "002"})
    for (const Row& row : rows) expect_plain(home_.root() / "modes", mask, row);
}

// Output paths that are symbolic links or files with a second name: a depfile and an archive
// are written where the link leads (the link stays; a link to nothing makes its target) and in
// place (the other name sees the new bytes); an object and a program are made anew in place of
// the link or the name, the old file left as it was.
TEST_F(OutputModes, OutputsThatAreLinksEndAsThePlainToolLeavesThem) {
  const std::string old = "echo old > kept && ";
  const std::string archive = "cp ../../src/old.a kept && ";
  const std::vector<Row> rows = {
      {"object-symlink", "gcc -c ../../src/a.c -o a.o", {"a.o", "kept"}, old + "ln -s kept a.o"},
      {"depfile-symlink",
       "gcc -c ../../src/a.c -o a.o -MD -MF a.d",
       {"a.o", "a.d", "kept"},
       old + "ln -s kept a.d"},
      {"depfile-symlink-mmd",
       "gcc -c ../../src/a.c -o a.o -MMD -MF a.d",
       {"a.o", "a.d", "kept"},
       old + "ln -s kept a.d"},
      {"depfile-dangling-symlink",
       "gcc -c ../../src/a.c -o a.o -MD -MF a.d",
       {"a.o", "a.d", "made"},
       "ln -s made a.d"},
      {"depfile-hard-link",
       "clang -c ../../src/a.c -o a.o -MD -MF a.d",
       {"a.o", "a.d", "kept"},
       old + "ln kept a.d"},
      {"program-symlink", "gcc ../../src/main.o -o app", {"app", "kept"}, old + "ln -s kept app"},
      {"program-hard-link", "gcc ../../src/main.o -o app", {"app", "kept"}, old + "ln kept app"},
      {"archive-symlink",
       "ar rcs libx.a ../../src/f.o",
       {"libx.a", "kept"},
       archive + "ln -s kept libx.a"},
      {"archive-hard-link",
       "ar rcs libx.a ../../src/f.o",
       {"libx.a", "kept"},
       archive + "ln kept libx.a"},
  };
  for (const Row& row : rows) expect_plain(home_.root() / "links", "022", row);
}

// A whole Make build through the launcher under umask 077, from a clean tree (misses) and again
// (hits), with the depfile of one unit a link into a kept folder and the archive a second name
// of a kept copy: every file of the tree ends as the plain build leaves it.
TEST_F(OutputModes, AMakeBuildThroughTheLauncherLeavesThePlainBuildsTree) {
  const fs::path root = home_.root() / "proj";
  const auto lay_out = [&] {
    fs::remove_all(root);
    fs::create_directories(root / "obj");
    fs::create_directories(root / "kept");
    write_file(root / "Makefile", "CC ?= gcc\n"
                                  "AR ?= ar\n"
                                  "app: obj/main.o libu.a\n"
                                  "\t$(CC) -o $@ obj/main.o libu.a\n"
                                  "libu.a: obj/u.o obj/v.o\n"
                                  "\t$(AR) rcs $@ $^\n"
                                  "obj/%.o: %.c\n"
                                  "\t$(CC) -MMD -MP -c $< -o $@\n"
                                  "-include obj/main.d obj/u.d obj/v.d\n");
    write_file(root / "main.c", "#include \"u.h\"\nint main(void) { return u() - 3; }\n");
    write_file(root / "u.h", "int u(void);\nint v(void);\n");
    write_file(root / "u.c", "#include \"u.h\"\nint u(void) { return v() + 1; }\n");
    write_file(root / "v.c", "#include \"u.h\"\nint v(void) { return 2; }\n");
    ASSERT_EQ(sh("echo 'old:' > kept/u.d && ln -s ../kept/u.d obj/u.d && "
                 "cp ../src/old.a kept/libu.a && ln kept/libu.a libu.a && touch -d 2000-01-01 "
                 "kept/libu.a kept/u.d",
                 root)
                  .status,
              0);
  };
  const char* names[] = {"app",        "libu.a",  "obj/main.o", "obj/u.o",  "obj/v.o",
                         "obj/main.d", "obj/u.d", "obj/v.d",    "kept/u.d", "kept/libu.a"};
  const auto build = [&](bool launched) {
    std::string command = "make";
    if (launched) {
      const std::string l = KESTRUM_LAUNCH_EXE;
      command += " " + quoted("CC=" + l + " gcc") + " " + quoted("AR=" + l + " ar");
    }
    const RunResult r = sh("umask 077 && " + command, root);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> state;
    for (const char* n : names) state[n] = state_of(root / n);
    return state;
  };
  lay_out();
  const auto plain = build(false);
  EXPECT_EQ(plain.at("obj/main.o").substr(0, 8), "file 600") << "the plain build's own bits";
  lay_out();
  EXPECT_EQ(build(true), plain) << "misses";
  const std::uint64_t before = hits();
  lay_out();
  EXPECT_EQ(build(true), plain) << "hits";
  EXPECT_EQ(hits(), before + 5) << "the three compiles, the archive and the link hit";
}

} // namespace
} // namespace e2e
