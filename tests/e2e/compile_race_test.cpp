// Compile requests whose inputs move under them, and lines whose messages or dependency files a
// hit must give back as the compiler would: the daemon executable over its socket, real gcc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include "client.hpp"
#include "daemon_process.hpp"
#include "testing/files.hpp"

namespace e2e {
namespace {

using namespace kestrum_test_client;
using kestrum_testing::read_file, kestrum_testing::write_file;

struct Reply {
  std::string verdict; // "hit", "miss", "exit N" or "error: ..."
  std::string out, err;
};
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

class CompileRace : public ::testing::Test {
protected:
  void SetUp() override {
    daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
    fs::create_directories(work_);
    fs::create_directories(sync_);
    Request::SessionStart start;
    start.client_pid = static_cast<std::uint32_t>(::getpid());
    start.working_dir = work_.native();
    start.log_file = kestrum_core::NormalizedPath((home_.root() / "session.log").native());
    Response r = exchange(home_.endpoint(), Request{start});
    ASSERT_TRUE(r.is<Response::SessionStarted>());
    session_ = r.get_if<Response::SessionStarted>()->session_id;
  }
  void TearDown() override {
    if (HasFailure())
      ADD_FAILURE() << "session log:\n"
                    << read_file(home_.root() / "session.log") << "daemon log:\n"
                    << daemon_->log_text();
    EXPECT_EQ(daemon_->stop(StopBy::Shutdown, home_.endpoint()), 0);
  }

  Reply compile(const std::string& compiler, std::vector<std::string> args,
                std::optional<EnvPairs> env = std::nullopt) {
    Request::Compile c;
    c.session_id = session_;
    c.args = std::move(args);
    c.cwd = work_.native();
    c.compiler = compiler;
    c.env = std::move(env);
    Response r = exchange(home_.endpoint(), Request{c});
    Reply out;
    if (auto* cr = r.get_if<Response::CompileResult>()) {
      out.verdict = cr->exit_code != 0 ? "exit " + std::to_string(cr->exit_code)
                    : cr->cached       ? "hit"
                                       : "miss";
      out.out = std::string(cr->stdout_bytes.view());
      out.err = std::string(cr->stderr_bytes.view());
    } else if (auto* e = r.get_if<Response::Error>()) {
      out.verdict = "error: " + e->message;
    }
    return out;
  }
  // The edit, with a modification time later than any before (a pause the coarse clock moves on
  // in, however busy the machine); then the daemon applies the watcher's report of it.
  void write(const std::string& rel, const std::string& text) {
    std::this_thread::sleep_for(20ms);
    write_file(work_ / rel, text);
    settle();
  }
  // Once the daemon has applied every file event of what the test did so far.
  void settle() {
    EXPECT_TRUE(kestrum_test_client::wait_watcher_settled(home_.endpoint()))
        << "the daemon's watcher did not settle";
  }
  int plain(const std::string& command) {
    return std::system(("cd '" + work_.native() + "' && " + command).c_str());
  }
  std::string file(const std::string& rel) { return read_file(work_ / rel); }

