// Compile requests end to end: the daemon executable answers them over its socket with the real
// compilers on small trees, from the cache when that gives what a plain compile gives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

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

struct Result {
  int exit_code = -99;
  bool cached = false;
  std::string out, err;
  std::string error; // an Error reply's text
};

// What make and ninja read of a depfile: the first rule's targets and dependencies in order
// (continuations joined, "\ " and "$$" unescaped), and the phony targets after it.
struct MakeView {
  std::vector<std::string> targets, deps;
  std::set<std::string> phony;
  friend bool operator==(const MakeView&, const MakeView&) = default;
};

std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> out;
  std::string t;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '#')) {
      t += text[++i];
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
      t += '$';
      ++i;
    } else if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
      if (!t.empty()) out.push_back(t);
      t.clear();
    } else {
      t += text[i];
    }
  }
  if (!t.empty()) out.push_back(t);
  return out;
}

MakeView make_view(std::string text) {
  MakeView v;
  std::string joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      joined += ' ';
      ++i;
    } else {
      joined += text[i];
    }
  }
  std::stringstream lines(joined);
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    const auto colon = line.find(": ") != std::string::npos ? line.find(": ") : line.rfind(':');
    if (first) {
      v.targets = tokens(line.substr(0, colon));
      v.deps = tokens(line.substr(colon + 1));
      first = false;
    } else {
      for (auto& t : tokens(line.substr(0, colon))) v.phony.insert(t);
    }
  }
  return v;
}

class Compiling : public ::testing::Test {
protected:
  void SetUp() override {
    daemon_.emplace(home_, StartOptions{{"--foreground", "--log-level", "debug"}, {}, {}});
    ASSERT_TRUE(daemon_->wait_listening()) << daemon_->log_text();
    fs::create_directories(work_);
    session_ = start_session((home_.root() / "session.log").native());
  }
  void TearDown() override {
    if (HasFailure())
      std::cerr << "session log:\n"
                << read_file(home_.root() / "session.log") << "daemon log:\n"
                << daemon_->log_text();
    Request shutdown{Request::Shutdown{}};
    EXPECT_TRUE(exchange(home_.endpoint(), shutdown).is<Response::ShuttingDown>());
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log_text();
  }

  std::string start_session(std::optional<std::string> log_file = std::nullopt) {
    Request::SessionStart start;
    start.client_pid = static_cast<std::uint32_t>(::getpid());
    start.working_dir = work_.native();
    start.track_stats = true;
    if (log_file) start.log_file = kestrum_core::NormalizedPath(*log_file);
    Response r = exchange(home_.endpoint(), Request{start});
    EXPECT_TRUE(r.is<Response::SessionStarted>()) << kestrum_protocol::diagnostic(r);
    return r.is<Response::SessionStarted>() ? r.get_if<Response::SessionStarted>()->session_id : "";
  }
  kestrum_protocol::SessionStats stats() {
    Response r = exchange(home_.endpoint(), Request{Request::SessionStats{session_}});
    auto* s = r.get_if<Response::SessionStatsResult>();
    return s && s->stats ? *s->stats : kestrum_protocol::SessionStats{};
  }

