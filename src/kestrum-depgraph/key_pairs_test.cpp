// Pairs of real compiler runs that differ in one thing: whenever the two outputs differ, the
// context keys must differ too (else the cache hands back the other run's object). Controls are
// pairs the compilers compile identically; their keys must not split. Each run goes through the
// parser and the context as the compile pipeline will (working directory, selected environment,
// driver name, compiler hash). Compilers that are not installed are skipped.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrum-compiler/gnu_options.hpp"
#include "kestrum-compiler/invocation.hpp"
#include "kestrum-depgraph/args.hpp"
#include "kestrum-depgraph/context.hpp"
#include "kestrum-depgraph/depfile.hpp"
#include "kestrum-depgraph/env_deps.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/msvc_args.hpp"
#include "kestrum-depgraph/rustc_args.hpp"
#include "kestrum-hash/hash_file.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_depgraph {
namespace {

using context::EnvList;
using kestrum_hash::ContentHash;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The C source reads what the pairs vary: the language, the standard, its own file name, a
// macro, a header (found through the include path) and an external variable.
constexpr std::string_view kSource = R"(#include "h.h"
#define S2(x) #x
#define S(x) S2(x)
const char *file = __FILE__;
const char *version = S(__STDC_VERSION__);
extern int ext;
int twice(int v) { return v * 2 + H + ext; }
#ifdef X
int x = X;
#endif
)";

std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct Invocation {
  std::string driver;
  Strings args;
  std::string cwd = "w"; // below the tree's root
  EnvList env = {};
};

struct Pair {
  std::string what;
  Invocation a, b;
};

// What a run hands back and a hit replays: its exit status, the output file and stderr.
struct Outcome {
  int status = 0;
  std::string output;
  std::string diagnostics;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

class KeyPairs : public ::testing::Test {
protected:
  kestrum_testing::TempDir tree;

  void SetUp() override {
    tree.write("w/a.c", std::string(kSource));
    tree.write("w/inc/h.h", "#define H 1\nstatic const char *h_file = __FILE__;\n"
                            "const char *header_file(void) { return h_file; }\n");
    // lnk/../inc is d/inc to a compiler that resolves the link, inc lexically.
    tree.write("w/d/inc/h.h", "#define H 2\n");
    fs::create_directories(tree.path() / "w/d/e");
    fs::create_directory_symlink("d/e", tree.path() / "w/lnk");
    tree.write("w/inc\xff/h.h", "#define H 3\n");
    tree.write("w/inc\xfe/h.h", "#define H 4\n");
    tree.write("w/pre.h", "#define PRE 1\n");
    // Warns under -Wall (an unused variable) and -pedantic (a variadic macro without
    // arguments).
    tree.write("w/w.c", "#define V(x, ...) x\nint f(void) { int unused; return V(0); }\n");
    fs::create_directories(tree.path() / "w2");
  }

  std::string at(const std::string& rel) const { return (tree.path() / rel).string(); }

  // Runs the compiler; `output` is the file the run writes, read when it exists.
  Outcome run(const Invocation& r, const Strings& tail, const std::string& output) const {
    std::string cmd =
        "cd " + sh_quote(at(r.cwd)) + " && env -i PATH=" + sh_quote(std::getenv("PATH"));
    for (const auto& [name, value] : r.env) cmd += " " + sh_quote(name + "=" + value);
    cmd += " " + sh_quote(r.driver);
    for (const auto& a : r.args) cmd += " " + sh_quote(a);
    for (const auto& a : tail) cmd += " " + sh_quote(a);
    std::error_code ec;
    fs::remove(output, ec);
    Outcome out;
    out.status = std::system((cmd + " >/dev/null 2>" + sh_quote(at("err.txt"))).c_str());
    std::ifstream in(output, std::ios::binary);
    out.output.assign(std::istreambuf_iterator<char>(in), {});
    std::ifstream err(at("err.txt"), std::ios::binary);
    out.diagnostics.assign(std::istreambuf_iterator<char>(err), {});
    return out;
  }

  // The object and the diagnostics of the run, or none when the compiler failed.
  std::optional<Outcome> compile(const Invocation& r, const Strings& tail) const {
    Outcome out = run(r, tail, at("out.o"));
    if (out.status != 0) return std::nullopt;
    return out;
  }

  // The driver whose reading of the line the parser follows, as the pipeline picks it.
  static kestrum_compiler::GnuDriver driver_of(const std::string& driver) {
    return kestrum_compiler::gnu_driver_for(kestrum_compiler::detect_family(driver));
  }

