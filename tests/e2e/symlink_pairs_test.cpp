// Symbolic links on the way to an input, end to end: pairs of real compiles and links that differ
// only in where one link leads. Plain A and plain B differ; A through the daemon hits on its
// second run (and after its link's target is merely touched); B through the daemon gives plain
// B's outputs, exit code and stderr; the same with a daemon restart between A and B.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "test_daemon.hpp"
#include "testing/files.hpp"
#include "tool_env.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

// What one run gave: exit code, stderr and the output file's bytes.
using Outcome = FileOutcome;

// One pair: a tree whose link leads to A, the line run in it, and the retargeting to B.
struct Pair {
  std::string name;
  Via kind = Via::Compile;
  std::string tool;
  std::function<void(const fs::path&)> make; // writes the tree's files
  std::vector<std::string> line;
  std::string output; // the file the line writes, relative to the tree
  std::string link;   // the link, relative to the tree, and its two targets
  std::string target_a, target_b;
  std::string touched; // a file the link leads to, touched without change (a control)
};

void sh(const std::string& command, const fs::path& dir) {
  const std::string line = "cd " + shell_quoted(dir.native()) + " && " + command;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

void retarget(const fs::path& dir, const std::string& link, const std::string& target) {
  sh("ln -sfn " + shell_quoted(target) + " " + shell_quoted(link), dir);
}

std::vector<Pair> compile_pairs(const std::string& cc) {
  auto files = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    return [list = std::vector<std::pair<const char*, const char*>>(list)](const fs::path& d) {
      for (const auto& [rel, text] : list) write_file(d / rel, text);
    };
  };
  std::vector<Pair> out;
  {
    auto base = files({{"incA/h.h", "#define V 1\n"},
                       {"incB/h.h", "#define V 2\n"},
                       {"a.c", "#include <h.h>\nint v = V;\n"}});
    out.push_back({"symlinked -I directory",
                   Via::Compile,
                   cc,
                   base,
                   {"-c", "a.c", "-o", "a.o", "-Iinc"},
                   "a.o",
                   "inc",
                   "incA",
                   "incB",
                   "incA/h.h"});
  }
  {
    auto base = files({{"vA/sub/h.h", "#define V 1\n"},
                       {"vB/sub/h.h", "#define V 2\n"},
                       {"a.c", "#include \"mid/sub/h.h\"\nint v = V;\n"}});
    out.push_back({"link in the middle of an include path",
                   Via::Compile,
                   cc,
                   [base](const fs::path& d) {
                     base(d);
                     fs::create_directories(d / "top");
                   },
                   {"-c", "a.c", "-o", "a.o", "-Itop"},
                   "a.o",
                   "top/mid",
                   "../vA",
                   "../vB",
                   "vA/sub/h.h"});
  }
  {
    auto base = files({{"hA.h", "#define V 1\n"},
                       {"hB.h", "#define V 2\n"},
                       {"a.c", "#include \"h.h\"\nint v = V;\n"}});
    out.push_back({"symlinked header",
                   Via::Compile,
                   cc,
                   [base](const fs::path& d) {
                     base(d);
                     fs::create_directories(d / "inc");
                   },
                   {"-c", "a.c", "-o", "a.o", "-Iinc"},
                   "a.o",
                   "inc/h.h",
                   "../hA.h",
                   "../hB.h",
                   "hA.h"});
  }
  {
    auto base = files({{"srcA.c", "int v = 1;\n"}, {"srcB.c", "int v = 2;\n"}});
    out.push_back({"symlinked source",
                   Via::Compile,
                   cc,
                   base,
                   {"-c", "a.c", "-o", "a.o"},
                   "a.o",
                   "a.c",
                   "srcA.c",
                   "srcB.c",
                   "srcA.c"});
  }
  // The objects and libraries a link reads, built plainly first.
  auto objects = [cc](const fs::path& d) {
    write_file(d / "main.c", "int f(void);\nint main(void) { return f(); }\n");
    write_file(d / "fa.c", "int f(void) { return 1; }\n");
    write_file(d / "fb.c", "int f(void) { return 2; }\n");
    sh(cc + " -c main.c fa.c fb.c && ar rcs libfa.a fa.o && ar rcs libfb.a fb.o", d);
  };
  out.push_back({"symlinked object given to the driver",
                 Via::Link,
                 cc,
                 objects,
                 {"main.o", "f.o", "-o", "prog"},
                 "prog",
                 "f.o",
                 "fa.o",
                 "fb.o",
                 "fa.o"});
  out.push_back({"symlinked library given to the driver",
                 Via::Link,
                 cc,
                 objects,
                 {"main.o", "-L.", "-lf", "-o", "prog"},
                 "prog",
                 "libf.a",
                 "libfa.a",
                 "libfb.a",
                 "libfa.a"});
  return out;
}