  Result compile(const std::string& compiler, std::vector<std::string> args,
                 std::optional<fs::path> cwd = std::nullopt,
                 std::optional<EnvPairs> env = std::nullopt) {
    Request::Compile c;
    c.session_id = session_;
    c.args = std::move(args);
    c.cwd = (cwd ? *cwd : work_).native();
    c.compiler = compiler;
    c.env = std::move(env);
    Response r = exchange(home_.endpoint(), Request{c});
    Result out;
    if (auto* cr = r.get_if<Response::CompileResult>()) {
      out.exit_code = cr->exit_code;
      out.cached = cr->cached;
      out.out = std::string(cr->stdout_bytes.view());
      out.err = std::string(cr->stderr_bytes.view());
    } else if (auto* e = r.get_if<Response::Error>()) {
      out.error = e->message;
    }
    return out;
  }
  // Runs a command in the work tree directly; its exit status.
  int plain(const std::string& command, std::optional<fs::path> cwd = std::nullopt) {
    const std::string line = "cd '" + (cwd ? *cwd : work_).native() + "' && " + command;
    return std::system(line.c_str());
  }
  void write(const std::string& rel, const std::string& text) {
    // A later edit must carry a later modification time than the one before it (a pause the
    // coarse clock moves on in, however busy the machine), and the watcher reports it some 50 ms
    // after the writes stop: a compile that starts before the report would see it arrive while
    // it runs and (rightly) keep nothing.
    std::this_thread::sleep_for(20ms);
    write_file(work_ / rel, text);
    settle();
  }
  // Once the daemon has applied every file event of what the test did so far.
  void settle() {
    EXPECT_TRUE(kestrum_test_client::wait_watcher_settled(home_.endpoint()))
        << "the daemon's watcher did not settle";
  }
  std::string object(const std::string& rel) { return read_file(work_ / rel); }
  std::vector<std::string> journal_lines() {
    std::ifstream in(home_.cache() / "logs" / "compile_journal.jsonl");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  TempHome home_;
  std::optional<DaemonProcess> daemon_;
  fs::path work_ = home_.root() / "w";
  std::string session_;
};

std::string verdict(const Result& r) {
  if (!r.error.empty()) return "error: " + r.error;
  if (r.exit_code != 0) return "exit " + std::to_string(r.exit_code) + ": " + r.err;
  return r.cached ? "hit" : "miss";
}
#define EXPECT_MISS(r) EXPECT_EQ(verdict(r), "miss")
#define EXPECT_HIT(r) EXPECT_EQ(verdict(r), "hit")

// A cold miss, then a hit whose object equals a plain compile's byte for byte; an edited header,
// an edited -include file, another -D and another driver each miss.
TEST_F(Compiling, HitsAreByteIdenticalAndEveryInputChangeMisses) {
  write("inc/h.h", "#define V 1\n");
  write("pre.h", "#define P 1\n");
  write("a.c", "#include \"h.h\"\nint f(void) { return V + P; }\n");
  const std::vector<std::string> line{"-c", "a.c", "-o", "a.o", "-Iinc", "-include", "pre.h"};
  ASSERT_EQ(plain("gcc -c a.c -o plain.o -Iinc -include pre.h"), 0);

  Result cold = compile("gcc", line);
  EXPECT_MISS(cold);
  fs::remove(work_ / "a.o");
  Result warm = compile("gcc", line);
  EXPECT_HIT(warm);
  EXPECT_EQ(object("a.o"), object("plain.o"));

  write("inc/h.h", "#define V 2\n");
  settle();
  EXPECT_MISS(compile("gcc", line)) << "header edit";
  EXPECT_HIT(compile("gcc", line));
  write("pre.h", "#define P 2\n");
  settle();
  EXPECT_MISS(compile("gcc", line)) << "-include edit";
  auto with_define = line;
  with_define.push_back("-DEXTRA=1");
  EXPECT_MISS(compile("gcc", with_define)) << "-D change";
  const std::string c_object = object("a.o");
  EXPECT_MISS(compile("g++", line)) << "another driver";
  EXPECT_NE(object("a.o"), c_object);
  EXPECT_HIT(compile("gcc", line));
  EXPECT_EQ(object("a.o"), c_object);
}

// gcc takes "all.h.gch" beside all.h silently and its depfile then names neither all.h nor the
// headers behind it: the unit is keyed by the .gch's bytes, so it hits while the .gch stays, and
// an edit of config.h with a rebuilt .gch is never answered from the cache, whether all.h comes
// in by #include or -include, or its .gch sits in an earlier -I directory than all.h itself.
TEST_F(Compiling, AUnitTakingAPrecompiledHeaderIsKeyedByItsBytes) {
  struct Case {
    std::string name, source, gch;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases{
      {"include", "#include \"all.h\"\nint f(void) { return v(); }\n", "all.h.gch", {}},
      {"-include", "int f(void) { return v(); }\n", "all.h.gch", {"-include", "all.h"}},
      {"earlier -I",
       "#include <all.h>\nint f(void) { return v(); }\n",
       "pch/all.h.gch",
       {"-Ipch", "-I."}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string d = "case" + std::to_string(i) + "/";
    const fs::path dir = work_ / d;
    write(d + "pch/keep", "");
    write(d + "config.h", "#define V 1\n");
    write(d + "all.h", "#include \"config.h\"\nstatic inline int v(void) { return V; }\n");
    write(d + "a.c", c.source);
    std::string flags;
    for (const std::string& f : c.flags) flags += " " + f;
    ASSERT_EQ(plain("gcc -x c-header all.h -o " + c.gch, dir), 0);
    std::vector<std::string> line{"-c", "a.c", "-o", "a.o"};
    line.insert(line.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(plain("gcc -c a.c -o plain-a.o" + flags, dir), 0);
    EXPECT_MISS(compile("gcc", line, dir));
    EXPECT_HIT(compile("gcc", line, dir)) << "the same .gch";
    EXPECT_EQ(object(d + "a.o"), object(d + "plain-a.o"));

    write(d + "config.h", "#define V 2\n");
    ASSERT_EQ(plain("gcc -x c-header all.h -o " + c.gch, dir), 0);
    settle();
    ASSERT_EQ(plain("gcc -c a.c -o plain.o" + flags, dir), 0);
    ASSERT_NE(object(d + "plain-a.o"), object(d + "plain.o")) << "no pair";
    EXPECT_MISS(compile("gcc", line, dir)) << "config.h edit";
    EXPECT_EQ(object(d + "a.o"), object(d + "plain.o"));
    EXPECT_HIT(compile("gcc", line, dir));
  }
}

// A precompiled header rebuilt from unchanged headers has other bytes: it is keyed by the header
// it was built from, so the single and the multi-source line still reach the stored object, and an
// edit of a header behind it still misses.
TEST_F(Compiling, ARebuiltPrecompiledHeaderIsKeyedByItsHeader) {
  if (!have("clang")) GTEST_SKIP() << "clang is not installed";
  write("config.h", "#define V 1\n");
  write("all.h", "#include \"config.h\"\nstatic inline int v(void) { return V; }\n");
  write("a.c", "int f(void) { return v(); }\n");
  write("b.c", "int g(void) { return v() + 1; }\n");
  ASSERT_EQ(plain("clang -x c-header all.h -o all.h.pch"), 0);
  const std::vector<std::string> single{"-c", "a.c", "-o", "a.o", "-include-pch", "all.h.pch"};
  EXPECT_MISS(compile("clang", single));

  const std::string pch = read_file(work_ / "all.h.pch");
  write("all.h", read_file(work_ / "all.h"));
  // clang records the header's modification time in whole seconds: a later second makes sure
  // the rebuilt file differs.
  fs::last_write_time(work_ / "all.h", fs::last_write_time(work_ / "all.h") + 2s);
  ASSERT_EQ(plain("clang -x c-header all.h -o all.h.pch"), 0);
  ASSERT_NE(read_file(work_ / "all.h.pch"), pch) << "a rebuild must give other bytes";
  settle();
  EXPECT_HIT(compile("clang", single)) << "rebuilt from the same header";
  const auto before = stats();
  EXPECT_MISS(compile("clang", {"-c", "a.c", "b.c", "-include-pch", "all.h.pch"}));
  EXPECT_EQ(stats().hits - before.hits, 1u) << "a.c served from the single line's object";

  write("config.h", "#define V 2\n");
  ASSERT_EQ(plain("clang -x c-header all.h -o all.h.pch"), 0);
  settle();
  EXPECT_MISS(compile("clang", single)) << "config.h edit";
  ASSERT_EQ(plain("clang -c a.c -o plain.o -include-pch all.h.pch"), 0);
  EXPECT_EQ(object("a.o"), object("plain.o"));
}

// Debug information names the compile's directory: the same tree compiled with -g in two places
// gives each place its own object.
TEST_F(Compiling, DebugInfoInTwoDirectoriesKeepsEachDirectory) {
  for (const char* d : {"one", "two"})
    write(std::string(d) + "/a.c", "int f(void) { return 1; }\n");
  const std::vector<std::string> line{"-g", "-c", "a.c", "-o", "a.o"};
  EXPECT_MISS(compile("gcc", line, work_ / "one"));
  EXPECT_MISS(compile("gcc", line, work_ / "two"));
  EXPECT_NE(object("two/a.o").find((work_ / "two").native()), std::string::npos);
  EXPECT_EQ(object("two/a.o").find((work_ / "one").native()), std::string::npos);
}

// A compiler that edits a header after it read it: the object is from the old text, so nothing
// may be stored under the new one.
TEST_F(Compiling, AnEditDuringTheCompileIsNotStored) {
  write("h.h", "#define V 1\n");
  write("a.c", "#include \"h.h\"\nint f(void) { return V; }\n");
  const fs::path wrapper = work_ / "cc-editing";
  write_file(wrapper, "#!/bin/sh\n/usr/bin/gcc \"$@\"; rc=$?\n"
                      "if [ -e edit-now ]; then rm -f edit-now; sleep 0.05; "
                      "echo '#define V 2' > h.h; fi\nexit $rc\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::vector<std::string> line{"-c", "a.c", "-o", "a.o"};
  EXPECT_MISS(compile(wrapper.native(), line));
  EXPECT_HIT(compile(wrapper.native(), line));
  write("h.h", "#define V 3\n");
  settle();
  write_file(work_ / "edit-now", "");
  EXPECT_MISS(compile(wrapper.native(), line)); // compiled V 3, then h.h became V 2
  settle();
  Result after = compile(wrapper.native(), line);
  EXPECT_MISS(after) << "the object of V 3 must not answer for V 2";
  ASSERT_EQ(plain("gcc -c a.c -o plain.o"), 0);
  EXPECT_EQ(object("a.o"), object("plain.o"));
}

// A header whose name is not UTF-8, reached from a line that is: the compile read a file no record
// can name, so its result is never kept and an edit of that header is compiled, with gcc and
// clang alike, from a line of one source and from one of several.
TEST_F(Compiling, AHeaderNamedByBytesThatAreNotUtf8IsNeverServedFromTheCache) {
  write("a.c", "#include \"h\xff.h\"\nint f(void) { return V; }\n");
  write("b.c", "int g(void) { return 2; }\n");
  const std::vector<std::vector<std::string>> lines{{"-c", "a.c", "-o", "a.o"},
                                                    {"-c", "a.c", "b.c"}};
  int v = 0;
  for (const auto& line : lines) {
    for (const std::string compiler : {"gcc", "clang"}) {
      SCOPED_TRACE(compiler + " " + line.back());
      write("h\xff.h", "#define V " + std::to_string(++v) + "\n");
      settle();
      EXPECT_MISS(compile(compiler, line));
      EXPECT_MISS(compile(compiler, line)) << "stored though a header it read has no name to store";
      write("h\xff.h", "#define V " + std::to_string(++v) + "\n");
      settle();
      EXPECT_MISS(compile(compiler, line));
      ASSERT_EQ(plain(compiler + " -c a.c -o plain.o"), 0);
      EXPECT_EQ(object("a.o"), object("plain.o")) << "an object of an earlier V answered";
    }
  }
}

// After a hit the depfile the line asks for is there and reads, to make, as the compiler's own.
TEST_F(Compiling, DepfilesAfterAHitReadAsTheCompilersOwn) {
  write("inc dir/a b.h", "#define A 1\n");
  write("sys/s.h", "#define S 1\n");
  write("m.c",
        "#include \"a b.h\"\n#include <s.h>\n#include <stdio.h>\nint m(void){return A+S;}\n");
  struct Case {
    const char* compiler;
    std::vector<std::string> extra;
    const char* depfile;
  };
  const std::vector<std::string> base{"-c", "m.c", "-o", "m.o", "-I", "inc dir", "-isystem", "sys"};
  for (const Case& c : {Case{"gcc", {"-MD"}, "m.d"}, Case{"gcc", {"-MMD", "-MP"}, "m.d"},
                        Case{"gcc", {"-MD", "-MF", "deps.d", "-MT", "t$x", "-MQ", "q$y"}, "deps.d"},
                        Case{"clang", {"-MMD", "-MF", "c.d", "-MT", "ct"}, "c.d"},
                        Case{"clang", {"-MD", "-MP"}, "m.d"}}) {
    std::vector<std::string> line = base;
    line.insert(line.end(), c.extra.begin(), c.extra.end());
    std::string command = c.compiler;
    for (const auto& a : line) command += " '" + a + "'";
    ASSERT_EQ(plain(command), 0);
    const std::string their_text = read_file(work_ / c.depfile);
    const MakeView theirs = make_view(their_text);
    fs::remove(work_ / c.depfile);
    fs::remove(work_ / "m.o");
    Result first = compile(c.compiler, line);
    EXPECT_EQ(first.exit_code, 0) << command << first.error << first.err;
    EXPECT_EQ(make_view(read_file(work_ / c.depfile)), theirs)
        << command << " (miss)\n"
        << read_file(work_ / c.depfile) << "\n"
        << their_text;
    fs::remove(work_ / c.depfile);
    fs::remove(work_ / "m.o");
    Result hit = compile(c.compiler, line);
    EXPECT_HIT(hit) << command;
    EXPECT_EQ(make_view(read_file(work_ / c.depfile)), theirs) << command << " (hit)";
  }
}

// Dependency options the compilers refuse or ignore alone (-MF, -MT, -MP without -MD or -MMD),
// ones they refuse on any compile line, the long forms that ask for dependency output, gcc's
// abbreviations of long options and files clang's front end is told to write: with the plain lines'
// objects in the cache, each line ends, prints and leaves files exactly as the plain run of it
// does.
TEST_F(Compiling, DependencyOptionsTheCompilerRefusesOrIgnoresActAsInAPlainRun) {
  write("a.c", "#include \"h.h\"\nint a(void) { return H; }\n");
  write("b.c", "int b(void) { return 2; }\n");
  write("h.h", "#define H 1\n");
  const std::set<std::string> sources{"a.c", "b.c", "h.h"};
  // Every run in this process's environment, so that the compilers print in one language.
  // The files a run left beside the sources, with their bytes; removed after.
  auto take_outputs = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(work_)) {
      const std::string name = e.path().filename().native();
      if (sources.contains(name)) continue;
      out[name] = read_file(e.path());
      fs::remove(e.path());
    }
    return out;
  };
  for (const char* cc : {"gcc", "clang"}) {
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{"-c", "a.c"}, std::vector<std::string>{"-c", "a.c", "b.c"},
          std::vector<std::string>{"-MD", "-o", "y.o", "-c", "a.c"}}) {
      EXPECT_MISS(compile(cc, line, std::nullopt, process_env())) << cc;
      EXPECT_HIT(compile(cc, line, std::nullopt, process_env())) << cc;
    }
  }
  (void)take_outputs();
  settle(); // the watcher has told of the removals: the fast paths may answer
  struct Case {
    const char* compiler;
    std::vector<std::string> line;
    EnvPairs extra_env = {};
  };
  const Case cases[] = {
      // First, while the neighbours' hits are fresh enough for the fast paths: a variable that
      // makes the compiler write more than the line says.
      {"clang", {"-c", "a.c"}, {{"CC_PRINT_HEADERS", "1"}}},
      {"gcc", {"-c", "a.c"}, {{"DEPENDENCIES_OUTPUT", "dep.d"}}},
      {"gcc", {"-MF", "x.d", "-c", "a.c"}},
      {"gcc", {"-MF", "x.d", "-c", "a.c", "b.c"}},
      {"gcc", {"-MT", "t", "-c", "a.c"}},
      {"gcc", {"-MP", "-c", "a.c", "b.c"}},
      {"gcc", {"--write-dependencies", "-c", "a.c"}},
      {"gcc", {"--write-dep", "-c", "a.c", "b.c"}},
      {"gcc", {"--user-dependencies", "-c", "a.c"}},
      {"clang", {"-MF", "x.d", "-c", "a.c"}},
      {"clang", {"-MF", "x.d", "-c", "a.c", "b.c"}},
      {"clang", {"-MQ", "q", "-c", "a.c"}},
      {"clang", {"--write-user-dependencies", "-c", "a.c"}},
      // Spellings both compilers refuse, and gcc's abbreviations of options that write files.
      {"gcc", {"-MV", "-c", "a.c"}},
      {"gcc", {"-MD", "-MV", "-c", "a.c"}},
      {"clang", {"-MDX", "-c", "a.c"}},
      {"gcc", {"-MD", "-MG", "-c", "a.c"}},
      {"clang", {"-MMD", "-MG", "-c", "a.c"}},
      {"gcc", {"-c", "a.c", "-MD", "-MF"}},
      {"clang", {"-c", "a.c", "-MMD", "-MQ"}},
      {"gcc", {"-MD", "-o", "x.o", "-o", "y.o", "-c", "a.c"}},
      {"gcc", {"--save", "-c", "a.c"}},
      // A value option left last, which would take the daemon's own options; a side file of the
      // compiler proper asked for past the driver.
      {"clang", {"-c", "a.c", "-I"}},
      {"gcc", {"-c", "a.c", "-o"}},
      {"gcc", {"-Wp,-fstack-usage", "-c", "a.c"}},
      {"clang",
       {"-Xclang", "-dependency-file", "-Xclang", "x.d", "-Xclang", "-MT", "-Xclang", "a.o", "-c",
        "a.c"}},
  };
  for (const Case& c : cases) {
    std::string command;
    EnvPairs env = process_env();
    for (const auto& [name, value] : c.extra_env) {
      command += name + "='" + value + "' ";
      env.emplace_back(name, value);
    }
    command += c.compiler;
    for (const auto& a : c.line) command += " '" + a + "'";
    SCOPED_TRACE(command);
    const fs::path err = home_.root() / "plain.err";
    const fs::path out = home_.root() / "plain.out";
    const int status = plain(command + " >'" + out.native() + "' 2>'" + err.native() + "'");
    const int plain_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string plain_err = read_file(err), plain_out = read_file(out);
    const auto plain_files = take_outputs();
    settle(); // the plain run's files came and went: the fast paths may answer again
    for (int round = 0; round < 2; ++round) {
      const Result r = compile(c.compiler, c.line, std::nullopt, env);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.exit_code, plain_exit) << "round " << round;
      EXPECT_EQ(r.err, plain_err) << "round " << round;
      EXPECT_EQ(r.out, plain_out) << "round " << round;
      EXPECT_FALSE(r.cached) << "round " << round;
      EXPECT_EQ(take_outputs(), plain_files) << "round " << round;
    }
  }
}