  // The key the pipeline builds for the run.
  ContentHash c_key(const Invocation& r) const {
    // A line driven as cl is read by the MSVC parser.
    const bool cl = std::find(r.args.begin(), r.args.end(), "--driver-mode=cl") != r.args.end();
    auto ctx = context::CompileContext::from_parsed_args(
        cl ? msvc_args::parse_msvc_args(r.args, at(r.cwd))
           : args::parse_gnu_args(r.args, at(r.cwd), driver_of(r.driver)),
        at(r.cwd));
    ctx.env = context::select_compile_env(r.env, kestrum_compiler::detect_family(r.driver));
    ctx.driver_name = r.driver;
    if (auto exe = on_path(r.driver)) {
      if (auto h = kestrum_hash::hash_file(fs::canonical(*exe).string()))
        ctx.compiler_hash = h->hash;
    }
    return ctx.context_key();
  }

  // Every pair whose objects or diagnostics differ has differing keys; each pair differs for
  // some driver. A failed run counts only with `failures_count` (a stored success would answer
  // for the line that fails); else it marks an option the driver does not take.
  void check_pairs(const std::vector<Pair>& pairs, const Strings& drivers,
                   bool failures_count = false) {
    for (const auto& p : pairs) {
      bool differed = false;
      for (const auto& driver : drivers) {
        if (!on_path(driver)) continue;
        Invocation a = p.a, b = p.b;
        if (a.driver.empty()) a.driver = driver;
        if (b.driver.empty()) b.driver = driver;
        const Strings tail = {"-c", "-o", at("out.o")};
        const Outcome out_a = run(a, tail, at("out.o")), out_b = run(b, tail, at("out.o"));
        if (!failures_count && (out_a.status != 0 || out_b.status != 0)) continue;
        if (out_a == out_b) continue;
        differed = true;
        EXPECT_NE(c_key(a), c_key(b)) << p.what << " with " << driver;
      }
      EXPECT_TRUE(differed) << p.what << ": no driver compiled the two differently";
    }
  }

