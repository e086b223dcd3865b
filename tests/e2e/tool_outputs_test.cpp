// What a hit leaves and prints is what a plain run of the same line leaves and prints: every file
// of the working tree byte for byte (link maps, dependency lists and lld's extraction reasons
// among them, and the depfiles gcc and clang write), both output streams and the exit status.
// Each row is a real pair: plain A and plain B leave different trees, A goes through the daemon
// twice (the second a hit), then B through the daemon must leave what plain B leaves; B's second
// run hits too. Also: link and archive lines through response files, the tool name the messages
// start with, and the counters a compile that ran but was not kept lands in.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>

#include "test_daemon.hpp"
#include "testing/files.hpp"
#include "tool_env.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

// The bytes of every regular file under a directory, by relative path.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& dir) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) t[fs::relative(e.path(), dir).native()] = read_file(e.path());
  return t;
}

// The paths on which two trees differ, for the failure message.
std::string tree_difference(const Tree& a, const Tree& b) {
  std::string out;
  for (const auto& [path, bytes] : a)
    if (auto it = b.find(path); it == b.end() || it->second != bytes) out += " " + path;
  for (const auto& [path, bytes] : b)
    if (!a.contains(path)) out += " +" + path;
  return out;
}

// A run's reply (or a plain run's result) and the tree it left.
struct Outcome {
  int exit_code = -99;
  bool cached = false;
  std::string out, err, error;
  Tree tree;
};

bool same_run(const Outcome& a, const Outcome& b) {
  return a.exit_code == b.exit_code && a.out == b.out && a.err == b.err && a.tree == b.tree;
}

struct Row {
  std::string name;
  Via via;
  std::string tool;
  std::vector<std::string> a, b;
  bool a_kept = true; // A's second run through the daemon is a hit
};

