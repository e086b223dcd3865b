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

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/diagnostic.hpp"
#include "testing/files.hpp"
#include "tool_env.hpp"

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

// What one run gave: exit code, stderr and the output file's bytes.
struct Outcome {
  int exit_code = -99;
  bool cached = false;
  std::string err;
  std::string output;
  std::string error; // an Error reply's text
};

enum class Via { Compile, Link };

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
  const std::string line = "cd " + quoted(dir.native()) + " && " + command;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

void retarget(const fs::path& dir, const std::string& link, const std::string& target) {
  sh("ln -sfn " + quoted(target) + " " + quoted(link), dir);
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
  void SetUp() override { start(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon_->log_text();
    stop();
  }

  void start() {
    daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
    Request::SessionStart s;
    s.client_pid = static_cast<std::uint32_t>(::getpid());
    s.working_dir = home_.root().native();
    Response r = exchange(home_.endpoint(), Request{s});
    ASSERT_TRUE(r.is<Response::SessionStarted>()) << kestrum_protocol::diagnostic(r);
    session_ = r.get_if<Response::SessionStarted>()->session_id;
  }
  void stop() {
    Request shutdown{Request::Shutdown{}};
    EXPECT_TRUE(exchange(home_.endpoint(), shutdown).is<Response::ShuttingDown>());
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log_text();
    daemon_.reset();
  }
  // A restart that reloads the index and the dependency-graph snapshot.
  void restart_daemon() {
    stop();
    start();
  }

  Outcome plain(const Pair& p, const fs::path& dir) {
    fs::remove(dir / p.output);
    std::string cmd = "cd " + quoted(dir.native()) + " && " + p.tool;
    for (const auto& a : p.line) cmd += " " + quoted(a);
    cmd += " 2> " + quoted((dir / "plain.err").native());
    Outcome r;
    r.exit_code = WEXITSTATUS(std::system(cmd.c_str()));
    r.err = read_file(dir / "plain.err");
    r.output = read_file(dir / p.output);
    fs::remove(dir / "plain.err");
    return r;
  }

  Outcome through_daemon(const Pair& p, const fs::path& dir) {
    fs::remove(dir / p.output);
    Response reply;
    if (p.kind == Via::Compile) {
      Request::Compile c;
      c.session_id = session_;
      c.args = p.line;
      c.cwd = dir.native();
      c.compiler = p.tool;
      c.env = process_env();
      reply = exchange(home_.endpoint(), Request{c});
    } else {
      Request::LinkEphemeral l;
      l.client_pid = static_cast<std::uint32_t>(::getpid());
      l.tool = kestrum_core::NormalizedPath(p.tool);
      l.args = p.line;
      l.cwd = kestrum_core::NormalizedPath(dir.native());
      l.env = process_env();
      reply = exchange(home_.endpoint(), Request{l});
    }
    Outcome r;
    if (auto* c = reply.get_if<Response::CompileResult>()) {
      r.exit_code = c->exit_code;
      r.cached = c->cached;
      r.err = std::string(c->stderr_bytes.view());
    } else if (auto* l = reply.get_if<Response::LinkResult>()) {
      r.exit_code = l->exit_code;
      r.cached = l->cached;
      r.err = std::string(l->stderr_bytes.view());
    } else {
      r.error = kestrum_protocol::diagnostic(reply);
    }
    r.output = read_file(dir / p.output);
    return r;
  }

  // The watcher reports a change some 50 ms after it settles; a compile that starts before
  // would (rightly) keep nothing.
  static void settle() { std::this_thread::sleep_for(400ms); }

  TempHome home_;
  std::optional<DaemonProcess> daemon_;
  std::string session_;
};

std::string verdict(const Outcome& r) {
  if (!r.error.empty()) return "error: " + r.error;
  if (r.exit_code != 0) return "exit " + std::to_string(r.exit_code) + ": " + r.err;
  return r.cached ? "hit" : "miss";
}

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
      sh("touch " + quoted(p.touched), d);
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