std::vector<Pair> other_pairs() {
  std::vector<Pair> out;
  out.push_back({"symlinked object given to ld",
                 Via::Link,
                 "ld",
                 [](const fs::path& d) {
                   write_file(d / "fa.c", "int f(void) { return 1; }\n");
                   write_file(d / "fb.c", "int f(void) { return 2; }\n");
                   write_file(d / "g.c", "int g(void) { return 3; }\n");
                   sh("gcc -c fa.c fb.c g.c", d);
                 },
                 {"-r", "g.o", "f.o", "-o", "whole.o"},
                 "whole.o",
                 "f.o",
                 "fa.o",
                 "fb.o",
                 "fa.o"});
  if (have("rustc"))
    out.push_back({"rustc module file reached through a link",
                   Via::Compile,
                   "rustc",
                   [](const fs::path& d) {
                     write_file(d / "src/lib.rs", "mod util;\npub fn f() -> usize { util::g() }\n");
                     write_file(d / "src/utilA.rs", "pub fn g() -> usize { 1 }\n");
                     write_file(d / "src/utilB.rs", "pub fn g() -> usize { 22 }\n");
                     fs::create_directories(d / "out");
                   },
                   // The line asks for the dep-info itself, so the daemon adds no output that
                   // would enter the crate hash.
                   {"--crate-name", "demo", "--crate-type", "lib", "--edition", "2021",
                    "--emit=dep-info,link", "src/lib.rs", "--out-dir", "out"},
                   "out/libdemo.rlib",
                   "src/util.rs",
                   "utilA.rs",
                   "utilB.rs",
                   "src/utilA.rs"});
  return out;
}