class ToolOutputs : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(work_);
    daemon_.start();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "session log:\n" << read_file(home_.root() / "session.log");
      std::cerr << "daemon log:\n" << daemon_.process().log_text();
    }
    daemon_.stop();
  }

  EnvPairs env() const {
    return {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home_.home().native()}};
  }
  int sh(const std::string& command, const fs::path& dir) const {
    return WEXITSTATUS(
        std::system(("cd " + shell_quoted(dir.native()) + " && " + command).c_str()));
  }

  // Every file the last run made taken away again, so that the next run starts from the set-up.
  void reset(const fs::path& dir, const Tree& setup) {
    for (const auto& [path, bytes] : tree_of(dir))
      if (!setup.contains(path)) fs::remove(dir / path);
  }

  Outcome plain(const Row& r, const std::vector<std::string>& args, const fs::path& dir) {
    std::string line = "env -i";
    for (const auto& [n, v] : env()) line += " " + shell_quoted(n + "=" + v);
    line += " " + r.tool;
    for (const auto& a : args) line += " " + shell_quoted(a);
    const fs::path out = home_.root() / "plain.out", err = home_.root() / "plain.err";
    line += " > " + shell_quoted(out.native()) + " 2> " + shell_quoted(err.native());
    Outcome run;
    run.exit_code = sh(line, dir);
    run.out = read_file(out);
    run.err = read_file(err);
    run.tree = tree_of(dir);
    return run;
  }

  Outcome through_daemon(const Row& r, const std::vector<std::string>& args, const fs::path& dir) {
    const Response reply = daemon_.request(r.via, r.tool, args, dir, env());
    Outcome run;
    if (const auto* c = reply.get_if<Response::CompileResult>()) {
      run = {c->exit_code,
             c->cached,
             std::string(c->stdout_bytes.view()),
             std::string(c->stderr_bytes.view()),
             {},
             {}};
    } else if (const auto* l = reply.get_if<Response::LinkResult>()) {
      run = {l->exit_code,
             l->cached,
             std::string(l->stdout_bytes.view()),
             std::string(l->stderr_bytes.view()),
             {},
             {}};
    } else {
      run.error = kestrum_protocol::diagnostic(reply);
    }
    run.tree = tree_of(dir);
    return run;
  }

  void expect_as_plain(const Outcome& daemon, const Outcome& plain_run, const std::string& what) {
    EXPECT_TRUE(daemon.error.empty()) << what << ": " << daemon.error;
    EXPECT_EQ(daemon.exit_code, plain_run.exit_code) << what;
    EXPECT_EQ(daemon.out, plain_run.out) << what;
    EXPECT_EQ(daemon.err, plain_run.err) << what;
    EXPECT_TRUE(daemon.tree == plain_run.tree)
        << what << ": files differ:" << tree_difference(daemon.tree, plain_run.tree);
  }

  // Each row in a directory of its own made by `setup` (shell commands).
  void play(const std::vector<Row>& rows, const std::string& setup) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      SCOPED_TRACE(r.name);
      const fs::path dir = work_ / ("row" + std::to_string(i));
      fs::create_directories(dir);
      ASSERT_EQ(sh(setup, dir), 0);
      const Tree before = tree_of(dir);
      const Outcome plain_a = plain(r, r.a, dir);
      ASSERT_EQ(plain_a.exit_code, 0) << plain_a.err;
      reset(dir, before);
      const Outcome plain_b = plain(r, r.b, dir);
      ASSERT_EQ(plain_b.exit_code, 0) << plain_b.err;
      EXPECT_FALSE(same_run(plain_a, plain_b)) << "A and B leave the same files";
      reset(dir, before);
      for (const bool second : {false, true}) {
        const Outcome a = through_daemon(r, r.a, dir);
        expect_as_plain(a, plain_a, second ? "A, second run" : "A, first run");
        EXPECT_EQ(a.cached, second && r.a_kept) << (second ? "A, second run" : "A, first run");
        reset(dir, before);
      }
      for (const bool second : {false, true}) {
        const Outcome b = through_daemon(r, r.b, dir);
        expect_as_plain(b, plain_b, second ? "B, second run" : "B, first run");
        if (second) {
          EXPECT_EQ(b.cached, r.a_kept) << "B, second run";
        }
        reset(dir, before);
      }
    }
  }

  TempHome home_;
  TestDaemon daemon_{home_, home_.root(), home_.root() / "session.log"};
  fs::path work_ = home_.root() / "w";
};

// main.o calls g, which the archive's member g.o defines; alt/main.o is main.o under another
// path, and a directory "maps" stands ready for a map written into it.
constexpr const char* kLinkSetup =
    "printf 'int g(void);\\nint f(void) { return g(); }\\nint main(void) { return f(); }\\n' > "
    "main.c && printf 'int g(void) { return 7; }\\n' > g.c && gcc -c main.c g.c && "
    "ar rcs libx.a g.o && rm g.o main.c g.c && mkdir -p alt maps && cp main.o alt/main.o";

// The same link with its object named by another path: a listing names it so.
std::vector<std::string> moved(std::vector<std::string> args) {
  for (std::string& a : args)
    if (a == "main.o") a = "alt/main.o";
  return args;
}

std::vector<Row> with_moved_object(std::vector<Row> rows) {
  for (Row& r : rows) r.b = moved(r.a);
  return rows;
}

