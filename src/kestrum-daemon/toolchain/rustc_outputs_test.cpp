#include "kestrum-daemon/toolchain/rustc_outputs.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-daemon/toolchain/tool_files.hpp"
#include "platform/process.hpp"
#include "testing/command_line.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace fs = std::filesystem;
using kestrum_depgraph::rustc_args::parse_rustc_args;
using kestrum_testing::TempDir;

bool have_rustc() {
  return platform::resolve_program("rustc", std::nullopt, std::nullopt).has_value();
}

std::vector<std::string> names_of(const RustcOutputs& out) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : out.outputs) names.push_back(name);
  return names;
}

class RustcOutputsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_rustc()) GTEST_SKIP() << "rustc is not installed";
    dir_.write("src/my-lib.rs", "mod util;\npub fn f() -> u32 { util::g() + "
                                "option_env!(\"KESTRUM_TEST_VAR\").map_or(0, |v| v.len() as u32) "
                                "}\n");
    dir_.write("src/util.rs", "pub fn g() -> u32 { 1 }\n");
  }
  // Runs rustc with the line as given; returns the files its emit kinds write.
  std::vector<RustcFile> run(const std::string& line, RustcLayout& layout) {
    const auto args = kestrum_testing::words(line);
    parsed_ = parse_rustc_args(args, dir_.path().string());
    layout = rustc_layout(parsed_, cwd_);
    started_ = file_time_floor();
    auto r = platform::run_process({"rustc", args, dir_.path().string(), {}, std::nullopt, {}, {}});
    EXPECT_TRUE(r && r->exit_code == 0) << line << (r ? r->stderr_bytes : "");
    return rustc_files(args, parsed_, cwd_);
  }
  std::chrono::system_clock::time_point started_;
  TempDir dir_;
  NormalizedPath cwd_{dir_.path().string()};
  kestrum_depgraph::rustc_args::RustcArgs parsed_;
};

// A line without dep-info names no file to learn the crate's files from; the same line asking
// for one gets it under the crate name rustc derives from the crate root, and it names the mod
// file and the variable option_env! read.
TEST_F(RustcOutputsTest, TheLinesOwnDepInfoFindsTheModFile) {
  RustcLayout layout;
  EXPECT_FALSE(client_dep_info(run("--crate-type lib src/my-lib.rs", layout)));
  EXPECT_FALSE(asks_for_dep_info(kestrum_testing::words("--crate-type lib --emit=link a.rs")));
  const auto files = run("--crate-type lib src/my-lib.rs --emit=link,dep-info", layout);
  const auto dep_info = client_dep_info(files);
  EXPECT_TRUE(asks_for_dep_info(kestrum_testing::words("--emit link --emit=dep-info=x.d")));
  EXPECT_EQ(layout.crate_name, "my_lib");
  EXPECT_EQ(layout.out_dir, cwd_);
  ASSERT_TRUE(dep_info);
  EXPECT_EQ(*dep_info, cwd_.join("my-lib.d")); // the file's stem, not the crate name
  const NormalizedPath primary = cwd_.join("libmy_lib.rlib");
  const RustcOutputs out = collect_rustc_outputs(files, layout, primary, started_);
  EXPECT_FALSE(out.primary.empty());
  EXPECT_FALSE(out.unstorable) << *out.unstorable;
  EXPECT_EQ(names_of(out), (std::vector<std::string>{"libmy_lib.rlib", "my-lib.d"}));
  const RustcDeps deps = scan_rustc_deps(parsed_, *dep_info, cwd_.join("src/my-lib.rs"), cwd_);
  EXPECT_TRUE(deps.dep_info_read);
  EXPECT_EQ(kestrum_testing::paths_of(deps.scan.resolved_includes),
            std::vector<std::string>{dir_.file("src/util.rs")});
  // The module could have been a directory's mod.rs as well.
  EXPECT_EQ(kestrum_testing::paths_of(deps.module_places),
            std::vector<std::string>{dir_.file("src/util/mod.rs")});
  ASSERT_EQ(deps.env_deps.size(), 1u);
  EXPECT_EQ(deps.env_deps[0].name, "KESTRUM_TEST_VAR");
  EXPECT_FALSE(deps.env_deps[0].value.has_value());
}