// -MMD leaves system headers out of the client's depfile, but the daemon still sees their edits.
TEST_F(Compiling, UserHeaderDepfileLinesStillSeeSystemHeaderEdits) {
  write("sys/s.h", "#define S 1\n");
  write("m.c", "#include <s.h>\nint m(void){return S;}\n");
  const std::vector<std::string> line{"-c", "m.c", "-o", "m.o", "-isystem", "sys", "-MMD"};
  EXPECT_MISS(compile("gcc", line));
  EXPECT_EQ(make_view(read_file(work_ / "m.d")).deps, std::vector<std::string>{"m.c"});
  EXPECT_HIT(compile("gcc", line));
  write("sys/s.h", "#define S 2\n");
  settle();
  EXPECT_MISS(compile("gcc", line));
  ASSERT_EQ(plain("gcc -c m.c -o plain.o -isystem sys"), 0);
  EXPECT_EQ(object("m.o"), object("plain.o"));
}

// Two sources on one line: the unchanged one is served, the edited one compiled, both objects
// right; a source beside a D file of the same stem never has that file read or removed.
TEST_F(Compiling, MultiSourceLineServesOneAndCompilesTheOther) {
  write("src/a.c", "int a(void) { return 1; }\n");
  write("src/b.c", "int b(void) { return 2; }\n");
  write("src/b.d", "module b; // a D source, not a depfile\n");
  const std::vector<std::string> line{"-c", "src/a.c", "src/b.c"};
  EXPECT_MISS(compile("gcc", line));
  const auto first = stats();
  write("src/b.c", "int b(void) { return 3; }\n");
  settle();
  fs::remove(work_ / "a.o");
  Result second = compile("gcc", line);
  EXPECT_MISS(second);
  const auto now = stats();
  EXPECT_EQ(now.hits - first.hits, 1u);
  EXPECT_EQ(now.misses - first.misses, 1u);
  ASSERT_EQ(plain("mkdir -p p/src && cp src/a.c src/b.c p/src/ && cd p && gcc -c src/a.c src/b.c"),
            0);
  EXPECT_EQ(object("a.o"), object("p/a.o"));
  EXPECT_EQ(object("b.o"), object("p/b.o"));
  EXPECT_EQ(read_file(work_ / "src/b.d"), "module b; // a D source, not a depfile\n");
  EXPECT_FALSE(fs::exists(work_ / "a.d")) << "the daemon's own -MD leaves no depfile behind";
}

