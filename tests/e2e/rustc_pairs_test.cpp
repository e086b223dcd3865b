// What rustc reads and writes beyond its dep-info, through the running daemon: the native static
// libraries a library crate bundles, the other place of each module file, the files of every emit
// kind, and the variables rustc reads. Each pair is two real rustc runs that differ in one thing,
// with the controls that keep equal lines hitting.
#include "bounded_run.hpp"
#include "rustc_fixture.hpp"

namespace e2e {
namespace {

// A static library libv.a in N whose val() returns 7, and the change that makes it return 8.
const char* const kNativeV = "mkdir -p N && printf 'int val(void) { return 7; }\\n' > v.c && "
                             "cc -c v.c -o N/v.o && ar crs N/libv.a N/v.o && ";
const char* const kRebuildV = "printf 'int val(void) { return 8; }\\n' > v.c && "
                              "cc -c v.c -o N/v.o && ar crs N/libv.a N/v.o";
// A crate calling it, the library named by the line.
const char* const kCallsV =
    "printf 'extern \"C\" { fn val() -> i32; }\\npub fn a() -> i32 { unsafe { val() } }\\n' > a.rs";
// The same with the library named by an attribute.
const char* const kLinksV = "printf '#[link(name = \"v\", kind = \"static\")]\\nextern \"C\" { fn "
                            "val() -> i32; }\\npub fn a() -> i32 { unsafe { val() } }\\n' > a.rs";

std::vector<std::string> lib_line(std::vector<std::string> extra, std::string crate_type = "rlib") {
  std::vector<std::string> line{"--crate-type",         crate_type, "--edition", "2021",
                                "--emit=link,dep-info", "a.rs",     "--out-dir", "out"};
  line.insert(line.end(), extra.begin(), extra.end());
  return line;
}

class RustcNative : public RustcDaemonTest {
protected:
  void SetUp() override {
    RustcDaemonTest::SetUp();
    if (std::system("cc --version >/dev/null 2>&1 && ar --version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "cc or ar is not installed";
  }
};

std::vector<RustcPair> native_pairs() {
  const std::string v = kNativeV;
  return {
      {"-l static= rebuilt", v + kCallsV, lib_line({"-L", "native=N", "-l", "static=v"}),
       kRebuildV},
      {"+bundle from an all= directory", v + kCallsV, lib_line({"-Lall=N", "-lstatic:+bundle=v"}),
       kRebuildV},
      {"+whole-archive from a directory without a kind", v + kCallsV,
       lib_line({"-L", "N", "-l", "static:+whole-archive=v"}), kRebuildV},
      {"+verbatim", v + kCallsV, lib_line({"-L", "native=N", "-l", "static:+verbatim=libv.a"}),
       kRebuildV},
      {"a #[link] attribute", v + kLinksV, lib_line({"-L", "native=N"}), kRebuildV},
      {"a #[link] attribute in a module file",
       v + "printf '#[link(name = \"v\", kind = \"static\")]\\nextern \"C\" { pub fn val() -> i32; "
           "}\\n' > ffi.rs && printf 'mod ffi;\\npub fn a() -> i32 { unsafe { ffi::val() } }\\n' "
           "> a.rs",
       lib_line({"-L", "native=N"}), kRebuildV},
      {"an attribute's library renamed by the line",
       v + "printf '#[link(name = \"old\")]\\nextern \"C\" { fn val() -> i32; }\\npub fn a() -> "
           "i32 { unsafe { val() } }\\n' > a.rs",
       lib_line({"-L", "native=N", "-l", "static=old:v"}), kRebuildV},
      {"a staticlib crate", v + kCallsV,
       lib_line({"-L", "native=N", "-l", "static=v"}, "staticlib"), kRebuildV},
      {"the library appearing in an earlier directory", v + kCallsV,
       lib_line({"-L", "native=E", "-L", "native=N", "-l", "static=v"}),
       "mkdir -p E && printf 'int val(void) { return 9; }\\n' > w.c && cc -c w.c -o E/v.o && "
       "ar crs E/libv.a E/v.o"},
      {"a member file of a thin library rebuilt",
       "mkdir -p N && printf 'int val(void) { return 7; }\\n' > v.c && cc -c v.c -o N/v.o && "
       "ar crsT N/libv.a N/v.o && " +
           std::string(kCallsV),
       lib_line({"-L", "native=N", "-l", "static=v"}),
       "printf 'int val(void) { return 8; }\\n' > v.c && cc -c v.c -o N/v.o"},
  };
}

// A library crate bundles the native static libraries it names: each rebuilt, moved in front or
// made anew, the line gives what plain rustc gives; also after a restart.
TEST_F(RustcNative, ABundledLibraryIsAnInput) {
  check_pairs("n", native_pairs());
}

TEST_F(RustcNative, ABundledLibraryIsAnInputAfterARestart) {
  check_pairs("r", native_pairs(), Restart::Yes);
}

// Libraries the crate does not bundle, and other files beside the one it does, leave it hitting.
TEST_F(RustcNative, WhatTheCrateDoesNotBundleStillHits) {
  const std::string v = kNativeV;
  const std::vector<Pair> controls = {
      {"-bundle: the library is only named", v + kCallsV,
       lib_line({"-L", "native=N", "-l", "static:-bundle=v"}), kRebuildV},
      {"a dynamic library is only named", v + kCallsV,
       lib_line({"-L", "native=N", "-l", "dylib=v"}), kRebuildV},
      {"another library beside the bundled one", v + kCallsV,
       lib_line({"-L", "native=N", "-l", "static=v"}), "cp N/libv.a N/libother.a"},
      {"a native library in a crate= directory", v + kCallsV,
       lib_line({"-L", "crate=C", "-L", "native=N", "-l", "static=v"}),
       "mkdir -p C && cp N/libv.a C/libv.a"},
  };
  check_controls("c", controls);
}

// An attribute whose library a macro names cannot be read: the rlib holds members the daemon
// cannot tell the origin of, and the result is never kept.
TEST_F(RustcNative, AnAttributeAMacroMakesIsNeverKept) {
  check_never_kept(work_ / "m",
                   std::string(kNativeV) +
                       "printf 'macro_rules! ffi { ($l:literal) => { #[link(name = $l, kind = "
                       "\"static\")] extern \"C\" { fn val() -> i32; } } }\\nffi!(\"v\");\\npub "
                       "fn a() -> i32 { unsafe { val() } }\\n' > a.rs",
                   lib_line({"-L", "native=N"}));
}

// Lines whose bundled library cannot be told from the places the daemon watches: a native
// directory rustc reaches through a missing one and "..", or through a link to nothing, and an
// attribute a macro makes beside a library of the line holding a member of the same name. Each is
// a real pair: the change gives plain rustc another library, and every run through the daemon
// gives what plain rustc gives.
TEST_F(RustcNative, ALibraryThatCannotBeToldIsNeverKept) {
  const std::string v = kNativeV;
  // libv.a in `dir` whose val() returns 9.
  const auto other_v = [](const std::string& dir) {
    return "mkdir -p " + dir +
           " && printf 'int val(void) { return 9; }\\n' > w.c && cc -c w.c -o " + dir +
           "/v.o && ar crs " + dir + "/libv.a " + dir + "/v.o";
  };
  const std::vector<Pair> cases = {
      {"a directory through a missing one and ..", v + other_v("E") + " && " + kCallsV,
       lib_line({"-L", "native=M/../E", "-L", "native=N", "-l", "static=v"}), "mkdir M"},
      {"a directory through a link to nothing", v + "ln -s gone/E E && " + kCallsV,
       lib_line({"-L", "native=E", "-L", "native=N", "-l", "static=v"}), other_v("gone/E")},
      {"a macro's library and the line's with members of one name",
       v + "printf 'int wal(void) { return 1; }\\n' > w.c && mkdir -p W && cc -c w.c -o W/v.o && "
           "ar crs W/libw.a W/v.o && "
           "printf 'macro_rules! ffi { ($l:literal) => { #[link(name = $l, kind = \"static\")] "
           "extern \"C\" {} } }\\nffi!(\"v\");\\nextern \"C\" { fn val() -> i32; }\\npub fn a() "
           "-> i32 { unsafe { val() } }\\n' > a.rs",
       lib_line({"-L", "native=N", "-L", "native=W", "-l", "static=w"}), kRebuildV},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Pair& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path dir = work_ / ("k" + std::to_string(i));
    check_never_kept(dir, c.setup, c.line);
    const RustcRun plain_a = plain(dir, c.line);
    ASSERT_EQ(sh(c.change, dir), 0) << c.change;
    const RustcRun plain_b = plain(dir, c.line);
    ASSERT_EQ(plain_b.exit_code, 0) << plain_b;
    EXPECT_FALSE(plain_b.same_as(plain_a)) << "no pair";
    const RustcRun b = through_daemon(dir, c.line);
    EXPECT_FALSE(b.cached) << b;
    EXPECT_TRUE(b.same_as(plain_b)) << b << "\nplain:\n" << plain_b;
  }
}

class RustcModules : public RustcDaemonTest {};

const char* const kModM = "printf 'mod m;\\npub fn a() -> i32 { m::f() }\\n' > a.rs && ";

std::vector<RustcPair> module_pairs() {
  const std::string m = kModM;
  return {
      {"m.rs, then m/mod.rs beside it", m + "printf 'pub fn f() -> i32 { 1 }\\n' > m.rs",
       lib_line({}), "mkdir m && printf 'pub fn f() -> i32 { 2 }\\n' > m/mod.rs"},
      {"m/mod.rs, then m.rs beside it",
       m + "mkdir m && printf 'pub fn f() -> i32 { 1 }\\n' > m/mod.rs", lib_line({}),
       "printf 'pub fn f() -> i32 { 2 }\\n' > m.rs"},
      {"a nested module: m/n.rs, then m/n/mod.rs",
       m + "mkdir m && printf 'mod n;\\npub fn f() -> i32 { n::g() }\\n' > m.rs && "
           "printf 'pub fn g() -> i32 { 1 }\\n' > m/n.rs",
       lib_line({}), "mkdir m/n && printf 'pub fn g() -> i32 { 2 }\\n' > m/n/mod.rs"},
      {"a module of a mod.rs: m/n/mod.rs, then m/n.rs",
       m + "mkdir -p m/n && printf 'mod n;\\npub fn f() -> i32 { n::g() }\\n' > m/mod.rs && "
           "printf 'pub fn g() -> i32 { 1 }\\n' > m/n/mod.rs",
       lib_line({}), "printf 'pub fn g() -> i32 { 2 }\\n' > m/n.rs"},
  };
}

// A module whose other file appears is ambiguous: plain rustc fails, and so does the line through
// the daemon (no hit with the old library); also after a restart.
TEST_F(RustcModules, AModuleMadeAmbiguousFails) {
  check_pairs("n", module_pairs());
}

TEST_F(RustcModules, AModuleMadeAmbiguousFailsAfterARestart) {
  check_pairs("r", module_pairs(), Restart::Yes);
}

TEST_F(RustcModules, OtherFilesBesideAModuleStillHit) {
  const std::string m = std::string(kModM) + "printf 'pub fn f() -> i32 { 1 }\\n' > m.rs";
  const std::vector<Pair> controls = {
      {"another file in the module's directory", m, lib_line({}), "echo x > mm.rs"},
      {"a directory of the module's name without mod.rs", m, lib_line({}),
       "mkdir m && echo x > m/other.rs"},
  };
  check_controls("c", controls);
}

class RustcEmit : public RustcDaemonTest {};

// Every emit kind's file, in the output directory by rustc's names, by a path of its own, or by
// the stem of "-o": a hit writes each of them byte for byte as the plain run wrote it.
TEST_F(RustcEmit, AHitWritesEveryFileOfEveryKind) {
  const std::vector<std::vector<std::string>> lines = {
      {"--crate-type", "rlib", "a.rs", "--out-dir", "out", "--emit=link,dep-info,asm"},
      {"--crate-type", "rlib", "a.rs", "--out-dir", "out", "--emit=link,dep-info,llvm-ir"},
      {"--crate-type", "rlib", "a.rs", "--out-dir", "out", "--emit=link,dep-info,llvm-bc"},
      {"--crate-type", "rlib", "a.rs", "--out-dir", "out", "--emit=link,dep-info,mir"},
      {"--crate-type", "rlib", "a.rs", "--out-dir", "out", "--emit=link,dep-info,obj"},
      {"--crate-type", "rlib", "a.rs", "--out-dir", "out", "-C", "extra-filename=-x",
       "--emit=dep-info,metadata,link,asm,llvm-ir,llvm-bc,mir,obj"},
      {"--crate-type", "rlib,staticlib", "a.rs", "--out-dir", "out", "--emit=link,dep-info"},
      {"--crate-type", "rlib", "a.rs", "--out-dir", "out",
       "--emit=link,dep-info=out/deps.d,asm=out/code.s,obj=out/code.o"},
      {"--crate-type", "rlib", "a.rs", "-o", "out/z.rlib", "--emit=link,dep-info,asm,mir"},
      {"--crate-type", "rlib", "a.rs", "-o", "out/only.d", "--emit=link=out/l.rlib,dep-info"},
  };
  int i = 0;
  for (const auto& line : lines) {
    std::string shown;
    for (const auto& a : line) shown += " " + a;
    SCOPED_TRACE(shown);
    const fs::path dir = work_ / ("e" + std::to_string(i++));
    fs::create_directories(dir / "out");
    ASSERT_EQ(
        sh("printf 'pub fn a() -> i32 { 4 }\\npub fn b(x: i32) -> i32 { x * 3 }\\n' > a.rs", dir),
        0);
    const RustcRun plain_a = plain(dir, line);
    ASSERT_EQ(plain_a.exit_code, 0) << plain_a;
    const RustcRun miss = through_daemon(dir, line);
    EXPECT_FALSE(miss.cached);
    EXPECT_TRUE(miss.same_as(plain_a)) << miss << "\nplain:\n" << plain_a;
    const RustcRun hit = through_daemon(dir, line);
    EXPECT_TRUE(hit.cached) << hit;
    EXPECT_TRUE(hit.same_as(plain_a)) << hit << "\nplain:\n" << plain_a;
  }
}

// Files a hit could not put back: written outside the output directory, or named per codegen unit
// as rustc runs. Such lines run every time.
TEST_F(RustcEmit, FilesAHitCannotWriteKeepTheLineUncached) {
  const std::string source =
      "mkdir -p elsewhere && printf 'pub fn a() -> i32 { 4 }\\npub mod m { pub fn b(x: i32) -> "
      "i32 { x * 3 } }\\n' > a.rs";
  check_never_kept(work_ / "w", source,
                   {"--crate-type", "rlib", "a.rs", "--out-dir", "out",
                    "--emit=link,dep-info,asm=elsewhere/a.s"});
  check_never_kept(work_ / "u", source,
                   {"--crate-type", "rlib", "a.rs", "--out-dir", "out", "-C", "codegen-units=2",
                    "--emit=link,dep-info,asm"});
}

class RustcEnv : public RustcDaemonTest {};

// The variables rustc reads are part of the key; one no tool reads is not.
TEST_F(RustcEnv, TheVariablesRustcReadsAreInTheKey) {
  const std::string source = "printf 'pub fn a() -> i32 { 4 }\\n' > a.rs";
  const std::vector<Pair> pairs = {
      {"the version its metadata records",
       source,
       lib_line({}),
       "",
       {{"RUSTC_FORCE_RUSTC_VERSION", "kestrum-test"}}},
      {"its log", source, lib_line({}), "", {{"RUSTC_LOG", "rustc_metadata::locator=info"}}},
  };
  check_pairs("p", pairs);
  const std::vector<Pair> controls = {
      {"a variable no tool reads", source, lib_line({}), "", {{"KESTRUM_NOBODY_READS", "1"}}},
      {"the log variable of other programs", source, lib_line({}), "", {{"RUST_LOG", "debug"}}},
  };
  check_controls("c", controls);
}

} // namespace
} // namespace e2e