class SymlinkPairs : public ::testing::Test {
protected:
  void SetUp() override { daemon_.start(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon_.process().log_text();
    daemon_.stop();
  }

  // A restart that reloads the index and the dependency-graph snapshot.
  void restart_daemon() { daemon_.restart(); }

  Outcome plain(const Pair& p, const fs::path& dir) {
    fs::remove(dir / p.output);
    ToolOutcome run = run_plain(dir, p.tool, p.line, std::nullopt);
    return Outcome{std::move(run), read_file(dir / p.output)};
  }

  Outcome through_daemon(const Pair& p, const fs::path& dir) {
    fs::remove(dir / p.output);
    ToolOutcome reply = daemon_.run(p.kind, p.tool, p.line, dir, process_env());
    return Outcome{std::move(reply), read_file(dir / p.output)};
  }

  // Once the daemon has applied the watcher's report of every change so far: a compile that
  // started before would (rightly) keep nothing.
  void settle() { daemon_.settle(); }

  TempHome home_;
  TestDaemon daemon_{home_, home_.root()};
};

enum class Restart { No, Yes };

TEST_F(SymlinkPairs, ARetargetedLinkIsSeenAndALinkLeftAloneStillHits) {
  std::vector<Pair> pairs = other_pairs();
  for (const char* cc : {"gcc", "clang"})
    if (have(cc))
      for (auto& p : compile_pairs(cc)) pairs.push_back(std::move(p));
  for (Restart restart : {Restart::No, Restart::Yes}) {
    const std::string pass = restart == Restart::Yes ? "after a restart: " : "";
    const std::string prefix = restart == Restart::Yes ? "r" : "n";
    std::vector<Outcome> plain_a(pairs.size()), plain_b(pairs.size());
    auto dir = [&](std::size_t i) { return home_.root() / (prefix + std::to_string(i)); };
    auto what = [&](std::size_t i) { return pass + pairs[i].tool + ", " + pairs[i].name; };
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      const fs::path d = dir(i);
      fs::create_directories(d);
      p.make(d);
      retarget(d, p.link, p.target_b);
      plain_b[i] = plain(p, d);
      retarget(d, p.link, p.target_a);
      plain_a[i] = plain(p, d);
      ASSERT_EQ(plain_a[i].exit_code, 0) << what(i) << ": " << plain_a[i].err;
      ASSERT_NE(plain_a[i].output, plain_b[i].output) << what(i) << ": plain A and B agree";

      // In the second pass a link's inputs equal the first pass's objects, so its artifact is
      // there already: only the first pass sees every line for the first time.
      settle();
      const Outcome first = through_daemon(p, d);
      if (restart == Restart::No) {
        EXPECT_EQ(verdict(first), "miss") << what(i);
      }
      EXPECT_TRUE(first.output == plain_a[i].output) << what(i) << ": first A";
      // The second run is checked in full; the third, once the hit's inputs are watched, may
      // take a fast path, which must see the link as the full check does.
      for (int n = 0; n < 2; ++n) {
        if (n == 1) settle();
        const Outcome again = through_daemon(p, d);
        EXPECT_EQ(verdict(again), "hit") << what(i) << ": A, run " << n + 2;
        EXPECT_TRUE(again.output == plain_a[i].output) << what(i) << ": A, run " << n + 2;
      }
      // Control: the file the link leads to touched, its content unchanged.
      sh("touch " + shell_quoted(p.touched), d);
      settle();
      const Outcome touched = through_daemon(p, d);
      EXPECT_EQ(verdict(touched), "hit") << what(i) << ": the target touched";
      EXPECT_TRUE(touched.output == plain_a[i].output) << what(i) << ": the target touched";
    }
    if (restart == Restart::Yes) {
      restart_daemon();
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const Outcome reloaded = through_daemon(pairs[i], dir(i));
        EXPECT_EQ(verdict(reloaded), "hit") << what(i) << ": A";
        EXPECT_TRUE(reloaded.output == plain_a[i].output) << what(i) << ": A";
      }
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      retarget(dir(i), p.link, p.target_b);
    }
    settle();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Pair& p = pairs[i];
      const Outcome b = through_daemon(p, dir(i));
      if (restart == Restart::No) {
        EXPECT_EQ(verdict(b), "miss") << what(i) << ": B";
      }
      EXPECT_TRUE(b.output == plain_b[i].output) << what(i) << ": B's output";
      EXPECT_EQ(b.exit_code, plain_b[i].exit_code) << what(i) << ": B";
      EXPECT_EQ(b.err, plain_b[i].err) << what(i) << ": B's stderr";
      const Outcome again = through_daemon(p, dir(i));
      EXPECT_EQ(verdict(again), "hit") << what(i) << ": B again";
      EXPECT_TRUE(again.output == plain_b[i].output) << what(i) << ": B again";
    }
  }
}