// A failing compile stores nothing and replays its exit code and messages every time; a line
// that cannot be cached runs as asked; a source naming the clock is never served.
TEST_F(Compiling, FailuresUncacheableLinesAndClockMacrosAreNeverServed) {
  write("bad.c", "int f(void) { return }\n");
  for (int i = 0; i < 2; ++i) {
    Result r = compile("gcc", {"-c", "bad.c", "-o", "bad.o"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.cached);
    EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
  }
  write("p.c", "int x = 42;\n");
  Result pre = compile("gcc", {"-E", "p.c"});
  EXPECT_MISS(pre);
  EXPECT_NE(pre.out.find("int x = 42;"), std::string::npos);
  write("t.c", "const char* t = __TIME__;\n");
  for (int i = 0; i < 2; ++i) EXPECT_MISS(compile("gcc", {"-c", "t.c", "-o", "t.o"}));
  EXPECT_EQ(stats().errors, 2u);
}

// Arguments from a response file: classified and keyed by what the file holds, run as received.
TEST_F(Compiling, ResponseFileLineMissesThenHits) {
  write("a.c", "int f(void) { return 7; }\n");
  write("args.rsp", "-c a.c -o a.o\n");
  EXPECT_MISS(compile("gcc", {"@args.rsp"}));
  fs::remove(work_ / "a.o");
  EXPECT_HIT(compile("gcc", {"@args.rsp"}));
  ASSERT_EQ(plain("gcc -c a.c -o plain.o"), 0);
  EXPECT_EQ(object("a.o"), object("plain.o"));
}

// A cl-style line through clang-cl: the command as a plain run in `dir` gives it, stdout and
// stderr in files beside it.
struct ClRun {
  int status = -1;
  std::string out, err;
};

// MSVC-style lines (clang-cl, or clang told "--driver-mode=cl"): a miss, then a hit whose object,
// messages and exit code are a plain run's; the headers come from /showIncludes, whose notes the
// client sees only when it asked for them; an edited header misses and gives the plain object.
TEST_F(Compiling, ClLinesMissHitAndSeeHeaderEdits) {
  if (!have("clang-cl-14")) GTEST_SKIP() << "clang-cl-14 is not installed";
  write("inc/h.h", "#define V 1\n");
  write("a.c", "#include \"h.h\"\n#pragma message(\"from a.c\")\nint f(void) { return V; }\n");
  fs::create_directories(work_ / "out");
  fs::create_directories(work_ / "p");
  // A plain run never writes over a restored object, which is a link to the stored copy.
  auto plain_cl = [&](const std::string& args) {
    fs::remove(work_ / "p/plain.obj");
    ClRun r;
    r.status = plain("clang-cl-14 " + args + " >p/run.out 2>p/run.err");
    r.out = read_file(work_ / "p/run.out");
    r.err = read_file(work_ / "p/run.err");
    return r;
  };
  auto same_as_plain = [&](const Result& got, const ClRun& want) {
    EXPECT_EQ(got.exit_code, WEXITSTATUS(want.status));
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  };
  struct Line {
    std::string compiler;
    std::vector<std::string> args; // the client's line
    std::string plain_args;        // the same compile for a plain run, writing p/plain.obj
    std::string object;            // what the line writes
  };
  const Line lines[] = {
      {"clang-cl-14",
       {"/c", "/Brepro", "/Iinc", "/Foout/a.obj", "a.c"},
       "/c /Brepro /Iinc /Fop/plain.obj a.c",
       "out/a.obj"},
      {"clang-cl-14",
       {"/c", "/Brepro", "-MD", "/Iinc", "/Foout/", "a.c"},
       "/c /Brepro -MD /Iinc /Fop/plain.obj a.c",
       "out/a.obj"},
      {"clang-cl-14",
       {"-c", "/Brepro", "/Z7", "-Iinc", "-Foout/z", "a.c"},
       "-c /Brepro /Z7 -Iinc -Foout/z a.c",
       "out/z.obj"},
      {"clang",
       {"--driver-mode=cl", "/c", "/Brepro", "/Iinc", "a.c"},
       "--driver-mode=cl /c /Brepro /Iinc /Fop/plain.obj a.c",
       "a.obj"},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.compiler + " " + l.plain_args);
    const bool debug_info = l.plain_args.contains("/Z7"); // the object holds its own path
    auto plain_object = [&] { return debug_info ? object(l.object) : object("p/plain.obj"); };
    write("inc/h.h", "#define V 1\n");
    settle();
    fs::remove(work_ / l.object);
    const ClRun want = plain_cl(l.plain_args);
    ASSERT_EQ(want.status, 0) << want.err;
    const std::string want_object = plain_object();
    fs::remove(work_ / l.object);
    Result cold = compile(l.compiler, l.args);
    EXPECT_MISS(cold);
    same_as_plain(cold, want);
    EXPECT_EQ(cold.out.find("Note: including file"), std::string::npos);
    EXPECT_NE(cold.err.find("from a.c"), std::string::npos) << cold.err;
    EXPECT_EQ(object(l.object), want_object);
    fs::remove(work_ / l.object);
    Result warm = compile(l.compiler, l.args);
    EXPECT_HIT(warm);
    same_as_plain(warm, want);
    EXPECT_EQ(object(l.object), want_object);

    write("inc/h.h", "#define V 2\n");
    settle();
    fs::remove(work_ / l.object);
    const ClRun edited = plain_cl(l.plain_args);
    const std::string edited_object = plain_object();
    ASSERT_NE(edited_object, want_object);
    Result after_edit = compile(l.compiler, l.args);
    EXPECT_MISS(after_edit) << "header edit";
    same_as_plain(after_edit, edited);
    EXPECT_EQ(object(l.object), edited_object);
    EXPECT_HIT(compile(l.compiler, l.args));
    EXPECT_EQ(object(l.object), edited_object);
  }

  // A client that asks for the notes gets them, on the miss and on the hit.
  const ClRun notes = plain_cl("/c /Brepro /Iinc /showIncludes /Fop/plain.obj a.c");
  ASSERT_NE(notes.out.find("Note: including file: inc/h.h"), std::string::npos) << notes.out;
  const std::vector<std::string> asking{"/c", "/Brepro", "/Iinc", "/showIncludes", "a.c"};
  Result asked = compile("clang-cl-14", asking);
  EXPECT_MISS(asked);
  same_as_plain(asked, notes);
  fs::remove(work_ / "a.obj");
  Result asked_again = compile("clang-cl-14", asking);
  EXPECT_HIT(asked_again);
  same_as_plain(asked_again, notes);
  EXPECT_EQ(object("a.obj"), object("p/plain.obj"));
}