// Maps, dependency lists and extraction reasons of GNU ld, LLD and the drivers that run them, in
// every spelling: a hit writes each where the linker writes it, and a line naming other paths
// gets its own.
TEST_F(ToolOutputs, LinkListingsOfAHitAreThePlainRunsFiles) {
  const std::vector<std::string> ld = {"-o", "prog", "-e", "f", "main.o", "libx.a"};
  const auto ld_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = ld;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::vector<std::string> driver = {"-o", "prog", "main.o", "libx.a"};
  const auto driver_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = driver;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  std::vector<Row> rows = {
      {"ld -Map=FILE", Via::Link, "ld", ld_with({"-Map=prog.map"}), {}},
      {"ld -Map FILE", Via::Link, "ld", ld_with({"-Map", "maps/prog.map"}), {}},
      {"ld --Map=FILE", Via::Link, "ld", ld_with({"--Map=prog.map", "--cref"}), {}},
      {"ld -Map=DIR", Via::Link, "ld", ld_with({"-Map=maps"}), {}},
      {"ld -Map=-", Via::Link, "ld", ld_with({"-Map=-"}), {}},
      {"ld -M", Via::Link, "ld", ld_with({"-M"}), {}},
      {"ld --dependency-file=FILE", Via::Link, "ld", ld_with({"--dependency-file=prog.d"}), {}},
      {"ld --dependency-file FILE",
       Via::Link,
       "ld",
       ld_with({"--dependency-file", "maps/p.d"}),
       {}},
      {"gcc -Wl,-Map=FILE", Via::Link, "gcc", driver_with({"-Wl,-Map=prog.map"}), {}},
      {"gcc -Wl,-Map,FILE", Via::Link, "gcc", driver_with({"-Wl,-Map,maps/prog.map"}), {}},
      {"gcc -Xlinker -Map -Xlinker FILE",
       Via::Link,
       "gcc",
       driver_with({"-Xlinker", "-Map", "-Xlinker", "prog.map"}),
       {}},
      {"gcc -Wl,--dependency-file=FILE",
       Via::Link,
       "gcc",
       driver_with({"-Wl,--dependency-file=prog.d"}),
       {}},
      {"clang -Wl,-Map=FILE", Via::Link, "clang", driver_with({"-Wl,-Map=maps/c.map"}), {}},
  };
  if (have("ld.lld")) {
    const std::vector<Row> lld = {
        {"ld.lld --Map=FILE", Via::Link, "ld.lld", ld_with({"--Map=prog.map"}), {}},
        {"ld.lld -Map FILE", Via::Link, "ld.lld", ld_with({"-Map", "maps/prog.map"}), {}},
        {"ld.lld --why-extract=FILE", Via::Link, "ld.lld", ld_with({"--why-extract=why.txt"}), {}},
        {"ld.lld --why-extract=-", Via::Link, "ld.lld", ld_with({"--why-extract=-"}), {}},
        {"ld.lld --dependency-file=FILE",
         Via::Link,
         "ld.lld",
         ld_with({"--dependency-file=maps/prog.d"}),
         {}},
        {"ld.lld --dependency-file=-", Via::Link, "ld.lld", ld_with({"--dependency-file=-"}), {}},
        {"clang -fuse-ld=lld -Wl,--why-extract=FILE,--Map=FILE",
         Via::Link,
         "clang",
         driver_with({"-fuse-ld=lld", "-Wl,--why-extract=why.txt,--Map=prog.map"}),
         {}},
    };
    rows.insert(rows.end(), lld.begin(), lld.end());
  }
  play(with_moved_object(rows), kLinkSetup);
}

// A map names the output too: another output name is another map.
TEST_F(ToolOutputs, ALinkMapNamesItsOutput) {
  play({{"ld -Map, output renamed",
         Via::Link,
         "ld",
         {"-o", "prog", "-e", "f", "main.o", "libx.a", "-Map=out.map"},
         {"-o", "other", "-e", "f", "main.o", "libx.a", "-Map=out.map"}},
        {"gcc --dependency-file, output renamed",
         Via::Link,
         "gcc",
         {"-o", "prog", "main.o", "libx.a", "-Wl,--dependency-file=out.d"},
         {"-o", "other", "main.o", "libx.a", "-Wl,--dependency-file=out.d"}}},
       kLinkSetup);
}