// The compiler reads a header through a link that is retargeted after the read and before the
// daemon looks at the link: the object comes from the old target, so the run must not be kept
// under the new one. A wrapper compiler retargets the link itself once its compile is done.
// A link that leads nowhere yet where the compiler looks before the header it takes (an earlier
// -I folder, the folder of the file that includes it): once a file appears where the link leads,
// in a folder nobody watched, the compiler takes the link. Hits before it came, and through the
// fast path, still give the old object; the first request after it gives the new one.
TEST_F(SymlinkPairs, ALinkThatLeadsNowhereIsTakenOnceItsTargetAppears) {
  struct Case {
    std::string name;
    std::string link;                // where the link lies, relative to the tree
    std::vector<std::string> search; // the line's -I words
  };
  const Case cases[] = {
      {"in an earlier -I folder", "inc1/h.h", {"-Iinc1", "-Iinc2"}},
      {"beside the source", "h.h", {"-Iinc2"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = home_.root() / ("nowhere" + std::to_string(n++));
    write_file(d / "inc2/h.h", "int f(void) { return 1; }\n");
    write_file(d / "a.c", "#include \"h.h\"\nint g(void) { return f(); }\n");
    fs::create_directories((d / c.link).parent_path());
    fs::create_directories(d / "elsewhere");
    fs::create_symlink(d / "elsewhere/t.h", d / c.link);
    Pair p;
    p.tool = "gcc";
    p.line = {"-c", "a.c", "-o", "a.o"};
    p.line.insert(p.line.end(), c.search.begin(), c.search.end());
    p.output = "a.o";
    const Outcome old_plain = plain(p, d);
    ASSERT_EQ(old_plain.exit_code, 0) << old_plain.err;
    settle();
    EXPECT_EQ(verdict(through_daemon(p, d)), "miss");
    settle();
    for (int run = 0; run < 2; ++run) {
      const Outcome again = through_daemon(p, d);
      EXPECT_EQ(verdict(again), "hit") << "run " << run;
      EXPECT_TRUE(again.output == old_plain.output) << "run " << run;
    }
    write_file(d / "elsewhere/t.h", "int f(void) { return 2; }\n");
    const Outcome new_plain = plain(p, d);
    ASSERT_NE(new_plain.output, old_plain.output) << "no pair";
    settle();
    const Outcome taken = through_daemon(p, d);
    EXPECT_TRUE(taken.output == new_plain.output) << verdict(taken);
  }
}

TEST_F(SymlinkPairs, ALinkRetargetedWhileTheCompilerRunsIsNotKeptUnderItsNewTarget) {
  const fs::path d = home_.root() / "during";
  write_file(d / "incA/h.h", "#define V 1\n");
  write_file(d / "incB/h.h", "#define V 2\n");
  write_file(d / "a.c", "#include <h.h>\nint v = V;\n");
  // Only the compile of a.c flips the link, not the daemon's probes of the driver.
  write_file(d / "wrap/gcc", "#!/bin/sh\n/usr/bin/gcc \"$@\"; rc=$?\n"
                             "case \"$*\" in *a.c*) if [ -e flip ]; then rm flip; "
                             "ln -sfn incB inc; fi;; esac\nexit $rc\n");
  fs::permissions(d / "wrap/gcc", fs::perms::owner_all);
  Pair p;
  p.tool = (d / "wrap/gcc").native();
  p.line = {"-c", "a.c", "-o", "a.o", "-Iinc"};
  p.output = "a.o";
  retarget(d, "inc", "incB");
  const Outcome plain_b = plain(p, d);
  retarget(d, "inc", "incA");
  const Outcome plain_a = plain(p, d);
  ASSERT_EQ(plain_a.exit_code, 0) << plain_a.err;
  ASSERT_NE(plain_a.output, plain_b.output);

  write_file(d / "flip", "");
  const Outcome raced = through_daemon(p, d);
  EXPECT_EQ(verdict(raced), "miss");
  EXPECT_TRUE(raced.output == plain_a.output) << "the raced run";
  ASSERT_FALSE(fs::exists(d / "flip"));
  settle();
  for (int n = 0; n < 2; ++n) {
    const Outcome b = through_daemon(p, d);
    EXPECT_TRUE(b.output == plain_b.output) << "B, run " << n + 1;
    EXPECT_EQ(verdict(b), n == 0 ? "miss" : "hit") << "B, run " << n + 1;
  }
}

} // namespace
} // namespace e2e