// A cl line with several sources puts each object in the /Fo directory and is served again when
// nothing changed; it is kept only when the include scanner found every header it names.
TEST_F(Compiling, ClMultiSourceLineKeepsWhatItsScanFinds) {
  if (!have("clang-cl-14")) GTEST_SKIP() << "clang-cl-14 is not installed";
  write("inc/h.h", "#define V 1\n");
  write("sys/s.h", "#define S 1\n");
  write("src/a.c", "#include \"h.h\"\nint a(void) { return V; }\n");
  write("src/b.c", "int b(void) { return 2; }\n");
  write("src/c.c", "#include <s.h>\nint c(void) { return S; }\n");
  write("src/d.c", "#define S_H <s.h>\n#include S_H\nint d(void) { return S; }\n");
  fs::create_directories(work_ / "obj");
  fs::create_directories(work_ / "p");
  const std::vector<std::string> line{"/c", "/Brepro", "/Iinc", "/Foobj/", "src/a.c", "src/b.c"};
  EXPECT_MISS(compile("clang-cl-14", line));
  fs::remove(work_ / "obj/a.obj");
  fs::remove(work_ / "obj/b.obj");
  EXPECT_HIT(compile("clang-cl-14", line));
  ASSERT_EQ(plain("clang-cl-14 /c /Brepro /Iinc /Fop/ src/a.c src/b.c"), 0);
  EXPECT_EQ(object("obj/a.obj"), object("p/a.obj"));
  EXPECT_EQ(object("obj/b.obj"), object("p/b.obj"));
  write("inc/h.h", "#define V 2\n");
  settle();
  EXPECT_MISS(compile("clang-cl-14", line)) << "header edit";
  ASSERT_EQ(plain("clang-cl-14 /c /Brepro /Iinc /Fop/ src/a.c"), 0);
  EXPECT_EQ(object("obj/a.obj"), object("p/a.obj"));

  // s.h lies in a directory searched after the /I ones ("/imsvc"), which the scan follows too.
  const std::vector<std::string> system{"/c",      "/Brepro", "/imsvc", "sys",
                                        "/Foobj/", "src/b.c", "src/c.c"};
  EXPECT_MISS(compile("clang-cl-14", system));
  fs::remove(work_ / "obj/c.obj");
  EXPECT_HIT(compile("clang-cl-14", system));
  ASSERT_EQ(plain("clang-cl-14 /c /Brepro /imsvc sys /Fop/ src/c.c"), 0);
  EXPECT_EQ(object("obj/c.obj"), object("p/c.obj"));

  // d.c names s.h through a macro, which the scan does not expand: it cannot tell what d.c reads.
  const std::vector<std::string> hidden{"/c", "/imsvc", "sys", "/Foobj/", "src/b.c", "src/d.c"};
  EXPECT_MISS(compile("clang-cl-14", hidden));
  fs::remove(work_ / "obj/d.obj");
  EXPECT_MISS(compile("clang-cl-14", hidden));
  EXPECT_TRUE(fs::exists(work_ / "obj/d.obj"));
}