// Headers whose names make both compilers wrap their lines and escape characters, one of them in
// a system directory (left out under -MMD).
constexpr const char* kDepfileSetup =
    "mkdir -p 'inc dir' sys deps && printf '#define A 1\\n' > 'inc dir/a b.h' && "
    "printf '#define C 2\\n' > 'inc dir/c$d#e.h' && printf '#define S 3\\n' > sys/s.h && "
    "for i in 0 1 2; do printf \"#define L$i $i\\n\" > "
    "\"inc dir/a_header_name_long_enough_to_wrap_every_depfile_line_$i.h\"; done && "
    "printf '#include \"a b.h\"\\n#include \"c$d#e.h\"\\n#include <s.h>\\n"
    "#include \"a_header_name_long_enough_to_wrap_every_depfile_line_0.h\"\\n"
    "#include \"a_header_name_long_enough_to_wrap_every_depfile_line_1.h\"\\n"
    "#include \"a_header_name_long_enough_to_wrap_every_depfile_line_2.h\"\\n"
    "#include <stddef.h>\\nint m(void) { return A + C + S; }\\n' > m.c";

// The depfile of a hit, and of a -MMD line the daemon ran with -MD, is the compiler's own byte for
// byte: gcc's and clang's wrapping, escapes, target order and phony targets.
TEST_F(ToolOutputs, DepfilesAreTheCompilersOwn) {
  const std::vector<std::string> base = {"-c", "m.c",     "-o",       "m.o",
                                         "-I", "inc dir", "-isystem", "sys"};
  const auto line = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs = {
      {{"-MD"}, {"-MMD"}},
      {{"-MD", "-MP"}, {"-MMD", "-MP"}},
      {{"-MD", "-MT", "t1", "-MT", "a_target_long_enough_to_wrap_the_first_line_of_it"},
       {"-MD", "-MQ", "q $1#", "-MT", "c", "-MQ", "d", "-MT", "e"}},
      {{"-MMD", "-MF", "deps/m.dep"}, {"-MMD", "-MF", "deps/m.dep", "-MQ", "q", "-MP"}},
      // The depfile's name joined to -MF: kept, and written by a hit, as the separate form.
      {{"-MD", "-MFdeps/m.dep"}, {"-MMD", "-MFdeps/m.dep", "-MP"}},
  };
  std::vector<Row> rows;
  for (const char* compiler : {"gcc", "clang"})
    for (const auto& [a, b] : pairs)
      rows.push_back({std::string(compiler) + " " + a.front() + " ... / " + b.back(), Via::Compile,
                      compiler, line(a), line(b)});
  play(rows, kDepfileSetup);
}

// Response files: "a.rsp" and "b.rsp" say different things (b links or archives one object
// more); "nested.rsp" names "a.rsp" (and strips the program, so that it is a link of its own).
constexpr const char* kResponseSetup =
    "printf 'int h(void) { return 8; }\\n' > h.c && gcc -c h.c && rm h.c && "
    "printf 'main.o libx.a\\n' > a.rsp && printf 'main.o\\nh.o\\nlibx.a\\n' > b.rsp && "
    "printf -- '-s -o prog @a.rsp\\n' > nested.rsp && printf 'main.o\\n' > ar_a.rsp && "
    "printf 'main.o h.o\\n' > ar_b.rsp";

// Link and archive lines through response files are kept, keyed by what their files say: a line
// whose file says something else gets its own output.
TEST_F(ToolOutputs, LinksAndArchivesThroughResponseFiles) {
  std::vector<Row> rows = {
      {"ar rcs @file",
       Via::Link,
       "ar",
       {"rcs", "libr.a", "@ar_a.rsp"},
       {"rcs", "libr.a", "@ar_b.rsp"}},
      {"ar qc @file",
       Via::Link,
       "ar",
       {"qc", "libq.a", "@ar_a.rsp"},
       {"qc", "libq.a", "@ar_b.rsp"}},
      {"gcc @file", Via::Link, "gcc", {"-o", "prog", "@a.rsp"}, {"-o", "prog", "@b.rsp"}},
      {"gcc @nested", Via::Link, "gcc", {"@nested.rsp"}, {"-o", "prog", "@b.rsp"}},
      {"ld @file",
       Via::Link,
       "ld",
       {"-o", "prog", "-e", "f", "@a.rsp"},
       {"-o", "prog", "-e", "f", "@b.rsp"}},
      {"clang @file", Via::Link, "clang", {"-o", "prog", "@a.rsp"}, {"-o", "prog", "@b.rsp"}},
  };
  if (have("ld.lld"))
    rows.push_back({"ld.lld @file",
                    Via::Link,
                    "ld.lld",
                    {"-o", "prog", "-e", "f", "@a.rsp"},
                    {"-o", "prog", "-e", "f", "@b.rsp"}});
  play(rows, std::string(kLinkSetup) + " && " + kResponseSetup);
}