  // Controls compile identically and share their key.
  void check_controls(const std::vector<Pair>& controls, const Strings& drivers) {
    for (const auto& p : controls) {
      for (const auto& driver : drivers) {
        if (!on_path(driver)) continue;
        Invocation a = p.a, b = p.b;
        a.driver = b.driver = driver;
        auto out_a = compile(a, {"-c", "-o", at("out.o")});
        auto out_b = compile(b, {"-c", "-o", at("out.o")});
        ASSERT_TRUE(out_a && out_b) << p.what << " with " << driver;
        EXPECT_TRUE(*out_a == *out_b) << p.what << " with " << driver << " is no control";
        EXPECT_EQ(c_key(a), c_key(b)) << p.what << " with " << driver;
      }
    }
  }
};

const Strings kDrivers = {"gcc", "g++", "clang"};

Invocation c(Strings args, EnvList env = {}) {
  return Invocation{"", std::move(args), "w", std::move(env)};
}

TEST_F(KeyPairs, OptionOrderIsKeptWhereTheLastOneWins) {
  check_pairs(
      {
          {"-O0 -O2", c({"-O0", "-O2", "-Iinc", "a.c"}), c({"-O2", "-O0", "-Iinc", "a.c"})},
          {"-fPIC -fno-PIC", c({"-fPIC", "-fno-PIC", "-Iinc", "a.c"}),
           c({"-fno-PIC", "-fPIC", "-Iinc", "a.c"})},
          {"-g -g0", c({"-g", "-g0", "-Iinc", "a.c"}), c({"-g0", "-g", "-Iinc", "a.c"})},
          {"-std=", c({"-std=c99", "-std=c11", "-Iinc", "a.c"}),
           c({"-std=c11", "-std=c99", "-Iinc", "a.c"})},
          {"-DX twice", c({"-DX=1", "-DX=2", "-Iinc", "a.c"}),
           c({"-DX=2", "-DX=1", "-Iinc", "a.c"})},
          {"-x before or after the source", c({"-x", "c++", "-Iinc", "a.c"}),
           c({"-Iinc", "a.c", "-x", "c++"})},
          // -ansi is no option the parser knows; it still loses to a later -std=.
          {"-ansi before or after -std=", c({"-ansi", "-std=gnu11", "-Iinc", "a.c"}),
           c({"-std=gnu11", "-ansi", "-Iinc", "a.c"})},
          {"-pedantic before or after -Wno-pedantic",
           c({"-std=c99", "-pedantic", "-Wno-pedantic", "w.c"}),
           c({"-std=c99", "-Wno-pedantic", "-pedantic", "w.c"})},
      },
      kDrivers);
  check_controls(
      {
          {"definitions of distinct macros", c({"-DA", "-DX=2", "-Iinc", "a.c"}),
           c({"-DX=2", "-DA", "-Iinc", "a.c"})},
          {"source among options without -x", c({"-O2", "-Iinc", "a.c"}),
           c({"-Iinc", "a.c", "-O2"})},
      },
      kDrivers);
}

TEST_F(KeyPairs, PathOperandsAsWritten) {
  check_pairs(
      {
          // The compilers write the directory as given into __FILE__ and the line tables.
          {"-Iinc / -I./inc", c({"-Iinc", "a.c"}), c({"-I./inc", "a.c"})},
          {"-Iinc / -Ilnk/../inc", c({"-Iinc", "a.c"}), c({"-Ilnk/../inc", "a.c"})},
          {"a.c / ./a.c", c({"-Iinc", "a.c"}), c({"-Iinc", "./a.c"})},
          {"ill-formed UTF-8 directory names", c({"-Iinc\xff", "a.c"}), c({"-Iinc\xfe", "a.c"})},
      },
      kDrivers);
  check_controls(
      {
          {"-Iinc / -Iinc/", c({"-Iinc", "a.c"}), c({"-Iinc/", "a.c"})},
          {"-I inc / -Iinc", c({"-I", "inc", "a.c"}), c({"-Iinc", "a.c"})},
          {"TMPDIR", c({"-Iinc", "a.c"}, {{"TMPDIR", "/tmp"}}),
           c({"-Iinc", "a.c"}, {{"TMPDIR", "/var/tmp"}})},
      },
      kDrivers);
}

TEST_F(KeyPairs, WorkingDirectoryAndJoinedForms) {
  const std::string src = at("w/a.c"), inc = "-I" + at("w/inc");
  Invocation here = c({"-g", inc, src});
  Invocation there = here;
  there.cwd = "w2";
  check_pairs({{"working directory", here, there}}, kDrivers);
  check_controls(
      {
          {"-isystem inc / -isysteminc", c({"-isystem", "inc", "a.c"}), c({"-isysteminc", "a.c"})},
          {"-iquote inc / -iquoteinc", c({"-iquote", "inc", "a.c"}), c({"-iquoteinc", "a.c"})},
          {"-idirafter inc / -idirafterinc", c({"-idirafter", "inc", "a.c"}),
           c({"-idirafterinc", "a.c"})},
          {"-include pre.h / -includepre.h", c({"-Iinc", "-include", "pre.h", "a.c"}),
           c({"-Iinc", "-includepre.h", "a.c"})},
          {"-imacros pre.h / -imacrospre.h", c({"-Iinc", "-imacros", "pre.h", "a.c"}),
           c({"-Iinc", "-imacrospre.h", "a.c"})},
      },
      kDrivers);
}

TEST_F(KeyPairs, DriverNameAndTheEnvironment) {
  // One file, two names: clang++ compiles a .c file as C++.
  check_pairs(
      {{"clang / clang++", Invocation{"clang", {"-Iinc", "a.c"}},
        Invocation{"clang++", {"-Iinc", "a.c"}}},
       {"CCC_OVERRIDE_OPTIONS", c({"-Iinc", "a.c"}),
        c({"-Iinc", "a.c"}, {{"CCC_OVERRIDE_OPTIONS", "+-O2"}})},
       {"CPATH", c({"a.c"}, {{"CPATH", at("w/inc")}}), c({"a.c"}, {{"CPATH", at("w/d/inc")}})}},
      {"clang"});
  // gcc quotes with U+2018 under a UTF-8 locale: a hit would replay the other quotes.
  check_pairs(
      {{"LANG in the diagnostics", c({"-Wall", "w.c"}, {{"LANG", "C"}}),
        c({"-Wall", "w.c"}, {{"LANG", "C.UTF-8"}})},
       {"LC_ALL in the diagnostics", c({"-Wall", "w.c"}, {{"LC_ALL", "C"}}),
        c({"-Wall", "w.c"}, {{"LC_ALL", "C.UTF-8"}})},
       {"GCC_COLORS", c({"-Wall", "-fdiagnostics-color=always", "w.c"}),
        c({"-Wall", "-fdiagnostics-color=always", "w.c"}, {{"GCC_COLORS", "warning=01;32"}})}},
      {"gcc"});
}

// The value of an option the parser does not know is no option of the driver: clang passes
// "-D" and "X=5" to its front end, but takes the -D of the second line for itself.
TEST_F(KeyPairs, TheValueOfAnUnknownOptionIsNoOption) {
  check_pairs({{"-Xclang's value", c({"-Xclang", "-D", "-Xclang", "X=5", "-Iinc", "a.c"}),
                c({"-D", "-Xclang", "-Xclang", "X=5", "-Iinc", "a.c"})},
               {"-Xclang -include", c({"-Xclang", "-include", "-Xclang", "pre.h", "-Iinc", "a.c"}),
                c({"-include", "-Xclang", "-Xclang", "pre.h", "-Iinc", "a.c"})}},
              {"clang"}, true);
  check_pairs({{"-Xpreprocessor's value",
                c({"-Xpreprocessor", "-D", "-Xpreprocessor", "X=5", "-Iinc", "a.c"}),
                c({"-D", "-Xpreprocessor", "-Xpreprocessor", "X=5", "-Iinc", "a.c"})}},
              {"gcc"}, true);
}

// clang in cl mode takes options from CL and _CL_ and system directories from INCLUDE.
TEST_F(KeyPairs, ClStyleDriverVariables) {
  const Strings cl = {"--driver-mode=cl", "/Brepro", "-Iinc", "a.c"};
  check_pairs({{"CL", c(cl), c(cl, {{"CL", "/DX=5"}})},
               {"_CL_", c(cl), c(cl, {{"_CL_", "/DX=5"}})},
               {"INCLUDE", c({"--driver-mode=cl", "/Brepro", "a.c"}, {{"INCLUDE", at("w/inc")}}),
                c({"--driver-mode=cl", "/Brepro", "a.c"}, {{"INCLUDE", at("w/d/inc")}})}},
              {"clang"});
}

// A header that appears in a user directory searched before the one in use: the real compiler
// now reads it, so the context must miss although no file it read has changed.
TEST_F(KeyPairs, AHeaderThatNowShadowsTheOneInUseIsSeen) {
  if (!on_path("gcc")) GTEST_SKIP() << "gcc is not installed";
  fs::create_directories(tree.path() / "w/first");
  const Invocation run = c({"-Ifirst", "-Iinc", "-MD", "-MF", at("w/a.d"), "a.c"}, {});
  Invocation gcc = run;
  gcc.driver = "gcc";
  const Strings out = {"-c", "-o", at("out.o")};
  auto before = compile(gcc, out);
  ASSERT_TRUE(before);
  std::ifstream dep_in(at("w/a.d"));
  auto scan = depfile::parse_depfile(std::string(std::istreambuf_iterator<char>(dep_in), {}),
                                     at("w/a.c"), at("w"));
  ASSERT_TRUE(scan.has_value());

  graph::DepGraph g;
  auto ctx =
      context::CompileContext::from_parsed_args(args::parse_gnu_args(run.args, at("w")), at("w"));
  const ContentHash key = g.register_context(ctx);
  graph::CurrentHashes hashes;
  hashes.emplace(ctx.source_file, kestrum_hash::hash_bytes("a"));
  for (const auto& p : scan->resolved_includes) hashes.emplace(p, kestrum_hash::hash_bytes("h"));
  ASSERT_TRUE(g.update_context(key, *scan, hashes));
  auto never = [](const kestrum_core::NormalizedPath&) { return false; };
  auto exists = [](const std::string& p) { return fs::is_regular_file(p); };
  ASSERT_EQ(g.check(key, never, hashes).kind, graph::CheckVerdict::Kind::Hit);

  tree.write("w/first/h.h", "#define H 9\n");
  auto after = compile(gcc, out);
  ASSERT_TRUE(after);
  ASSERT_NE(before->output, after->output);
  // The watcher reports the new file in a user include directory.
  EXPECT_EQ(g.mark_shadow_unchecked(kestrum_core::NormalizedPath(at("w/first"))), 1u);
  EXPECT_EQ(g.verify_shadowing(key, exists), graph::ShadowCheck::Shadowed);
  auto verdict = g.check(key, never, hashes);
  EXPECT_EQ(verdict.kind, graph::CheckVerdict::Kind::HeadersChanged);
  EXPECT_EQ(verdict.changed_headers,
            (std::vector<kestrum_core::NormalizedPath>{at("w/first/h.h")}));
}

// rustc: the crate reads an environment variable and names its own file.
class RustcKeyPairs : public KeyPairs {
protected:
  void SetUp() override {
    if (!on_path("rustc")) GTEST_SKIP() << "rustc is not installed";
    tree.write("r/lib.rs", "pub const MODE: &str = env!(\"KX_MODE\");\n"
                           "pub fn here() -> &'static str { file!() }\n"
                           "pub fn sum(x: u64) -> u64 { (0..x).map(|i| i * i).sum() }\n"
                           "fn spare() {}\n");
    fs::create_directories(tree.path() / "r2");
  }

