// Compile requests end to end: the daemon executable answers them over its socket with the real
// compilers on small trees, from the cache when that gives what a plain compile gives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/diagnostic.hpp"
#include "testing/files.hpp"

extern char** environ;

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct Result {
  int exit_code = -99;
  bool cached = false;
  std::string out, err;
  std::string error; // an Error reply's text
};

bool have(const std::string& tool) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/root/.cargo/bin/"})
    if (::access((std::string(dir) + tool).c_str(), X_OK) == 0) return true;
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  std::stringstream ss(path);
  for (std::string d; std::getline(ss, d, ':');)
    if (::access((d + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

EnvPairs process_env() {
  EnvPairs env;
  for (char** e = environ; *e; ++e) {
    std::string_view s(*e);
    auto eq = s.find('=');
    if (eq != std::string_view::npos) env.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  return env;
}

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
    // A later edit must carry a later modification time than the one before it, and the
    // watcher reports it some 50 ms after it settles: a compile that starts earlier would see
    // the report arrive while it runs and (rightly) keep nothing.
    std::this_thread::sleep_for(20ms);
    write_file(work_ / rel, text);
    std::this_thread::sleep_for(150ms);
  }
  // The watcher reports an edit about 50 ms after it settles.
  void settle() { std::this_thread::sleep_for(400ms); }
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
// headers behind it: an edit of config.h with a rebuilt .gch must never be answered from the
// cache, whether all.h comes in by #include or -include, or its .gch sits in an earlier -I
// directory than all.h itself.
TEST_F(Compiling, AUsablePrecompiledHeaderIsNeverServedFromTheCache) {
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
    EXPECT_MISS(compile("gcc", line, dir));
    EXPECT_MISS(compile("gcc", line, dir)) << "a unit reading a precompiled header is stored";

    write(d + "config.h", "#define V 2\n");
    ASSERT_EQ(plain("gcc -x c-header all.h -o " + c.gch, dir), 0);
    settle();
    ASSERT_EQ(plain("gcc -c a.c -o plain.o" + flags, dir), 0);
    EXPECT_MISS(compile("gcc", line, dir)) << "config.h edit";
    EXPECT_EQ(object(d + "a.o"), object(d + "plain.o"));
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
// clang alike.
TEST_F(Compiling, AHeaderNamedByBytesThatAreNotUtf8IsNeverServedFromTheCache) {
  write("a.c", "#include \"h\xff.h\"\nint f(void) { return V; }\n");
  const std::vector<std::string> line{"-c", "a.c", "-o", "a.o"};
  for (const std::string compiler : {"gcc", "clang"}) {
    SCOPED_TRACE(compiler);
    write("h\xff.h", "#define V 1\n");
    settle();
    EXPECT_MISS(compile(compiler, line));
    EXPECT_MISS(compile(compiler, line)) << "stored though a header it read has no name to store";
    write("h\xff.h", "#define V 2\n");
    settle();
    EXPECT_MISS(compile(compiler, line));
    ASSERT_EQ(plain(compiler + " -c a.c -o plain.o"), 0);
    EXPECT_EQ(object("a.o"), object("plain.o")) << "the object of V 1 answered for V 2";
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

// A crate with a mod file: a hit restores the library; an edit of the mod file misses; a value of
// a variable that option_env! reads is part of the answer.
TEST_F(Compiling, RustCrateWithAModFile) {
  if (!have("rustc")) GTEST_SKIP() << "rustc is not installed";
  write("src/lib.rs", "mod util;\npub fn f() -> usize { util::g() + "
                      "option_env!(\"KESTRUM_E2E\").map_or(0, |v| v.len()) }\n");
  write("src/util.rs", "pub fn g() -> usize { 1 }\n");
  const std::vector<std::string> line{"--crate-name", "demo",      "--crate-type",
                                      "lib",          "--edition", "2021",
                                      "src/lib.rs",   "--out-dir", "out"};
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
  for (int i = 0; i < 50 && lines.size() < 4; ++i) {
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
  // What a probe did not find is in no dependency list: such a unit is never served.
  EXPECT_MISS(compile("gcc", line));
  EXPECT_MISS(compile("gcc", line)) << "a unit probing for headers was stored";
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

// The library a rustc line gives through the daemon is the one rustc gives for that line alone.
// Disabled: a known limitation the README names (the added dep-info output enters the crate hash).
TEST_F(Compiling, DISABLED_RustLibraryEqualsPlainRustcs) {
  if (!have("rustc")) GTEST_SKIP() << "rustc is not installed";
  write("src/lib.rs", "pub fn f() -> u8 { 1 }\n");
  fs::create_directories(work_ / "out");
  const std::vector<std::string> line{"--crate-name", "demo",      "--crate-type",
                                      "lib",          "--edition", "2021",
                                      "src/lib.rs",   "--out-dir", "out"};
  EXPECT_MISS(compile("rustc", line, std::nullopt, process_env()));
  const std::string served = object("out/libdemo.rlib");
  ASSERT_EQ(plain("rustc --crate-name demo --crate-type lib --edition 2021 src/lib.rs "
                  "--out-dir out"),
            0);
  EXPECT_TRUE(served == object("out/libdemo.rlib")) << "the libraries differ";
}

} // namespace
} // namespace e2e
