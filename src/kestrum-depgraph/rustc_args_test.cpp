#include "kestrum-depgraph/rustc_args.hpp"

#include <gtest/gtest.h>

#include "kestrum-depgraph/context.hpp"

namespace kestrum_depgraph::rustc_args {
namespace {

using kestrum_core::NormalizedPath;
using Strings = std::vector<std::string>;

RustcArgs parse(const Strings& argv) {
  return parse_rustc_args(argv, "/w");
}

struct Case {
  Strings argv;
  void (*want)(RustcArgs&); // fills in what differs from an empty record
};

TEST(ParseRustcArgs, RuleTable) {
  const Case cases[] = {
      {{}, [](RustcArgs&) {}},
      {{"--crate-name", "foo", "--edition=2021", "--crate-type", "lib,rlib", "src/lib.rs"},
       [](RustcArgs& r) {
         r.crate_name = "foo";
         r.edition = "2021";
         r.crate_types = {"lib", "rlib"};
         r.crate_root = "/w/src/lib.rs";
       }},
      {{"--crate-type=bin", "--crate-type", "bin"},
       [](RustcArgs& r) {
         r.crate_types = {"bin", "bin"};
       }},
      {{"--emit=dep-info,link,metadata=/x/m.rmeta", "--emit", "link"},
       [](RustcArgs& r) {
         r.emit = {"dep-info", "link", "metadata"};
       }},
      {{"--target", "wasm32-wasi", "--target=x86_64-unknown-linux-gnu", "--cap-lints", "warn"},
       [](RustcArgs& r) {
         r.target = "x86_64-unknown-linux-gnu";
         r.cap_lints = "warn";
       }},
      {{"--cfg", "b", "--cfg=a", "--check-cfg", "cfg(z)", "--check-cfg=cfg(y)"},
       [](RustcArgs& r) {
         r.cfg = {"a", "b"};
         r.check_cfg = {"cfg(y)", "cfg(z)"};
       }},
      {{"--extern", "noprelude:core=/l/libcore.rlib", "--extern", "alloc", "--extern=s=d/libs.rlib",
        "--extern", "priv:x=/l/x.rlib"},
       [](RustcArgs& r) {
         r.externs = {
             {"core", "/l/libcore.rlib"}, {"s", "/w/d/libs.rlib"}, {"priv:x", "/l/x.rlib"}};
         r.bare_externs = {"alloc"};
         r.unknown = {"--extern=alloc"};
       }},
      // A bare crate name is looked for in the crate search directories, without its modifiers.
      {{"--extern", "priv,noprelude:foo", "--extern=bar"},
       [](RustcArgs& r) {
         r.bare_externs = {"foo", "bar"};
         r.unknown = {"--extern=priv,noprelude:foo", "--extern=bar"};
       }},
      {{"--out-dir", "target/debug", "-o", "out", "--remap-path-prefix", "/w=/src"},
       [](RustcArgs& r) {
         r.out_dir = NormalizedPath("/w/target/debug");
         r.output = "out";
         r.remap = {"/w=/src"};
       }},
      // The diagnostics' form (what stderr replays), the sysroot and library search paths (the
      // crates found) are kept, in one spelling each.
      {{"--error-format=json", "--json", "artifacts", "--color", "always", "--diagnostic-width=80",
        "--sysroot", "/s", "-L", "dependency=/deps", "-L/native"},
       [](RustcArgs& r) {
         r.unknown = {
             "--error-format=json", "--json=artifacts",   "--color=always", "--diagnostic-width=80",
             "--sysroot=/s",        "-Ldependency=/deps", "-L/native"};
         r.sysroot = NormalizedPath("/s");
         r.crate_dirs = {NormalizedPath("/native")};
         r.dependency_dirs = {NormalizedPath("/deps"), NormalizedPath("/native")};
         r.native_dirs = {NormalizedPath("/native")};
         r.native_dirs_written = {"/native"};
       }},
      // The directories each search looks in: named crates in kinds crate and all and none,
      // the crates of crates in dependency, all and none, native libraries in native, all and
      // none (a kind rustc does not know is part of the path); relative ones taken from the
      // working directory.
      {{"-L", "native=/n", "-Lframework=/f", "-Lcrate=c", "-L", "all=/a", "-Lplain", "-Lx=/y",
        "-Ldependency=/d"},
       [](RustcArgs& r) {
         r.unknown = {"-Lnative=/n", "-Lframework=/f", "-Lcrate=c",      "-Lall=/a",
                      "-Lplain",     "-Lx=/y",         "-Ldependency=/d"};
         r.crate_dirs = {NormalizedPath("/w/c"), NormalizedPath("/a"), NormalizedPath("/w/plain"),
                         NormalizedPath("/w/x=/y")};
         r.dependency_dirs = {NormalizedPath("/a"), NormalizedPath("/w/plain"),
                              NormalizedPath("/w/x=/y"), NormalizedPath("/d")};
         r.native_dirs = {NormalizedPath("/n"), NormalizedPath("/a"), NormalizedPath("/w/plain"),
                          NormalizedPath("/w/x=/y")};
         r.native_dirs_written = {"/n", "/a", "plain", "x=/y"};
       }},
      // Codegen options: linker-side and incremental ones go, metadata stays, the extra filename
      // is kept apart.
      {{"-C", "opt-level=3", "-Copt-level=3", "-C", "incremental=/w/inc", "-C", "linker=cc",
        "--codegen", "link-arg=-s", "-Clink-args=-x", "-C", "remark=all", "-Csave-temps", "-C",
        "metadata=abc", "-C", "extra-filename=-abc", "-C", "debuginfo"},
       [](RustcArgs& r) {
         r.codegen = {"opt-level=3", "opt-level=3", "metadata=abc", "debuginfo"};
         r.extra_filename = "-abc";
       }},
      {{"-A", "warnings", "-Awarnings", "-D", "unsafe_code", "-W", "x", "-F", "y"},
       [](RustcArgs& r) {
         r.lints = {"-A warnings", "-A warnings", "-D unsafe_code", "-W x", "-F y"};
       }},
      // Long spellings of lint levels and codegen options join the lists of the short ones,
      // whose order the key keeps.
      {{"--allow", "a", "--warn=b", "--force-warn", "c", "--deny", "d", "--forbid", "e", "-Wf"},
       [](RustcArgs& r) { r.lints = {"-A a", "-W b", "--force-warn c", "-D d", "-F e", "-W f"}; }},
      {{"-Z", "unstable-options", "--codegen=x", "-g", "--test", "-O"},
       [](RustcArgs& r) {
         r.codegen = {"x", "-g", "-O"};
         r.unknown = {"-Z unstable-options", "--test"};
       }},
      // Options whose value is missing at the end fall to the unknown rule.
      {{"-o"}, [](RustcArgs& r) { r.unknown = {"-o"}; }},
      {{"-C"}, [](RustcArgs& r) { r.unknown = {"-C"}; }},
      {{"-A"}, [](RustcArgs& r) { r.unknown = {"-A"}; }},
      {{"--cfg"}, [](RustcArgs& r) { r.unknown = {"--cfg"}; }},
      {{"--edition"}, [](RustcArgs& r) { r.unknown = {"--edition"}; }},
      // The crate root: the last ".rs" positional, case-sensitive.
      {{"a.rs", "b.rs", "main.RS", "rs", "x.o"},
       [](RustcArgs& r) {
         r.crate_root = "/w/b.rs";
         r.unknown = {"main.RS", "rs", "x.o"};
       }},
      // Native libraries are read in both spellings and kept in the key as written.
      {{"-l", "static=z", "--allow", "dead_code", "lib.rs", "-lstatic:+verbatim=libq.a", "-l"},
       [](RustcArgs& r) {
         r.crate_root = "/w/lib.rs";
         r.native_libs = {"static=z", "static:+verbatim=libq.a"};
         r.unknown = {"-l", "static=z", "-lstatic:+verbatim=libq.a", "-l"};
         r.lints = {"-A dead_code"};
       }},
      // The separate value of an option the walk does not know stays beside it, as written.
      {{"--print", "cfg", "-ofoo/liba.rlib"},
       [](RustcArgs& r) {
         r.unknown = {"--print", "cfg"};
         r.output = "foo/liba.rlib";
       }},
      // Variables set for env!() shape the crate.
      {{"--env-set", "A=1", "--env-set=B=2"},
       [](RustcArgs& r) {
         r.unknown = {"--env-set=A=1", "--env-set=B=2"};
       }},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += "[" + a + "]";
    RustcArgs want;
    c.want(want);
    RustcArgs got = parse(c.argv);
    // The crate root as written is checked below.
    got.crate_root_written.clear();
    EXPECT_TRUE(got == want) << "args: " << shown;
  }
}

TEST(TakeOptionValue, SeparateJoinedAndMissingValues) {
  const Strings argv = {"--cfg", "x", "--cfg=y", "--cfgz", "--cfg"};
  std::size_t i = 0;
  EXPECT_EQ(take_option_value(argv, "--cfg", i), "x");
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(take_option_value(argv, "--cfg", i), "y");
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(take_option_value(argv, "--cfg", i), std::nullopt);
  EXPECT_EQ(i, 3u);
  i = 4;
  EXPECT_EQ(take_option_value(argv, "--cfg", i), std::nullopt);
  EXPECT_EQ(i, 4u);
}

TEST(ParseRustcArgs, KeyFollowsWhatShapesTheCrate) {
  const auto key = [](const Strings& argv, const context::EnvList& env = {}) {
    return context::RustcCompileContext::from_parsed_args(parse(argv), env, std::nullopt, "/w")
        .context_key();
  };
  const Strings base = {"--crate-name", "foo", "src/lib.rs", "-C", "metadata=aaa"};
  EXPECT_NE(key(base), key({"--crate-name", "foo", "src/lib.rs", "-C", "metadata=bbb"}));
  EXPECT_NE(key(base), key({"--crate-name", "foo", "src/lib.rs", "-C", "metadata=aaa", "-C",
                            "extra-filename=-aaa"}));
  EXPECT_NE(key(base),
            key({"--crate-name", "foo", "src/lib.rs", "-C", "metadata=aaa", "--env-set", "X=1"}));
  EXPECT_NE(key(base, {{"SOURCE_DATE_EPOCH", "1"}}), key(base));
  EXPECT_NE(key(base, {{"RUSTC_BOOTSTRAP", "1"}}), key(base));
  EXPECT_NE(key(base, {{"CARGO_PKG_VERSION", "1.0.0"}}), key(base));
  // Output locations and incremental state do not shape the crate.
  EXPECT_EQ(key(base), key({"--crate-name", "foo", "src/lib.rs", "-C", "metadata=aaa", "--out-dir",
                            "/t", "-C", "incremental=/t/inc"},
                           {{"CARGO_INCREMENTAL", "1"}, {"CARGO_MAKEFLAGS", "-j4"}}));
  // Native libraries are recorded in the crate and lint levels decide diagnostics and failure.
  EXPECT_NE(key({"-l", "static=a", "x.rs"}), key({"-l", "static=b", "x.rs"}));
  EXPECT_NE(key({"--deny", "warnings", "x.rs"}), key({"--deny", "unused", "x.rs"}));
  EXPECT_EQ(key({"--cfg", "b", "--cfg", "a", "x.rs"}), key({"--cfg", "a", "--cfg", "b", "x.rs"}));
  EXPECT_EQ(key({"--extern", "a=/a.rlib", "--extern", "b=/b.rlib", "x.rs"}),
            key({"--extern", "b=/b.rlib", "--extern", "a=/a.rlib", "x.rs"}));
  // The last of two settings wins, so their order is in the key.
  const std::vector<std::pair<Strings, Strings>> reordered = {
      {{"-C", "opt-level=0", "-C", "opt-level=3"}, {"-C", "opt-level=3", "-C", "opt-level=0"}},
      {{"-A", "dead_code", "-D", "dead_code"}, {"-D", "dead_code", "-A", "dead_code"}},
      {{"--remap-path-prefix", "/w=/a", "--remap-path-prefix", "/w=/b"},
       {"--remap-path-prefix", "/w=/b", "--remap-path-prefix", "/w=/a"}},
      {{"-Z", "a=1", "-Z", "a=2"}, {"-Z", "a=2", "-Z", "a=1"}},
  };
  for (auto [first, second] : reordered) {
    first.push_back("x.rs");
    second.push_back("x.rs");
    EXPECT_NE(key(first), key(second)) << first[1];
  }
  // The -o file name and the crate root as written; the -o directory is not in the key.
  EXPECT_NE(key({"x.rs", "-o", "liba.rlib"}), key({"x.rs", "-o", "libb.rlib"}));
  EXPECT_EQ(key({"x.rs", "-o", "t/liba.rlib"}), key({"x.rs", "-o", "u/liba.rlib"}));
  EXPECT_NE(key({"x.rs"}), key({"./x.rs"}));
  EXPECT_EQ(parse({"./src/../x.rs"}).crate_root_written, "./src/../x.rs");
}

} // namespace
} // namespace kestrum_depgraph::rustc_args
