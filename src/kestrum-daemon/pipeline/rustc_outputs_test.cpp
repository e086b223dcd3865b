/*
 * Runs the real rustc on a small two-file crate in a temporary directory and checks what is
 * derived from its command line: layout, dep-info plan, collected outputs and scanned
 * dependencies. The fixture writes the sources before a test starts. In a test body run() has to
 * come first, since it fills the layout and the shared parsed line and produces the files that
 * collecting and scanning then look for. The dep-info text test at the end needs no compiler.
 */
#include "kestrum-daemon/pipeline/rustc_outputs.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "testing/command_line.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::pipeline {
namespace {

namespace fs = std::filesystem;
using kestrum_depgraph::rustc_args::parse_rustc_args;
using kestrum_testing::TempDir;

// A lookup by name only; whether the rustc found there works shows when run() starts it.
bool have_rustc() {
  return platform::resolve_program("rustc", std::nullopt, std::nullopt).has_value();
}

// Keeps the order of the outputs, so comparing the result also checks that the primary comes
// first.
std::vector<std::string> names_of(const RustcOutputs& out) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : out.outputs) names.push_back(name);
  return names;
}

class RustcOutputsTest : public ::testing::Test {
protected:
  // GTEST_SKIP returns from here and keeps the test body from running.
  void SetUp() override {
    if (!have_rustc()) GTEST_SKIP() << "rustc is not installed";
    // The hyphen makes the crate name differ from the file's stem, `mod util;` makes rustc read a
    // second file, and `option_env!` compiles even when the variable is unset.
    dir_.write("src/my-lib.rs", "mod util;\npub fn f() -> u32 { util::g() + "
                                "option_env!(\"KESTRUM_TEST_VAR\").map_or(0, |v| v.len() as u32) "
                                "}\n");
    dir_.write("src/util.rs", "pub fn g() -> u32 { 1 }\n");
  }
  // Runs rustc with the line plus the dep-info plan's arguments; returns the plan.
  DepInfoPlan run(const std::string& line, RustcLayout& layout) {
    const auto args = kestrum_testing::words(line);
    // Kept in the fixture because the tests hand the same parsed line to collecting and scanning
    // after the run.
    parsed_ = parse_rustc_args(args, dir_.path().string());
    layout = rustc_layout(parsed_, cwd_);
    DepInfoPlan plan =
        plan_dep_info(args, parsed_, layout, cwd_, NormalizedPath(dir_.file("private/x_1.d")));
    // Has to exist before rustc starts, so that a dep-info file can be written into it.
    fs::create_directories(dir_.path() / "private");
    std::vector<std::string> full = args;
    full.insert(full.end(), plan.extra_args.begin(), plan.extra_args.end());
    // Started in the directory cwd_ names, so relative paths mean the same to rustc and to the
    // layout.
    auto r = platform::run_process({"rustc", full, dir_.path().string(), {}});
    // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r && r->exit_code == 0) << line << (r ? r->stderr_bytes : "");
    return plan;
  }
  TempDir dir_;
  // Initialized from dir_, so it must stay declared after it.
  NormalizedPath cwd_{dir_.path().string()};
  kestrum_depgraph::rustc_args::RustcArgs parsed_;
};