// A failing cl compile is replayed as it ran and never stored; options from CL in the
// environment, which the line does not show, run the line uncached.
TEST_F(Compiling, ClLinesThatFailOrTakeOptionsFromTheEnvironmentAreNotStored) {
  if (!have("clang-cl-14")) GTEST_SKIP() << "clang-cl-14 is not installed";
  write("bad.c", "int f(void) { return }\n");
  fs::create_directories(work_ / "p");
  const int status = plain("clang-cl-14 /c bad.c >p/run.out 2>p/run.err");
  ASSERT_NE(WEXITSTATUS(status), 0);
  for (int i = 0; i < 2; ++i) {
    Result r = compile("clang-cl-14", {"/c", "bad.c"});
    EXPECT_EQ(r.exit_code, WEXITSTATUS(status));
    EXPECT_FALSE(r.cached);
    EXPECT_EQ(r.out, read_file(work_ / "p/run.out"));
    EXPECT_EQ(r.err, read_file(work_ / "p/run.err"));
  }
  EXPECT_EQ(stats().errors, 2u);

  write("e.c", "int e(void) { return X; }\n");
  EnvPairs env = process_env();
  env.emplace_back("CL", "/DX=3");
  for (int i = 0; i < 2; ++i) EXPECT_MISS(compile("clang-cl-14", {"/c", "e.c"}, work_, env));
  EXPECT_EQ(stats().misses, 0u);
  EXPECT_TRUE(fs::exists(work_ / "e.obj"));
}