  // A gcc behind a script that, while `hold` exists, waits for `go` before compiling and for
  // `done` after it, saying `started` and `compiled`: a test can edit inputs at either point.
  fs::path held_gcc() {
    const fs::path script = sync_ / "gcc-held";
    const std::string s = sync_.native();
    write_file(script, "#!/bin/sh\nS='" + s +
                           "'\n"
                           "if [ -e \"$S/hold\" ]; then : > \"$S/started\"; "
                           "while [ ! -e \"$S/go\" ]; do sleep 0.01; done; fi\n"
                           "/usr/bin/gcc \"$@\"; rc=$?\n"
                           "if [ -e \"$S/hold\" ]; then : > \"$S/compiled\"; "
                           "while [ ! -e \"$S/done\" ]; do sleep 0.01; done; fi\n"
                           "exit $rc\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  void wait_for(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(sync_ / name) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(sync_ / name)) << name;
  }
  void signal(const std::string& name) { write_file(sync_ / name, ""); }

  TempHome home_;
  std::optional<DaemonProcess> daemon_;
  fs::path work_ = home_.root() / "w";
  fs::path sync_ = home_.root() / "sync";
  std::string session_;
};

// Rewrites the file and gives it back the access and modification times it had, as `touch -d`,
// `cp -p` or an rsync keeping times would: only its change time tells.
void write_keeping_times(const fs::path& path, const std::string& text) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  write_file(path, text);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A header rewritten while the compiler runs, and put back with its old times once the compiler
// read it: the object comes from the text in between, so it must not be kept under the header's
// text before and after, however the edits keep size and times.
TEST_F(CompileRace, AHeaderEditedAndRevertedDuringTheCompileIsNotStored) {
  const fs::path gcc = held_gcc();
  write("h.h", "#define V 1\n");
  write("a.c", "#include \"h.h\"\nint f(void) { return V; }\n");
  const std::vector<std::string> line{"-c", "a.c", "-o", "a.o"};
  EXPECT_EQ(compile(gcc.native(), line).verdict, "miss");
  EXPECT_EQ(compile(gcc.native(), line).verdict, "hit") << "the context is known";
  write("h.h", "#define V 3\n");

  signal("hold");
  auto running = std::async(std::launch::async, [&] { return compile(gcc.native(), line); });
  wait_for("started");
  write_keeping_times(work_ / "h.h", "#define V 2\n");
  signal("go");
  wait_for("compiled");
  write_keeping_times(work_ / "h.h", "#define V 3\n");
  settle(); // the watcher's reports come in while the compile runs
  signal("done");
  EXPECT_EQ(running.get().verdict, "miss");
  fs::remove(sync_ / "hold");

  settle();
  ASSERT_EQ(plain("/usr/bin/gcc -c a.c -o plain.o"), 0);
  const Reply after = compile(gcc.native(), line);
  EXPECT_TRUE(file("a.o") == file("plain.o")) << "served: " << after.verdict;
  EXPECT_EQ(after.verdict, "miss") << "the object of V 2 must not answer for V 3";
}

// The compiler reads a response file again when it runs: one edited in that time holds the
// arguments the object was built with, not those the request was keyed by, and a later request
// finding the old arguments again must not be served that object.
TEST_F(CompileRace, AResponseFileEditedDuringTheCompileIsNotStored) {
  const fs::path gcc = held_gcc();
  write("a.c", "int f(void) { return V; }\n");
  write("args.rsp", "-c a.c -o a.o -DV=1\n");
  const std::vector<std::string> line{"@args.rsp"};
  signal("hold");
  auto running = std::async(std::launch::async, [&] { return compile(gcc.native(), line); });
  wait_for("started");
  write_file(work_ / "args.rsp", "-c a.c -o a.o -DV=2\n");
  signal("go");
  wait_for("compiled");
  signal("done");
  EXPECT_EQ(running.get().verdict, "miss");
  fs::remove(sync_ / "hold");

  write("args.rsp", "-c a.c -o a.o -DV=1\n");
  ASSERT_EQ(plain("/usr/bin/gcc -c a.c -o plain.o -DV=1"), 0);
  const Reply after = compile(gcc.native(), line);
  EXPECT_TRUE(file("a.o") == file("plain.o")) << "served: " << after.verdict;
  EXPECT_EQ(after.verdict, "miss") << "the object of V=2 must not answer for V=1";
}

// A multi-source line's messages belong to the whole run: a later hit must give back what the
// compiler prints for that line, not an empty stream.
TEST_F(CompileRace, AMultiSourceLineReplaysItsWarnings) {
  write("a.c", "int a(void) { int unused; return 1; }\n");
  write("b.c", "int b(void) { return 2; }\n");
  const std::vector<std::string> line{"-Wall", "-c", "a.c", "b.c"};
  const Reply first = compile("gcc", line);
  EXPECT_EQ(first.verdict, "miss");
  ASSERT_NE(first.err.find("unused"), std::string::npos) << first.err;
  for (int i = 0; i < 2; ++i) {
    const Reply again = compile("gcc", line);
    EXPECT_EQ(again.err, first.err) << again.verdict;
    EXPECT_EQ(again.out, first.out);
  }
}

// Dependency output asked for past the driver's own options (through -Wp or -Xpreprocessor, or
// by the variables the preprocessor reads) is written by every plain compile of the line: the
// daemon's answer must leave the same file, the second time as the first.
TEST_F(CompileRace, DependencyOutputTheDriverDoesNotSeeIsWrittenEveryTime) {
  write("inc/x.h", "#define X 1\n");
  write("c.c", "#include \"x.h\"\nint c(void) { return X; }\n");
  EnvPairs env{{"PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"}};
  struct Case {
    std::vector<std::string> extra;
    const char* variable; // set to the depfile's name, or null
    const char* depfile;
  };
  const Case cases[] = {
      {{"-Wp,-MMD,wp.d"}, nullptr, "wp.d"},
      {{"-Wp,-MD,wpf.d,-MP"}, nullptr, "wpf.d"},
      {{"-Xpreprocessor", "-MD", "-Xpreprocessor", "xp.d"}, nullptr, "xp.d"},
      {{}, "DEPENDENCIES_OUTPUT", "env.d"},
      {{}, "SUNPRO_DEPENDENCIES", "sun.d"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> line{"-c", "c.c", "-o", "c.o", "-Iinc"};
    line.insert(line.end(), c.extra.begin(), c.extra.end());
    EnvPairs with = env;
    std::string prefix;
    if (c.variable) {
      with.emplace_back(c.variable, c.depfile);
      prefix = std::string(c.variable) + "=" + c.depfile + " ";
    }
    std::string command = prefix + "/usr/bin/gcc";
    for (const auto& a : line) command += " '" + a + "'";
    ASSERT_EQ(plain(command), 0) << command;
    const std::string expected = file(c.depfile);
    ASSERT_FALSE(expected.empty()) << command;
    for (int i = 0; i < 2; ++i) {
      fs::remove(work_ / c.depfile);
      const Reply r = compile("gcc", line, with);
      EXPECT_TRUE(r.verdict == "hit" || r.verdict == "miss") << r.verdict;
      EXPECT_EQ(file(c.depfile), expected) << command << " (" << r.verdict << ")";
    }
  }
}

// A depfile's text with its line continuations joined and blanks folded (wrapping may differ
// from the compiler's; targets, dependencies and their order may not).
std::string unwrapped(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      text[i] = ' ';
    }
    if (text[i] == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += text[i];
  }
  return out;
}

// The depfiles of a multi-source line name the targets the line asks for, after a hit as after
// the run, for each way of asking; with -MMD they leave the system header out as the compiler
// does, with -MD they name it.
TEST_F(CompileRace, MultiSourceDepfilesNameTheRequestedTargets) {
  write("x.h", "#define X 1\n");
  write("a.c", "#include <stddef.h>\n#include \"x.h\"\n"
               "int a(void) { return X + (int)sizeof(size_t); }\n");
  write("b.c", "int b(void) { return 2; }\n");
  // The first line runs the compiler (its -MMD depfiles are written again by the daemon), then
  // hits; the second line's objects are the first's, so it hits at once.
  const std::vector<std::vector<std::string>> options{
      {"-MMD", "-MQ", "$q", "-MT", "t"},
      {"-MD", "-MT", "foo", "-MP"},
  };
  for (const auto& deps : options) {
    std::vector<std::string> line{"-c", "a.c", "b.c"};
    line.insert(line.end(), deps.begin(), deps.end());
    std::string command = "/usr/bin/gcc";
    for (const auto& a : line) command += " '" + a + "'";
    ASSERT_EQ(plain(command), 0) << command;
    const std::string a_d = unwrapped(file("a.d")), b_d = unwrapped(file("b.d"));
    const bool user_headers_only = deps.front() == "-MMD";
    ASSERT_EQ(a_d.find("stddef.h") == std::string::npos, user_headers_only) << a_d;
    for (int run = 0; run < 2; ++run) {
      fs::remove(work_ / "a.d");
      fs::remove(work_ / "b.d");
      const Reply r = compile("gcc", line);
      if (run == 1) {
        EXPECT_EQ(r.verdict, "hit") << command;
      }
      EXPECT_EQ(unwrapped(file("a.d")), a_d) << command << " (" << r.verdict << ")";
      EXPECT_EQ(unwrapped(file("b.d")), b_d) << command << " (" << r.verdict << ")";
    }
  }
}

// "-o /dev/null" and "-MF /dev/null" compile for the messages alone: a hit must never put a
// regular file where the device was. Shown on a null device made in the tree (root only).
TEST_F(CompileRace, OutputsThatAreNoRegularFilesStayAsTheyAre) {
  write("q.c", "int q(void) { return 1; }\n");
  const fs::path device = work_ / "null";
  const auto make_device = [&] {
    fs::remove(device);
    return ::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  };
  if (!make_device()) GTEST_SKIP() << "cannot make a device node here";
  const std::vector<std::vector<std::string>> lines{
      {"-c", "q.c", "-o", device.native()},
      {"-c", "q.c", "-o", "q.o", "-MD", "-MF", device.native()},
  };
  for (const auto& line : lines) {
    ASSERT_TRUE(make_device());
    const std::string what = line.size() > 4 ? "-MF" : "-o";
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(compile("gcc", line).verdict, "miss") << what << " run " << run;
      struct stat st {};
      ASSERT_EQ(::stat(device.c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << what << " run " << run;
    }
  }
}

// Options that make the compiler write files of its own beside the object: every run of such a
// line writes them, so none is answered from the cache.
TEST_F(CompileRace, LinesWritingFilesBesideTheObjectAreNeverServed) {
  write("s.c", "int s(void) { return 1; }\n");
  struct Case {
    std::vector<std::string> extra;
    const char* writes; // a file the option writes, or null when its name is the compiler's
  };
  const Case cases[] = {
      {{"-save-temps"}, "s.i"},
      {{"-save-temps=obj"}, "s.s"},
      {{"-fstack-usage"}, "s.su"},
      {{"-fcallgraph-info"}, "s.ci"},
      {{"-Wa,-adhln=s.lst"}, "s.lst"},
      {{"-fopt-info-all=opt.txt", "-O2"}, "opt.txt"},
      {{"-fdump-tree-original"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> line{"-c", "s.c", "-o", "s.o"};
    line.insert(line.end(), c.extra.begin(), c.extra.end());
    for (int run = 0; run < 2; ++run) {
      if (c.writes) fs::remove(work_ / c.writes);
      EXPECT_EQ(compile("gcc", line).verdict, "miss") << c.extra.front() << " run " << run;
      if (c.writes) {
        EXPECT_TRUE(fs::exists(work_ / c.writes)) << c.extra.front() << " run " << run;
      }
    }
  }
}

// An edit of a file the compiler reads, made after the line was stored: the next answer is the
// object the compiler gives now. The files are ones whose reading is easy to miss: a probe for
// a header cut by a line splice, a header with "$" in its name (beside one with the name's
// depfile spelling), a file the assembler reads, a specs file that another pulls in.
TEST_F(CompileRace, EditsOfWhatTheCompilerReadsAreSeen) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> line;
    std::pair<std::string, std::string> edit;
  };
  const std::vector<Row> rows{
      {"spliced probe",
       {{"p.c", "#if __has_\\\ninclude(\"opt.h\")\n#include \"opt.h\"\n#else\n#define O 5\n"
                "#endif\nint p(void) { return O; }\n"}},
       {"-c", "p.c", "-o", "p.o"},
       {"opt.h", "#define O 9\n"}},
      {"dollar header",
       {{"d/f$x.h", "#define X 1\n"},
        {"d/f$$x.h", "#define X 2\n"},
        {"x.c", "#include \"d/f$x.h\"\nint x(void) { return X; }\n"}},
       {"-c", "x.c", "-o", "x.o"},
       {"d/f$x.h", "#define X 3\n"}},
      {"assembler read",
       {{"data.bin", "AAAA"},
        {"i.c", "__asm__(\".section .rodata\\n.globl blob\\nblob: .incbin \\\"data.bin\\\"\\n"
                ".previous\");\n"}},
       {"-c", "i.c", "-o", "i.o"},
       {"data.bin", "BBBB"}},
      {"included specs",
       {{"outer.specs", "%include <inner.specs>\n"},
        {"inner.specs", "*cpp:\n+ -DV=1\n\n"},
        {"v.c", "int v(void) { return V; }\n"}},
       {"-c", "v.c", "-o", "v.o", "-specs=outer.specs"},
       {"inner.specs", "*cpp:\n+ -DV=2\n\n"}},
  };
  for (const Row& r : rows) {
    for (const auto& [rel, text] : r.files) {
      fs::create_directories((work_ / rel).parent_path());
      write_file(work_ / rel, text);
    }
    settle();
    EXPECT_EQ(compile("gcc", r.line).verdict, "miss") << r.what;
    compile("gcc", r.line);
    write(r.edit.first, r.edit.second);
    const Reply after = compile("gcc", r.line);
    std::string command = "/usr/bin/gcc";
    for (std::size_t i = 0; i < r.line.size(); ++i)
      command += " '" + (i == 3 ? std::string("plain.o") : r.line[i]) + "'"; // the -o value
    ASSERT_EQ(plain(command), 0) << command;
    EXPECT_TRUE(file(r.line[3]) == file("plain.o")) << r.what << ": served " << after.verdict;
  }
}

// Each unit of a multi-source line is answered as its own line of one source: a language
// choice that in the whole line applies to later sources is no part of it, so neither line
// hands back what only the other prints.
TEST_F(CompileRace, UnitsOfAMultiSourceLineKeepTheirOwnLinesMessages) {
  write("a.c", "int a(void) { return 1; }\n");
  write("b.c", "int b(void) { return 2; }\n");
  write("c.c", "int c(void) { return 3; }\n");
  write("t.txt", "int t(void) { return 4; }\n");
  write("w.c", "int w(void) { int unused_w; return 5; }\n");
  write("v.c", "int v(void) { int unused_v; return 6; }\n");
  struct Row {
    std::vector<std::string> line;
    bool stored; // the second run is a hit
  };
  // First the whole line, then a line of one source; then a line of one source first. A line
  // whose stored unit comes last with a language choice behind it runs the others without it;
  // a stored unit that printed is answered after the ones before it.
  const std::vector<Row> rows{
      {{"-c", "a.c", "-x", "c", "b.c"}, true},
      {{"-c", "a.c", "-x", "c"}, true},
      {{"-c", "c.c", "-xc"}, true},
      {{"-c", "c.c", "-xc", "b.c"}, true},
      {{"-c", "-x", "c", "t.txt"}, true},
      {{"-c", "b.c", "-x", "c", "t.txt"}, true},
      {{"-Wall", "-O2", "-c", "w.c"}, true},
      {{"-Wall", "-O2", "-c", "v.c", "w.c"}, false},
  };
  // One language for the messages of both.
  const EnvPairs env{{"PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"},
                     {"LC_ALL", "C"}};
  for (const Row& row : rows) {
    std::string command = "LC_ALL=C /usr/bin/gcc";
    for (const auto& a : row.line) command += " '" + a + "'";
    ASSERT_EQ(plain(command + " > plain.out 2> plain.err"), 0) << command;
    const std::string expected_out = file("plain.out"), expected = file("plain.err");
    for (int run = 0; run < 2; ++run) {
      const Reply r = compile("gcc", row.line, env);
      EXPECT_EQ(r.err, expected) << command << " (" << r.verdict << ")";
      EXPECT_EQ(r.out, expected_out) << command << " (" << r.verdict << ")";
      if (run == 1 && row.stored) {
        EXPECT_EQ(r.verdict, "hit") << command;
      }
    }
  }
}

// A header put in a directory searched before the one the stored compile found it in: the
// multi-source line compiles again and gives the object the compiler gives now.
TEST_F(CompileRace, AMultiSourceLineSeesAHeaderThatNowShadowsTheOneItRead) {
  write("d2/h.h", "#define H 2\n");
  write("a.c", "#include \"h.h\"\nint a(void) { return H; }\n");
  write("b.c", "int b(void) { return 2; }\n");
  const std::vector<std::string> line{"-Inone", "-Id2", "-c", "a.c", "b.c"};
  EXPECT_EQ(compile("gcc", line).verdict, "miss");
  EXPECT_EQ(compile("gcc", line).verdict, "hit");
  fs::create_directories(work_ / "none");
  write("none/h.h", "#define H 1\n");
  const Reply after = compile("gcc", line);
  ASSERT_EQ(plain("mkdir p && cp -r a.c b.c none d2 p/ && cd p && /usr/bin/gcc -Inone -Id2 -c "
                  "a.c b.c"),
            0);
  EXPECT_EQ(after.verdict, "miss");
  EXPECT_TRUE(file("a.o") == file("p/a.o")) << "served: " << after.verdict;
}

// Several sources and one named depfile: the compiler writes each unit's rule to it in turn, so
// it ends holding the last source's rule, whether the line's units were served, compiled or
// both, with either compiler.
TEST_F(CompileRace, OneNamedDepfileOfSeveralSourcesHoldsTheLastSourcesRule) {
  write("x.h", "#define X 1\n");
  // Each edit gives the source contents no earlier line compiled.
  int edits = 0;
  const auto edit_a = [&] {
    write("a.c", "#include \"x.h\"\nint a(void) { return X + " + std::to_string(++edits) + "; }\n");
  };
  const auto edit_b = [&] {
    write("b.c", "#include <stddef.h>\nint b(void) { return (int)sizeof(size_t) + " +
                     std::to_string(++edits) + "; }\n");
  };
  struct Row {
    const char* compiler;
    const char* deps;
  };
  const Row rows[] = {{"gcc", "-MD"}, {"gcc", "-MMD"}, {"clang", "-MD"}, {"clang", "-MMD"}};
  for (const Row& row : rows) {
    if (row.compiler == std::string("clang") && plain("command -v clang > /dev/null") != 0)
      continue;
    const std::string what = std::string(row.compiler) + " " + row.deps;
    const std::vector<std::string> line{row.deps, "-MF", "x.d", "-c", "a.c", "b.c"};
    edit_a();
    edit_b();
    ASSERT_EQ(
        plain(std::string("/usr/bin/") + row.compiler + " " + row.deps + " -MF x.d -c a.c b.c"), 0);
    const std::string expected = unwrapped(file("x.d"));
    ASSERT_EQ(expected.rfind("b.o: b.c", 0), 0u) << expected;
    const auto check = [&](const std::string& when, const char* verdict) {
      fs::remove(work_ / "x.d");
      const Reply r = compile(row.compiler, line);
      EXPECT_EQ(r.verdict, verdict) << what << ", " << when;
      EXPECT_EQ(unwrapped(file("x.d")), expected) << what << ", " << when;
    };
    check("every unit compiled", "miss");
    // Each unit stored by a line of its own source.
    for (const char* source : {"a.c", "b.c"}) {
      const std::string v = compile(row.compiler, {row.deps, "-MF", "x.d", "-c", source}).verdict;
      EXPECT_TRUE(v == "hit" || v == "miss") << what << ", " << source << ": " << v;
    }
    check("every unit served", "hit");
    edit_a();
    check("the first unit compiled", "miss");
    edit_b();
    compile(row.compiler, {row.deps, "-MF", "x.d", "-c", "a.c"});
    check("the last unit compiled", "miss");
  }
}

} // namespace
} // namespace e2e