// Without a dep-info of its own the line gets a private one, read for the crate's files and
// never stored; the crate name comes from the crate root as rustc derives it.
TEST_F(RustcOutputsTest, PrivateDepInfoFindsTheModFileAndIsNoOutput) {
  RustcLayout layout;
  const DepInfoPlan plan = run("--crate-type lib src/my-lib.rs", layout);
  EXPECT_EQ(layout.crate_name, "my_lib");
  EXPECT_EQ(layout.out_dir, cwd_);
  EXPECT_TRUE(plan.is_private);
  // An explicit `--emit` replaces rustc's default kind, so link has to be named too or no library
  // would be written.
  EXPECT_EQ(plan.extra_args, (std::vector<std::string>{
                                 "--emit=link", "--emit=dep-info=" + dir_.file("private/x_1.d")}));
  const NormalizedPath primary = cwd_.join("libmy_lib.rlib");
  const RustcOutputs out = collect_rustc_outputs(parsed_, layout, primary, plan);
  EXPECT_FALSE(out.primary.empty());
  EXPECT_EQ(names_of(out), std::vector<std::string>{"libmy_lib.rlib"});
  const RustcDeps deps = scan_rustc_deps(parsed_, plan.path, cwd_.join("src/my-lib.rs"), cwd_);
  EXPECT_EQ(kestrum_testing::paths_of(deps.scan.resolved_includes),
            std::vector<std::string>{dir_.file("src/util.rs")});
  ASSERT_EQ(deps.env_deps.size(), 1u);
  EXPECT_EQ(deps.env_deps[0].name, "KESTRUM_TEST_VAR");
  // Recorded although it has no value; this holds only while the test's environment leaves the
  // variable unset.
  EXPECT_FALSE(deps.env_deps[0].value.has_value());
}

// The client's own emit kinds and output directory: the siblings come from there, in the order
// of the kinds, the client's dep-info among them; nothing is added to its arguments.
TEST_F(RustcOutputsTest, ClientEmitKindsAndOutDirGiveTheSiblings) {
  struct Case {
    const char* line;
    const char* primary;
    std::vector<std::string> names;
    const char* dep_info;
  };
  // In the first case "-abc" enters each name, and after the primary come the .d and .rmeta in the
  // order of the kinds. In the second the outputs go to bin but the dep-info to deps, so it is
  // read for dependencies yet not collected.
  for (const Case& c : std::vector<Case>{
           {"--crate-name foo --crate-type lib src/my-lib.rs --emit=dep-info,metadata,link "
            "-C extra-filename=-abc --out-dir out",
            "out/libfoo-abc.rlib",
            {"libfoo-abc.rlib", "foo-abc.d", "libfoo-abc.rmeta"},
            "out/foo-abc.d"},
           {"--crate-type lib src/my-lib.rs --emit=link,dep-info=deps/lib.d -o bin/libx.rlib",
            "bin/libx.rlib",
            {"libx.rlib"},
            "deps/lib.d"},
       }) {
    for (const char* d : {"deps", "out", "bin"}) fs::create_directories(dir_.path() / d);
    RustcLayout layout;
    const DepInfoPlan plan = run(c.line, layout);
    EXPECT_FALSE(plan.is_private) << c.line;
    EXPECT_TRUE(plan.extra_args.empty()) << c.line;
    EXPECT_EQ(plan.path, cwd_.join(c.dep_info)) << c.line;
    const RustcOutputs out = collect_rustc_outputs(parsed_, layout, cwd_.join(c.primary), plan);
    EXPECT_EQ(names_of(out), c.names) << c.line;
    const RustcDeps deps = scan_rustc_deps(parsed_, plan.path, cwd_.join("src/my-lib.rs"), cwd_);
    EXPECT_EQ(kestrum_testing::paths_of(deps.scan.resolved_includes),
              std::vector<std::string>{dir_.file("src/util.rs")})
        << c.line;
  }
}

// src/a.rs is a dependency of two rules and is listed once; its own rule has no dependencies and
// adds nothing. The colon of a drive letter does not end the target, so "C:/w/x: C:/w/y.rs" gives
// C:/w/y.rs.
TEST(RustcDepInfoTest, TextsOfEveryRuleOnceWithEscapedSpaces) {
  EXPECT_EQ(dep_info_texts("# env-dep:X=1\nlib.rlib: src/a.rs src/my\\ b.rs\n\nx.d: src/a.rs\n"
                           "src/a.rs:\nC:/w/x: C:/w/y.rs\n"),
            (std::vector<std::string>{"src/a.rs", "src/my b.rs", "C:/w/y.rs"}));
}

} // namespace
} // namespace kestrum_daemon::pipeline