// The response file's own bytes are not the key: the same arguments written another way, or in
// another file, still hit; the file saying something else misses, and a file that cannot be read
// leaves the line to the tool, uncached.
TEST_F(ToolOutputs, AResponseFileIsKeyedByWhatItSays) {
  const fs::path dir = work_ / "rsp";
  fs::create_directories(dir);
  ASSERT_EQ(sh(std::string(kLinkSetup) + " && " + kResponseSetup, dir), 0);
  const Row row{"gcc @file", Via::Link, "gcc", {"-o", "prog", "@a.rsp"}, {}};
  const Tree before = tree_of(dir);
  const Outcome plain_a = plain(row, row.a, dir);
  reset(dir, before);
  EXPECT_FALSE(through_daemon(row, row.a, dir).cached);
  reset(dir, before);
  EXPECT_TRUE(through_daemon(row, row.a, dir).cached);
  reset(dir, before);
  write_file(dir / "a.rsp", "'main.o'\n\n   \"libx.a\"\n");
  write_file(dir / "same.rsp", "main.o libx.a");
  for (const std::vector<std::string>& args :
       {row.a, std::vector<std::string>{"-o", "prog", "@same.rsp"}}) {
    const Outcome again = through_daemon(row, args, dir);
    EXPECT_TRUE(again.cached) << args.back();
    EXPECT_EQ(again.tree.at("prog"), plain_a.tree.at("prog")) << args.back();
    fs::remove(dir / "prog");
  }
  write_file(dir / "a.rsp", "main.o h.o libx.a\n");
  const Tree changed = tree_of(dir);
  const Outcome plain_b = plain(row, row.a, dir);
  reset(dir, changed);
  EXPECT_NE(plain_b.tree.at("prog"), plain_a.tree.at("prog"));
  const Outcome b = through_daemon(row, row.a, dir);
  EXPECT_FALSE(b.cached);
  expect_as_plain(b, plain_b, "the file says something else");
  reset(dir, changed);
  const auto before_missing = status(home_.endpoint()).link_non_cacheable;
  const Outcome missing = through_daemon(row, {"-o", "prog", "@none.rsp"}, dir);
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_FALSE(missing.cached);
  EXPECT_EQ(status(home_.endpoint()).link_non_cacheable, before_missing + 1);
}

// m.o is compiled with -flto: a link of it compiles it again, with the link line's options.
constexpr const char* kLtoSetup =
    "printf 'int g(int x) { return x * 2; }\\nint main(int c, char **v) { return g(c); }\\n' > "
    "m.c && gcc -flto -c m.c && rm m.c";