  Invocation rustc(Strings args, EnvList env = {{"KX_MODE", "a"}}, std::string cwd = "r") const {
    Strings all = {"--crate-type",         "lib",       "--crate-name", "kx",
                   "--emit=link,dep-info", "--out-dir", at(cwd)};
    all.insert(all.end(), args.begin(), args.end());
    return Invocation{"rustc", all, cwd, env};
  }

  // The rlib the run writes. With several emit kinds rustc names the rlib from the crate and
  // takes only the stem of "-o", which still names the rlib's members.
  std::optional<std::string> build(const Invocation& r) const {
    Invocation with_out = r;
    if (std::find(r.args.begin(), r.args.end(), "-o") == r.args.end()) {
      with_out.args.push_back("-o");
      with_out.args.push_back(at(r.cwd + "/libkx.rlib"));
    }
    if (!compile(with_out, {})) return std::nullopt;
    std::ifstream in(at(r.cwd + "/libkx.rlib"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Exit status, rlib and diagnostics of the run.
  Outcome outcome(const Invocation& r) const {
    Invocation with_out = r;
    with_out.args.push_back("-o");
    with_out.args.push_back(at(r.cwd + "/libkx.rlib"));
    return run(with_out, {}, at(r.cwd + "/libkx.rlib"));
  }

  ContentHash rustc_key(const Invocation& r) const {
    const auto parsed = rustc_args::parse_rustc_args(r.args, at(r.cwd));
    return context::RustcCompileContext::from_parsed_args(parsed, r.env, std::nullopt, at(r.cwd))
        .context_key();
  }
};

TEST_F(RustcKeyPairs, OrderOutputNameRootAndWorkingDirectory) {
  const std::string root = at("r/lib.rs");
  const std::vector<Pair> pairs = {
      {"-C opt-level order", rustc({"-C", "opt-level=0", "-C", "opt-level=3", "lib.rs"}),
       rustc({"-C", "opt-level=3", "-C", "opt-level=0", "lib.rs"})},
      {"--remap-path-prefix order",
       rustc(
           {"--remap-path-prefix", at("r") + "=/a", "--remap-path-prefix", at("r") + "=/b", root}),
       rustc(
           {"--remap-path-prefix", at("r") + "=/b", "--remap-path-prefix", at("r") + "=/a", root})},
      {"-o name", rustc({"lib.rs", "-o", at("r/liba.rlib")}),
       rustc({"lib.rs", "-o", at("r/libb.rlib")})},
      {"crate root as written", rustc({"lib.rs"}), rustc({"./lib.rs"})},
      {"working directory", rustc({"-g", root}), rustc({"-g", root}, {{"KX_MODE", "a"}}, "r2")},
  };
  for (const auto& p : pairs) {
    auto a = build(p.a), b = build(p.b);
    ASSERT_TRUE(a && b) << p.what;
    EXPECT_NE(*a, *b) << p.what << " is no pair (" << a->size() << " bytes)";
    EXPECT_NE(rustc_key(p.a), rustc_key(p.b)) << p.what;
  }
}

TEST_F(RustcKeyPairs, EnvDepsFromDepInfoMakeOtherValuesMiss) {
  const Invocation mode_a = rustc({"lib.rs"});
  const Invocation mode_b = rustc({"lib.rs"}, {{"KX_MODE", "b"}});
  auto a = build(mode_a);
  ASSERT_TRUE(a);
  // With -o the dep-info file takes the output's stem.
  std::ifstream dep_in(at("r/libkx.d"));
  const std::string dep_info{std::istreambuf_iterator<char>(dep_in), {}};
  auto b = build(mode_b);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  // The variable is not in the key: the dep-info tells it, the graph keeps it.
  ASSERT_EQ(rustc_key(mode_a), rustc_key(mode_b));
  const auto deps = env_deps::parse_env_deps(dep_info);
  ASSERT_EQ(deps, (graph::EnvDeps{{"KX_MODE", "a"}}));

  graph::DepGraph g;
  const ContentHash key = rustc_key(mode_a);
  context::CompileContext plain;
  plain.source_file = kestrum_core::NormalizedPath(at("r/lib.rs"));
  g.register_with_key(key, plain, graph::ContextKind::Rustc);
  const graph::CurrentHashes hashes{{plain.source_file, kestrum_hash::hash_bytes("lib")}};
  ASSERT_TRUE(g.update_context(key, {}, hashes, deps));
  auto never = [](const kestrum_core::NormalizedPath&) { return false; };
  EXPECT_EQ(g.check(key, never, hashes, mode_a.env).kind, graph::CheckVerdict::Kind::Hit);
  EXPECT_EQ(g.check(key, never, hashes, mode_b.env).kind, graph::CheckVerdict::Kind::Cold);
}

// Whatever differs between the runs (the rlib, the diagnostics, success itself) must split the
// key, else a hit replays the other run.
TEST_F(RustcKeyPairs, SpellingsDiagnosticsAndCrateSearch) {
  // Two crates of one name in two directories: -L chooses which one "extern crate" reads.
  for (const std::string dir : {"r/d1", "r/d2"}) {
    tree.write(dir + "/dep.rs", "pub const V: u32 = " + std::to_string(dir.back() - '0') + ";\n");
    const Invocation dep{
        "rustc",
        {"--crate-type", "lib", "--crate-name", "dep", "dep.rs", "-o", at(dir + "/libdep.rlib")},
        dir};
    ASSERT_EQ(run(dep, {}, at(dir + "/libdep.rlib")).status, 0) << dir;
  }
  tree.write("r/uses.rs", "extern crate dep;\npub fn v() -> u32 { dep::V }\n");
  const std::vector<Pair> pairs = {
      {"--codegen= after -C", rustc({"-C", "opt-level=0", "--codegen=opt-level=3", "lib.rs"}),
       rustc({"--codegen=opt-level=3", "-C", "opt-level=0", "lib.rs"})},
      {"-O after -C opt-level", rustc({"-C", "opt-level=0", "-O", "lib.rs"}),
       rustc({"-O", "-C", "opt-level=0", "lib.rs"})},
      {"-g after -C debuginfo", rustc({"-C", "debuginfo=0", "-g", "lib.rs"}),
       rustc({"-g", "-C", "debuginfo=0", "lib.rs"})},
      // The last level given for a lint wins.
      {"joined lint level after a separate one",
       rustc({"-W", "dead_code", "-Adead_code", "lib.rs"}),
       rustc({"-Adead_code", "-W", "dead_code", "lib.rs"})},
      {"--deny after -A", rustc({"-A", "dead_code", "--deny", "dead_code", "lib.rs"}),
       rustc({"--deny", "dead_code", "-A", "dead_code", "lib.rs"})},
      // Without list counts in the key the first reads as the second.
      {"-C target against --target",
       rustc({"-C", "target", "-C", "x86_64-unknown-linux-gnu", "lib.rs"}),
       rustc({"--target", "x86_64-unknown-linux-gnu", "lib.rs"})},
      {"a positional against a remapping", rustc({"lib.rs", "remap"}),
       rustc({"lib.rs", "--remap-path-prefix", "remap"})},
      {"--error-format", rustc({"lib.rs"}), rustc({"--error-format=json", "lib.rs"})},
      {"--json", rustc({"--error-format=json", "lib.rs"}),
       rustc({"--error-format=json", "--json=diagnostic-short", "lib.rs"})},
      {"--color", rustc({"lib.rs"}), rustc({"--color", "always", "lib.rs"})},
      {"-L picks the crate", rustc({"-L", "d1", "uses.rs"}), rustc({"-L", "d2", "uses.rs"})},
  };
  for (const auto& p : pairs) {
    const Outcome a = outcome(p.a), b = outcome(p.b);
    EXPECT_FALSE(a == b) << p.what << " is no pair";
    EXPECT_NE(rustc_key(p.a), rustc_key(p.b)) << p.what;
  }
}

} // namespace
} // namespace kestrum_depgraph
