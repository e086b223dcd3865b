#include "kestrum-daemon/toolchain/rustc_crates.hpp"

#include <gtest/gtest.h>

#include "testing/command_line.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_core::NormalizedPath;
using kestrum_depgraph::rustc_args::parse_rustc_args;

// What the crate names of a source are read from: real items in any spelling; never a comment, a
// string or a character literal; a metavariable marks the name as unknown.
TEST(ExternCrateNames, ItemsInEverySpellingAndNothingElse) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
    bool macro_made = false;
  };
  const Case cases[] = {
      {"extern crate foo;", {"foo"}},
      {"extern crate foo as bar;\nextern  crate\n\tr#baz ;", {"baz", "foo"}},
      {"#[macro_use] pub extern crate a; extern crate self as me;", {"a"}},
      {"#[cfg(unix)]\nextern /* c */ crate /* d */ unix_only;", {"unix_only"}},
      {"// extern crate no1;\n/* extern crate no2; /* nested */ extern crate no3; */", {}},
      {"const S: &str = \"extern crate no4;\"; const R: &str = r#\"extern crate \"no5\"#;", {}},
      {"fn f<'a>(x: &'a str) -> char { let _ = b\"extern crate no6\"; '\"' }\nextern crate yes;",
       {"yes"}},
      {"const C: char = '\\''; extern crate after_char;", {"after_char"}},
      {"macro_rules! m { ($n:ident) => { extern crate $n; } }\nm!(x);", {}, true},
      {"externcrate no7; extern cratex no8;", {}},
  };
  for (const Case& c : cases) {
    ExternCrates got;
    add_extern_crates(c.text, got);
    EXPECT_EQ(got.names, c.names) << c.text;
    EXPECT_EQ(got.macro_made, c.macro_made) << c.text;
  }
}

// The names looked for: the implicit crates, bare --extern names and the sources' names, but
// none that an --extern gives a path for.
TEST(ExternCrateNames, SearchedNamesLeaveOutThoseGivenWithAPath) {
  const auto args =
      parse_rustc_args(kestrum_testing::words("--extern bare --extern priv:given=/l/libgiven.rlib "
                                              "--extern noprelude:std=/s/libstd.rlib a.rs"),
                       "/w");
  const std::vector<std::string> named{"from_source", "given"};
  const auto names = searched_crates(args, named);
  for (const char* n : {"bare", "from_source", "core", "alloc", "proc_macro", "panic_unwind"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  for (const char* n : {"given", "std"})
    EXPECT_EQ(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// Every file rustc may open for a name, in every directory, and nothing else of them.
TEST(CrateCandidates, TheFilesANameMayBeTakenFrom) {
  kestrum_testing::TempDir dir;
  for (const char* f :
       {"a/libfoo.rlib", "a/libfoo-1.rmeta", "a/libfoo_bar-2.so", "a/libfoo.a", "a/foo.rlib",
        "a/libother.rlib", "a/notes.txt", "b/libfoo-3.rlib", "c/libfoo.rlib"})
    dir.write(f, "x");
  const std::vector<NormalizedPath> dirs{NormalizedPath(dir.file("a")),
                                         NormalizedPath(dir.file("b")),
                                         NormalizedPath(dir.file("missing"))};
  const auto files = crate_files(dirs);
  EXPECT_EQ(kestrum_testing::paths_of(files),
            (std::vector<std::string>{dir.file("a/libfoo-1.rmeta"), dir.file("a/libfoo.rlib"),
                                      dir.file("a/libfoo_bar-2.so"), dir.file("a/libother.rlib"),
                                      dir.file("b/libfoo-3.rlib")}));
  const std::vector<std::string> names{"foo"};
  EXPECT_EQ(kestrum_testing::paths_of(crate_candidates(files, dirs, names)),
            (std::vector<std::string>{dir.file("a/libfoo-1.rmeta"), dir.file("a/libfoo.rlib"),
                                      dir.file("a/libfoo_bar-2.so"), dir.file("b/libfoo-3.rlib")}));
  // A recorded input outside the directories (an --extern path, a source) is no candidate.
  const std::vector<NormalizedPath> recorded{NormalizedPath(dir.file("c/libfoo.rlib")),
                                             NormalizedPath(dir.file("a/libfoo.rlib"))};
  EXPECT_EQ(kestrum_testing::paths_of(crate_candidates(recorded, dirs, names)),
            std::vector<std::string>{dir.file("a/libfoo.rlib")});
}

} // namespace
} // namespace kestrum_daemon::toolchain