// The client's own emit kinds and output directory: the siblings come from there, in the order
// of the kinds. A file rustc writes outside the output directory, or one it names otherwise than
// the line says, cannot be put back: nothing is kept.
TEST_F(RustcOutputsTest, ClientEmitKindsAndOutDirGiveTheSiblings) {
  struct Case {
    const char* line;
    const char* primary;
    std::vector<std::string> names;
    const char* dep_info;
    bool storable = true;
  };
  for (const Case& c : std::vector<Case>{
           {"--crate-name foo --crate-type lib src/my-lib.rs --emit=dep-info,metadata,link "
            "-C extra-filename=-abc --out-dir out",
            "out/libfoo-abc.rlib",
            {"libfoo-abc.rlib", "foo-abc.d", "libfoo-abc.rmeta"},
            "out/foo-abc.d"},
           {"--crate-type rlib,staticlib src/my-lib.rs --emit=link,dep-info,asm,llvm-ir,llvm-bc,"
            "mir,obj --out-dir out -C codegen-units=1",
            "out/libmy_lib.rlib",
            {"libmy_lib.rlib", "libmy_lib.a", "my-lib.d", "my-lib.s", "my-lib.ll", "my-lib.bc",
             "my-lib.mir", "my-lib.o"},
            "out/my-lib.d"},
           // "-o" names the one kind without a path of its own; with two, each takes its stem.
           {"--crate-type lib src/my-lib.rs --emit=link=bin/x.rlib,dep-info -o bin/y.d",
            "bin/x.rlib",
            {"x.rlib", "y.d"},
            "bin/y.d"},
           {"--crate-type lib src/my-lib.rs --emit=link,dep-info,asm -o bin/z.rlib",
            "bin/libmy_lib.rlib",
            {"libmy_lib.rlib", "z.d", "z.s"},
            "bin/z.d"},
           {"--crate-type lib src/my-lib.rs --emit=link,dep-info=deps/lib.d -o bin/libx.rlib",
            "bin/libx.rlib",
            {"libx.rlib"},
            "deps/lib.d",
            false},
           // Several codegen units: rustc names the assembly after each.
           {"--crate-type lib src/my-lib.rs --emit=link,dep-info,asm --out-dir out "
            "-C codegen-units=2 -C opt-level=0",
            "out/libmy_lib.rlib",
            {"libmy_lib.rlib", "my-lib.d"},
            "out/my-lib.d",
            false},
       }) {
    SCOPED_TRACE(c.line);
    for (const char* d : {"deps", "out", "bin"}) {
      fs::remove_all(dir_.path() / d);
      fs::create_directories(dir_.path() / d);
    }
    RustcLayout layout;
    const auto files = run(c.line, layout);
    const auto dep_info = client_dep_info(files);
    ASSERT_TRUE(dep_info);
    EXPECT_EQ(*dep_info, cwd_.join(c.dep_info));
    const RustcOutputs out = collect_rustc_outputs(files, layout, cwd_.join(c.primary), started_);
    EXPECT_EQ(names_of(out), c.names);
    EXPECT_EQ(!out.unstorable, c.storable) << out.unstorable.value_or("");
    const RustcDeps deps = scan_rustc_deps(parsed_, *dep_info, cwd_.join("src/my-lib.rs"), cwd_);
    EXPECT_EQ(kestrum_testing::paths_of(deps.scan.resolved_includes),
              std::vector<std::string>{dir_.file("src/util.rs")});
  }
}

// A file of the line's name left from before the run is not the run's.
TEST_F(RustcOutputsTest, AnOutputLeftFromBeforeTheRunIsNotKept) {
  fs::create_directories(dir_.path() / "out");
  RustcLayout layout;
  const std::string line = "--crate-type lib src/my-lib.rs --emit=link,dep-info --out-dir out";
  const auto files = run(line, layout);
  const RustcOutputs fresh =
      collect_rustc_outputs(files, layout, cwd_.join("out/libmy_lib.rlib"), started_);
  EXPECT_FALSE(fresh.unstorable);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  const RustcOutputs stale =
      collect_rustc_outputs(files, layout, cwd_.join("out/libmy_lib.rlib"), later);
  EXPECT_TRUE(stale.unstorable);
}

TEST(RustcDepInfoTest, TextsOfEveryRuleOnceWithEscapedSpaces) {
  EXPECT_EQ(dep_info_texts("# env-dep:X=1\nlib.rlib: src/a.rs src/my\\ b.rs\n\nx.d: src/a.rs\n"
                           "src/a.rs:\nC:/w/x: C:/w/y.rs\n"),
            (std::vector<std::string>{"src/a.rs", "src/my b.rs", "C:/w/y.rs"}));
}

} // namespace
} // namespace kestrum_daemon::toolchain
