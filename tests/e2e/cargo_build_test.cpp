// A cargo workspace built through kestrum-launch as cargo's RUSTC_WRAPPER: the build prints what
// the plain build prints (no jobserver warning: cargo's jobserver descriptors exist only in its
// own processes), the library crates are kept while cargo pipelines them and hit when the
// workspace is built again after `cargo clean` or with its target folder removed, and the
// program is the plain build's.
#include "bounded_run.hpp"
#include "rustc_fixture.hpp"

namespace e2e {
namespace {

class CargoBuild : public RustcDaemonTest {
protected:
  void SetUp() override {
    if (std::system("cargo -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "cargo is not installed";
    RustcDaemonTest::SetUp();
    ws_ = work_ / "ws";
    write_file(ws_ / "Cargo.toml", "[workspace]\nmembers = [\"app\", \"util\", \"mathx\"]\n"
                                   "resolver = \"2\"\n");
    write_file(ws_ / "util/Cargo.toml", package("util", ""));
    write_file(ws_ / "util/src/lib.rs", "pub fn twice(x: i32) -> i32 { x * 2 }\n");
    write_file(ws_ / "mathx/Cargo.toml", package("mathx", "util = { path = \"../util\" }\n"));
    write_file(ws_ / "mathx/src/lib.rs", "pub fn f(x: i32) -> i32 { util::twice(x) + 1 }\n");
    write_file(ws_ / "app/Cargo.toml", package("app", "util = { path = \"../util\" }\n"
                                                      "mathx = { path = \"../mathx\" }\n"));
    write_file(ws_ / "app/src/main.rs",
               "fn main() { println!(\"{}\", mathx::f(util::twice(2))); }\n");
  }

  // The manifest of a package of the workspace.
  static std::string package(const char* name, const char* deps) {
    return std::string("[package]\nname = \"") + name +
           "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n" + deps;
  }

  enum class Clean { Yes, No, Wipe };

  // `cargo clean` (`Clean::Wipe`: the target folder removed; `Clean::No`: neither), then `cargo
  // build --offline`, with the launcher as the wrapper when asked; cargo's stderr.
  std::string build(bool launcher, Clean clean = Clean::Yes) {
    std::vector<std::string> vars;
    for (const auto& [k, v] : own_env())
      if (k != "RUSTC_WRAPPER" && k != "CARGO_HOME" && k != "XDG_RUNTIME_DIR" &&
          k != "KESTRUM_SOCKET_PATH" && k != "CARGO_TARGET_DIR")
        vars.push_back(k + "=" + v);
    if (!std::getenv("RUSTUP_HOME") && std::getenv("HOME"))
      vars.push_back(std::string("RUSTUP_HOME=") + std::getenv("HOME") + "/.rustup");
    vars.push_back("CARGO_HOME=" + (home_.root() / "cargo-home").native());
    vars.push_back("XDG_RUNTIME_DIR=" + home_.run_dir().native());
    if (launcher) vars.push_back(std::string("RUSTC_WRAPPER=") + KESTRUM_LAUNCH_EXE);
    if (clean == Clean::Wipe) fs::remove_all(ws_ / "target");
    if (clean == Clean::Yes) {
      const RunResult cleaned =
          run_bounded({{"cargo", "clean", "--offline"}, vars, ws_.native(), 60s});
      EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    }
    const RunResult r = run_bounded({{"cargo", "build", "--offline"}, vars, ws_.native(), 300s});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
  }
  // What the program prints.
  std::string program_output() {
    const RunResult r = run_bounded({{(ws_ / "target/debug/app").native()}, {}, ws_.native(), 60s});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string program() {
    std::ifstream in(ws_ / "target/debug/app", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path ws_;
};

TEST_F(CargoBuild, ThroughTheLauncherNoJobserverWarningAndTheLibrariesHit) {
  const std::string plain_err = build(false);
  const std::string plain_program = program();
  ASSERT_FALSE(plain_program.empty()) << plain_err;

  const auto before = status(home_.endpoint());
  const std::string first = build(true);
  EXPECT_EQ(first.find("jobserver"), std::string::npos) << first;
  EXPECT_TRUE(program() == plain_program) << "the program differs from the plain build's";
  const auto after_first = status(home_.endpoint());
  EXPECT_GE(after_first.cache_misses - before.cache_misses, 2u) << "util and mathx were stored";

  const std::string second = build(true);
  EXPECT_EQ(second.find("jobserver"), std::string::npos) << second;
  EXPECT_TRUE(program() == plain_program) << "the program differs from the plain build's";
  const auto after_second = status(home_.endpoint());
  EXPECT_GE(after_second.cache_hits - after_first.cache_hits, 2u) << "util and mathx hit";
  EXPECT_EQ(after_second.cache_misses, after_first.cache_misses) << second;
}

// Cargo starts a crate's rustc once the rmeta of each crate it uses is written, while it still
// links the rlib of that crate into the target folder: each library crate of a two-crate and of
// a pipelined three-crate chain (top uses mid alone, mid uses base) is kept from the build of a
// new text, and every one hits when the build runs again from a wiped target folder. Each round
// gives base a new text, so that every crate is new to the daemon.
TEST_F(CargoBuild, EveryLibraryCrateOfAChainIsKeptAndHitsAfterTheTargetIsWiped) {
  write_file(ws_ / "Cargo.toml",
             "[workspace]\nmembers = [\"app\", \"util\", \"mathx\", \"base\", \"mid\", "
             "\"top\"]\nresolver = \"2\"\n");
  write_file(ws_ / "mid/Cargo.toml", package("mid", "base = { path = \"../base\" }\n"));
  write_file(ws_ / "mid/src/lib.rs", "pub fn g() -> i32 { base::V * 3 }\n");
  write_file(ws_ / "top/Cargo.toml", package("top", "mid = { path = \"../mid\" }\n"));
  write_file(ws_ / "top/src/lib.rs", "pub fn h() -> i32 { mid::g() + 1 }\n");
  write_file(ws_ / "base/Cargo.toml", package("base", ""));
  write_file(ws_ / "app/Cargo.toml", package("app", "mathx = { path = \"../mathx\" }\n"
                                                    "top = { path = \"../top\" }\n"));
  write_file(ws_ / "app/src/main.rs",
             "fn main() { println!(\"{} {}\", mathx::f(2), top::h()); }\n");
  constexpr std::uint64_t kLibraries = 5; // util, mathx, base, mid, top
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(ws_ / "base/src/lib.rs", "pub const V: i32 = " + std::to_string(round) + ";\n");
    const std::string expected = "5 " + std::to_string(round * 3 + 1) + "\n";
    const std::string plain_err = build(false, Clean::Wipe);
    ASSERT_EQ(program_output(), expected) << plain_err;
    const std::string plain_program = program();

    const auto before = status(home_.endpoint());
    const std::string first = build(true, Clean::Wipe);
    EXPECT_EQ(program_output(), expected) << first;
    const auto after_first = status(home_.endpoint());
    // util and mathx are new in the first round only; base, mid and top in every round.
    EXPECT_EQ(after_first.cache_misses - before.cache_misses, round == 1 ? kLibraries : 3u)
        << "every new library crate is kept";

    for (int wiped = 1; wiped <= 2; ++wiped) {
      const auto then = status(home_.endpoint());
      const std::string again = build(true, Clean::Wipe);
      EXPECT_TRUE(program() == plain_program) << "the program differs from the plain build's";
      const auto now = status(home_.endpoint());
      EXPECT_EQ(now.cache_hits - then.cache_hits, kLibraries) << "every library crate hits";
      EXPECT_EQ(now.cache_misses, then.cache_misses) << again;
    }
  }
}

// A crate whose build script compiles a C file with the system compiler into a static library
// the crate bundles: an edit of the C file reaches the program, and a build from a wiped target
// directory hits every library crate.
TEST_F(CargoBuild, ABuildScriptsNativeLibraryReachesTheProgram) {
  if (std::system("cc --version >/dev/null 2>&1 && ar --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cc or ar is not installed";
  write_file(ws_ / "Cargo.toml", "[workspace]\nmembers = [\"app\", \"util\", \"mathx\", \"nat\"]\n"
                                 "resolver = \"2\"\n");
  write_file(ws_ / "nat/Cargo.toml", "[package]\nname = \"nat\"\nversion = \"0.1.0\"\n"
                                     "edition = \"2021\"\nbuild = \"build.rs\"\n");
  write_file(ws_ / "nat/build.rs", R"(use std::process::Command;
fn main() {
    let out = std::env::var("OUT_DIR").unwrap();
    let src = format!("{}/src/v.c", std::env::var("CARGO_MANIFEST_DIR").unwrap());
    let obj = format!("{}/v.o", out);
    let lib = format!("{}/libv.a", out);
    assert!(Command::new("cc").args(["-c", &src, "-o", &obj]).status().unwrap().success());
    let _ = std::fs::remove_file(&lib);
    assert!(Command::new("ar").args(["crs", &lib, &obj]).status().unwrap().success());
    println!("cargo:rustc-link-search=native={}", out);
    println!("cargo:rustc-link-lib=static=v");
    println!("cargo:rerun-if-changed=src/v.c");
}
)");
  write_file(ws_ / "nat/src/v.c", "int val(void) { return 7; }\n");
  write_file(ws_ / "nat/src/lib.rs", "extern \"C\" { fn val() -> i32; }\n"
                                     "pub fn value() -> i32 { unsafe { val() } }\n");
  write_file(ws_ / "app/Cargo.toml",
             "[package]\nname = \"app\"\nversion = \"0.1.0\"\n"
             "edition = \"2021\"\n\n[dependencies]\n"
             "mathx = { path = \"../mathx\" }\nnat = { path = \"../nat\" }\n");
  write_file(ws_ / "app/src/main.rs",
             "fn main() { println!(\"{} {}\", mathx::f(1), nat::value()); }\n");

  const std::string plain_err = build(false);
  ASSERT_EQ(program_output(), "3 7\n") << plain_err;

  const auto before = status(home_.endpoint());
  const std::string first = build(true);
  EXPECT_EQ(program_output(), "3 7\n") << first;
  const auto after_first = status(home_.endpoint());
  EXPECT_GE(after_first.cache_misses - before.cache_misses, 3u)
      << "util, mathx and nat were stored";

  // The build script runs again and rebuilds the library; the crate must not come back old.
  write_file(ws_ / "nat/src/v.c", "int val(void) { return 8; }\n");
  const std::string edited = build(true, Clean::No);
  EXPECT_EQ(program_output(), "3 8\n") << edited;
  const auto after_edit = status(home_.endpoint());
  EXPECT_GE(after_edit.cache_misses - after_first.cache_misses, 1u) << "nat was built again";

  const std::string plain_again = build(false);
  const std::string plain_program = program();
  ASSERT_EQ(program_output(), "3 8\n") << plain_again;
  const std::string wiped = build(true);
  EXPECT_EQ(program_output(), "3 8\n") << wiped;
  EXPECT_TRUE(program() == plain_program) << "the program differs from the plain build's";
  const auto after_wipe = status(home_.endpoint());
  EXPECT_GE(after_wipe.cache_hits - after_edit.cache_hits, 3u) << "util, mathx and nat hit";
  EXPECT_EQ(after_wipe.cache_misses, after_edit.cache_misses) << wiped;
}

} // namespace
} // namespace e2e