// A link whose link-time compile writes reports, dumps or split debug information runs as it is
// every time: the files are the plain run's, named after each output. A plain -flto link is kept.
TEST_F(ToolOutputs, FilesOfALinkTimeCompile) {
  const auto pair = [](std::string name, std::vector<std::string> extra, bool kept = false) {
    std::vector<std::string> a = {"-o", "app", "m.o"}, b = {"-o", "other", "m.o"};
    a.insert(a.end(), extra.begin(), extra.end());
    b.insert(b.end(), extra.begin(), extra.end());
    return Row{std::move(name), Via::Link, "gcc", a, b, kept};
  };
  play({pair("-flto -fstack-usage", {"-flto", "-fstack-usage"}),
        pair("-fstack-usage without -flto", {"-fstack-usage"}),
        pair("-flto=auto -fdump-tree-optimized", {"-flto=auto", "-fdump-tree-optimized"}),
        pair("-flto -gsplit-dwarf", {"-flto", "-g", "-gsplit-dwarf"}),
        {"-flto -fopt-info-all=FILE",
         Via::Link,
         "gcc",
         {"-o", "app", "m.o", "-flto", "-fopt-info-all=a.txt"},
         {"-o", "app", "m.o", "-flto", "-fopt-info-all=b.txt"},
         false},
        pair("-flto alone", {"-flto"}, true)},
       kLtoSetup);
}

// Files named by the compiler itself, which a hit would not write: each run through the daemon
// leaves them as a plain run does.
TEST_F(ToolOutputs, FilesACompilerNamesItself) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    EnvPairs env;
    std::string written; // a directory the run fills
  };
  const std::vector<Case> cases = {
      {"clang", {"-c", "a.c", "-o", "a.o", "-gen-cdb-fragment-path", "frag"}, {}, "frag"},
      {"rustc",
       {"--crate-type", "rlib", "--crate-name", "nat", "lib.rs", "--emit=dep-info,link",
        "--out-dir", "out", "-Z", "dump-mir=all", "-Z", "dump-mir-dir=mir"},
       {{"RUSTC_BOOTSTRAP", "1"}},
       "mir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.written);
    if (!have(c.tool)) continue;
    const fs::path dir = work_ / c.written;
    write_file(dir / "a.c", "int v = 1;\n");
    write_file(dir / "lib.rs", "pub fn value() -> i32 { 1 }\n");
    fs::create_directories(dir / "out");
    EnvPairs with = env();
    with.insert(with.end(), c.env.begin(), c.env.end());
    // rustup's proxy finds its toolchain under the real home.
    const char* home = std::getenv("HOME");
    for (const auto& [name, below] :
         {std::pair{"RUSTUP_HOME", "/.rustup"}, {"CARGO_HOME", "/.cargo"}})
      if (const char* set = std::getenv(name))
        with.emplace_back(name, set);
      else if (home)
        with.emplace_back(name, std::string(home) + below);
    for (const bool second : {false, true}) {
      fs::remove_all(dir / c.written);
      const Response reply = daemon_.request(Via::Compile, c.tool, c.args, dir, with);
      const auto* r = reply.get_if<Response::CompileResult>();
      ASSERT_NE(r, nullptr) << kestrum_protocol::diagnostic(reply);
      EXPECT_EQ(r->exit_code, 0) << r->stderr_bytes.view();
      EXPECT_FALSE(r->cached) << second;
      EXPECT_TRUE(fs::is_directory(dir / c.written) && !fs::is_empty(dir / c.written)) << second;
    }
  }
}