// A crate with a mod file: a hit restores the library; an edit of the mod file misses; a value of
// a variable that option_env! reads is part of the answer.
TEST_F(Compiling, RustCrateWithAModFile) {
  if (!have("rustc")) GTEST_SKIP() << "rustc is not installed";
  write("src/lib.rs", "mod util;\npub fn f() -> usize { util::g() + "
                      "option_env!(\"KESTRUM_E2E\").map_or(0, |v| v.len()) }\n");
  write("src/util.rs", "pub fn g() -> usize { 1 }\n");
  const std::vector<std::string> line{
      "--crate-name", "demo",       "--crate-type", "lib", "--edition",
      "2021",         "src/lib.rs", "--out-dir",    "out", "--emit=link,dep-info"};
  fs::create_directories(work_ / "out");
  EnvPairs env = process_env();
  env.emplace_back("KESTRUM_E2E", "one");
  EXPECT_MISS(compile("rustc", line, std::nullopt, env));
  const std::string rlib = object("out/libdemo.rlib");
  ASSERT_FALSE(rlib.empty());
  fs::remove(work_ / "out/libdemo.rlib");
  EXPECT_HIT(compile("rustc", line, std::nullopt, env));
  EXPECT_EQ(object("out/libdemo.rlib"), rlib);
  env.back().second = "three";
  EXPECT_MISS(compile("rustc", line, std::nullopt, env)) << "another option_env! value";
  write("src/util.rs", "pub fn g() -> usize { 2 }\n");
  settle();
  EXPECT_MISS(compile("rustc", line, std::nullopt, env)) << "mod file edit";
}

// One journal line per reply: a miss, a hit and an error with their exit codes.
TEST_F(Compiling, JournalLinesOfAMissAHitAndAnError) {
  write("a.c", "int f(void) { return 1; }\n");
  write("bad.c", "int f(void) { return }\n");
  EXPECT_MISS(compile("gcc", {"-c", "a.c"}));
  EXPECT_HIT(compile("gcc", {"-c", "a.c"}));
  EXPECT_EQ(compile("gcc", {"-c", "bad.c"}).exit_code, 1);
  Request::Compile unknown;
  unknown.session_id = "not-a-session";
  unknown.compiler = "gcc";
  unknown.args = {"-c", "a.c"};
  unknown.cwd = work_.native();
  (void)exchange(home_.endpoint(), Request{unknown});
  std::vector<std::string> lines;
  // The journal is written behind the replies.
  for (const auto deadline = std::chrono::steady_clock::now() + 120s;
       lines.size() < 4 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    lines = journal_lines();
  }
  ASSERT_EQ(lines.size(), 4u);
  const char* expected[][2] = {{"\"outcome\":\"miss\"", "\"exit_code\":0"},
                               {"\"outcome\":\"hit\"", "\"exit_code\":0"},
                               {"\"outcome\":\"error\"", "\"exit_code\":1"},
                               {"\"outcome\":\"error\"", "\"exit_code\":-1"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(expected[i][0]), std::string::npos) << i << ": " << lines[i];
    EXPECT_NE(lines[i].find(expected[i][1]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"compiler\":\"gcc\""), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[0].find("\"session_id\":\"" + session_ + "\""), std::string::npos);
}

// The cases below show faults that are not mended yet; each is off until its fix lands.

// A source that probes for a header with __has_include and finds none: the header appearing later
// changes what the compiler gives, so the earlier result may no longer answer.
TEST_F(Compiling, AHeaderAProbeFoundMissingAppearsLater) {
  write("o.c", "#if __has_include(\"opt.h\")\n#include \"opt.h\"\n#else\n#define O 5\n#endif\n"
               "int g(void) { return O; }\n");
  const std::vector<std::string> line{"-c", "o.c", "-o", "o.o"};
  // Kept with the places the probe looked: served while none of them changes.
  EXPECT_MISS(compile("gcc", line));
  EXPECT_HIT(compile("gcc", line)) << "a unit probing for headers was not kept";
  write("opt.h", "#define O 9\n");
  settle();
  EXPECT_MISS(compile("gcc", line)) << "opt.h now exists";
  ASSERT_EQ(plain("gcc -c o.c -o plain.o"), 0);
  EXPECT_TRUE(object("o.o") == object("plain.o")) << "the object of the old probe";
}

// An object a hit put in place, overwritten in place by a later build step: the next hit must
// still give the compiler's object, not the overwritten bytes.
// Disabled: a known limitation the README names (restored outputs are links to stored copies).
TEST_F(Compiling, DISABLED_AServedObjectOverwrittenInPlaceLeavesLaterHitsIntact) {
  write("b.c", "int g(void) { return 3; }\n");
  const std::vector<std::string> line{"-c", "b.c", "-o", "b.o"};
  EXPECT_MISS(compile("gcc", line));
  fs::remove(work_ / "b.o");
  EXPECT_HIT(compile("gcc", line));
  {
    std::fstream f(work_ / "b.o", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    f.seekp(100);
    f.write("XXXX", 4);
  }
  fs::remove(work_ / "b.o");
  EXPECT_HIT(compile("gcc", line));
  ASSERT_EQ(plain("gcc -c b.c -o plain.o"), 0);
  EXPECT_TRUE(object("b.o") == object("plain.o")) << "the overwritten bytes were served";
}

// The library a rustc line gives through the daemon is the one rustc gives for that line alone:
// the daemon runs the line as given (an added output would enter the crate hash). A line with
// dep-info is stored and hits with the same bytes; one without runs uncached every time.
TEST_F(Compiling, RustLibraryEqualsPlainRustcs) {
  if (!have("rustc")) GTEST_SKIP() << "rustc is not installed";
  write("src/lib.rs", "pub fn f() -> u8 { 1 }\n");
  const std::string base = "--crate-name demo --crate-type lib --edition 2021 src/lib.rs "
                           "--out-dir out";
  struct Case {
    const char* emit;
    std::vector<std::string> files;
    bool stored;
  };
  for (const Case& c : std::vector<Case>{
           {"--emit=link,dep-info", {"libdemo.rlib", "demo.d"}, true},
           {"--emit=dep-info,metadata,link", {"libdemo.rlib", "libdemo.rmeta", "demo.d"}, true},
           {"", {"libdemo.rlib"}, false},
           {"--emit=link", {"libdemo.rlib"}, false}}) {
    SCOPED_TRACE(c.emit);
    const std::string command = base + (*c.emit ? std::string(" ") + c.emit : std::string());
    std::vector<std::string> line;
    std::stringstream words(command);
    for (std::string w; words >> w;) line.push_back(w);
    fs::remove_all(work_ / "out");
    fs::create_directories(work_ / "out");
    ASSERT_EQ(plain("rustc " + command), 0);
    std::map<std::string, std::string> wanted;
    for (const std::string& f : c.files) wanted[f] = object("out/" + f);
    ASSERT_EQ(fs::remove_all(work_ / "out"), c.files.size() + 1);
    fs::create_directories(work_ / "out");
    for (const char* round : {"first", "second"}) {
      SCOPED_TRACE(round);
      const Result r = compile("rustc", line, std::nullopt, process_env());
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.cached, c.stored && round == std::string("second"));
      for (const std::string& f : c.files)
        EXPECT_TRUE(object("out/" + f) == wanted[f]) << f << " differs from plain rustc's";
      fs::remove_all(work_ / "out");
      fs::create_directories(work_ / "out");
    }
  }
}

// Where a cl line looks for headers beyond its /I options: directories in INCLUDE, in a variable
// "/external:env:" names, and given by "-imsvc" or "/external:I". A line served once, then served
// again after its search path changed (another value of the variable, a header appearing in an
// /I directory searched first), gives what a plain run of it gives.
TEST_F(Compiling, ClSearchPathChangesAreSeen) {
  if (!have("clang-cl-14")) GTEST_SKIP() << "clang-cl-14 is not installed";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    EnvPairs env_first, env_then;
    std::string shadowing; // a header written between the two
  };
  const std::vector<std::string> one{"/c", "/Brepro", "/Ii1", "a.c"};
  const std::vector<std::string> two{"/c", "/Brepro", "/Ii1", "a.c", "b.c"};
  auto with = [](std::vector<std::string> line, std::vector<std::string> more) {
    line.insert(line.begin() + 2, more.begin(), more.end());
    return line;
  };
  const Case cases[] = {
      {"INCLUDE", one, {{"INCLUDE", "d1"}}, {{"INCLUDE", "d2"}}, ""},
      {"/external:env",
       with(one, {"/external:env:MYINC"}),
       {{"MYINC", "d1"}},
       {{"MYINC", "d2"}},
       ""},
      {"/external:env, two sources",
       with(two, {"/external:env:MYINC"}),
       {{"MYINC", "d1"}},
       {{"MYINC", "d2"}},
       ""},
      {"-imsvc shadowed", with(one, {"-imsvc", "d2"}), {}, {}, "i1/h.h"},
      {"/external:I shadowed", with(one, {"/external:Id2"}), {}, {}, "i1/h.h"},
      {"INCLUDE shadowed", one, {{"INCLUDE", "d2"}}, {{"INCLUDE", "d2"}}, "i1/h.h"},
  };
  auto env_with = [](const EnvPairs& extra) {
    EnvPairs env = process_env();
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::create_directories(work_ / "i1");
    write("d1/h.h", "#define V 1\n");
    write("d2/h.h", "#define V 2\n");
    write("a.c", "#include <h.h>\nint f(void) { return V; }\n");
    write("b.c", "int b(void) { return 2; }\n");
    settle();
    // An earlier case may have stored this very compile.
    EXPECT_EQ(compile("clang-cl-14", c.args, work_, env_with(c.env_first)).exit_code, 0);
    fs::remove(work_ / "a.obj");
    EXPECT_HIT(compile("clang-cl-14", c.args, work_, env_with(c.env_first)));
    if (!c.shadowing.empty()) write(c.shadowing, "#define V 3\n");
    settle();
    fs::remove(work_ / "a.obj");
    Result then = compile("clang-cl-14", c.args, work_, env_with(c.env_then));
    EXPECT_MISS(then);
    const std::string served = object("a.obj");
    fs::remove(work_ / "a.obj");
    std::string command = "env";
    for (const auto& [name, value] : c.env_then) command += " '" + name + "=" + value + "'";
    command += " clang-cl-14";
    for (const auto& a : c.args) command += " '" + a + "'";
    ASSERT_EQ(plain(command + " >../run.out 2>../run.err"), 0);
    EXPECT_EQ(then.out, read_file(work_ / "../run.out"));
    EXPECT_EQ(then.err, read_file(work_ / "../run.err"));
    EXPECT_EQ(served, object("a.obj"));
  }
}

} // namespace
} // namespace e2e