// Every compile request lands in exactly one counter of the status reply: a compile that ran and
// was not kept counts as one that could not be cached, and its reason is one line of the session
// log and one of the daemon's log.
TEST_F(ToolOutputs, EveryCompileLandsInOneCounter) {
  const fs::path dir = work_ / "counted";
  fs::create_directories(dir);
  write_file(dir / "kept.c", "int kept(void) { return 1; }\n");
  for (const char* name : {"clock1.c", "clock2.c"})
    write_file(dir / name, "const char* when(void) { return __TIME__; }\n");
  write_file(dir / "bad.c", "int bad(void) { return missing; }\n");
  const auto compile = [&](std::vector<std::string> args) {
    return daemon_.run(Via::Compile, "gcc", std::move(args), dir, env());
  };
  const auto before = status(home_.endpoint());
  EXPECT_EQ(verdict(compile({"-c", "kept.c", "-o", "kept.o"})), "miss");
  EXPECT_EQ(verdict(compile({"-c", "kept.c", "-o", "kept.o"})), "hit");
  EXPECT_NE(compile({"-c", "bad.c", "-o", "bad.o"}).exit_code, 0);
  EXPECT_EQ(verdict(compile({"-S", "kept.c", "-o", "kept.s"})), "miss") << "refused, ran";
  for (const char* name : {"clock1.c", "clock2.c"})
    EXPECT_EQ(verdict(compile({"-c", name, "-o", "clock.o"})), "miss") << "ran, not kept";
  const auto after = status(home_.endpoint());
  const auto added = [&](std::uint64_t kestrum_protocol::DaemonStatus::*field) {
    return after.*field - before.*field;
  };
  using S = kestrum_protocol::DaemonStatus;
  EXPECT_EQ(added(&S::total_compilations), 6u);
  EXPECT_EQ(added(&S::cache_hits), 1u);
  EXPECT_EQ(added(&S::cache_misses), 1u);
  EXPECT_EQ(added(&S::compile_errors), 1u);
  EXPECT_EQ(added(&S::non_cacheable), 3u);
  EXPECT_EQ(added(&S::cache_hits) + added(&S::cache_misses) + added(&S::compile_errors) +
                added(&S::non_cacheable),
            added(&S::total_compilations));

  const std::string log = read_file(home_.root() / "session.log");
  for (const char* name : {"clock1.c", "clock2.c"})
    EXPECT_NE(log.find("not stored: " + (dir / name).native() + " names a clock macro\n"),
              std::string::npos)
        << log;
  EXPECT_NE(log.find("non-cacheable: "), std::string::npos) << log;
  // Logged before the reply, in order: once the last is read, so are the others.
  ASSERT_TRUE(daemon_.process().wait_for_line("clock2.c names a clock macro"));
  EXPECT_EQ(daemon_.process().count_lines("compile not kept: "), 3u);
  EXPECT_EQ(daemon_.process().count_lines("names a clock macro"), 2u);
}

// Each source of a multi-source line lands in one counter: one stored is a miss, then a hit; one
// that ran and was not kept is not cacheable, every time; a hit compiled again with the misses
// (a line read from a response file runs as received) is no miss as well.
TEST_F(ToolOutputs, EachSourceOfAMultiSourceLineLandsInOneCounter) {
  const fs::path dir = work_ / "multi";
  fs::create_directories(dir);
  write_file(dir / "kept.c", "int kept(void) { return 1; }\n");
  write_file(dir / "clock.c", "const char* when(void) { return __TIME__; }\n");
  write_file(dir / "units.rsp", "kept.c clock.c\n");
  using S = kestrum_protocol::DaemonStatus;
  for (const std::vector<std::string>& line : {std::vector<std::string>{"-c", "kept.c", "clock.c"},
                                               std::vector<std::string>{"-c", "@units.rsp"}}) {
    SCOPED_TRACE(line.back());
    for (const bool second : {false, true}) {
      const auto before = status(home_.endpoint());
      const ToolOutcome r = daemon_.run(Via::Compile, "gcc", line, dir, env());
      ASSERT_EQ(r.exit_code, 0) << r.err << r.error;
      const auto after = status(home_.endpoint());
      const auto added = [&](std::uint64_t S::*field) { return after.*field - before.*field; };
      const bool kept_before = second || line.back() == "@units.rsp";
      EXPECT_EQ(added(&S::cache_hits), kept_before ? 1u : 0u) << second;
      EXPECT_EQ(added(&S::cache_misses), kept_before ? 0u : 1u) << second;
      EXPECT_EQ(added(&S::non_cacheable), 1u) << second;
      EXPECT_EQ(added(&S::compile_errors), 0u) << second;
      EXPECT_EQ(added(&S::total_compilations), 3u) << "the line and its two sources";
    }
  }
}

} // namespace
} // namespace e2e
