#include "kestrum-daemon/toolchain/rustc_native.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/command_line.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_core::NormalizedPath;
using kestrum_depgraph::rustc_args::parse_rustc_args;
using Certainty = NativeLibrary::Certainty;

// One member of an archive: its header (the name field as given) and its bytes, padded.
std::string member(std::string_view name, std::string_view data) {
  std::string out =
      fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", name, "0", "0", "0", "644", data.size());
  out += data;
  if (data.size() % 2) out += '\n';
  return out;
}

// The header of a thin archive's member, which the archive does not hold.
std::string thin_member(std::string_view name, std::size_t size) {
  return member(name, "").substr(0, 48) + fmt::format("{:<10}`\n", size);
}

// What the sources' `#[link]` attributes ask to bundle: static kinds only, in every place an
// attribute may stand, with the modifiers that change the file or take the bundling away; an
// argument a macro makes marks the text as telling nothing.
TEST(LinkAttributes, StaticLibrariesInEverySpelling) {
  struct Case {
    const char* text;
    std::vector<std::string> files;
    bool macro_made = false;
  };
  const Case cases[] = {
      {"#[link(name = \"a\", kind = \"static\")] extern \"C\" {}", {"liba.a"}},
      {"#[link(kind = \"static\", name = \"b\", modifiers = \"+whole-archive\")]\nextern {}",
       {"libb.a"}},
      {"#![link(name=\"c\",kind=\"static\",modifiers=\"+verbatim\")]", {"c"}},
      {"#[cfg_attr(unix, link(name = \"d\", kind = \"static\"))] extern {}", {"libd.a"}},
      {"#[link(name = \"e\", kind = \"static\", cfg(feature = \"x\"))] extern {}", {"libe.a"}},
      {"#[link(name = r\"f\", kind = r#\"static\"#)] extern {}", {"libf.a"}},
      // Not bundled: another kind, none, "-bundle".
      {"#[link(name = \"g\")] #[link(name = \"h\", kind = \"dylib\")] extern {}", {}},
      {"#[link(name = \"i\", kind = \"static\", modifiers = \"-bundle\")] extern {}", {}},
      // Not attributes.
      {"// #[link(name = \"j\", kind = \"static\")]\nconst S: &str = \"#[link(name = \\\"k\\\", "
       "kind = \\\"static\\\")]\"; fn link(x: u8) {} #[link_name = \"l\"] fn m() {}",
       {}},
      // Written in a macro's body with plain values: read as written there.
      {"macro_rules! m { () => { #[link(name = \"n\", kind = \"static\")] extern {} } }",
       {"libn.a"}},
      {"macro_rules! m { ($l:literal) => { #[link(name = $l, kind = \"static\")] extern {} } }",
       {},
       true},
      {"#[link(name = concat!(\"o\"), kind = \"static\")] extern {}", {}, true},
  };
  for (const Case& c : cases) {
    LinkAttributes got;
    add_link_attributes(c.text, got);
    std::vector<std::string> files;
    for (const NativeLibrary& l : got.libraries) {
      files.push_back(l.file_name);
      EXPECT_EQ(l.certainty, Certainty::Perhaps) << c.text;
    }
    EXPECT_EQ(files, c.files) << c.text;
    EXPECT_EQ(got.macro_made, c.macro_made) << c.text;
  }
}

// What the line's "-l" options bundle: static kinds with their modifiers and renames, each file
// once, a line's library beating an attribute's uncertainty.
TEST(BundledLibraries, TheLinesStaticLibrariesThenTheAttributes) {
  const auto args = parse_rustc_args(
      kestrum_testing::words("-l static=a -lstatic:+bundle=b -l static:-bundle=c -l dylib=d -l e "
                             "-l static:+verbatim,+whole-archive=f.lib -l static=g:h "
                             "-l static=j x.rs"),
      "/w");
  LinkAttributes attributes;
  attributes.libraries = {{"libj.a", Certainty::Perhaps}, {"libk.a", Certainty::Perhaps}};
  const std::vector<NativeLibrary> want = {
      {"liba.a", Certainty::Bundled}, {"libb.a", Certainty::Bundled},
      {"f.lib", Certainty::Bundled},  {"libh.a", Certainty::Bundled},
      {"libj.a", Certainty::Bundled}, {"libk.a", Certainty::Perhaps}};
  EXPECT_EQ(bundled_libraries(args, attributes), want);
}

// A library is taken from the first directory that holds it, the places before it are looked
// at and empty; a thin library's member files are inputs too; one the line bundles but no
// directory holds cannot be told.
TEST(FindNativeLibraries, TheFirstDirectoryThatHoldsItAndThePlacesBefore) {
  kestrum_testing::TempDir dir;
  dir.write("two/liba.a", "!<arch>\n" + member("a1.o/", "x") + member("a2.o/", "yy"));
  dir.write("three/liba.a", "!<arch>\n" + member("other.o/", "z"));
  dir.write("three/libt.a",
            "!<thin>\n" + member("//", "sub/long_member_name.o/\n") + thin_member("/0", 4));
  dir.write("three/sub/long_member_name.o", "1234");
  const std::vector<NormalizedPath> dirs{NormalizedPath(dir.file("one")),
                                         NormalizedPath(dir.file("two")),
                                         NormalizedPath(dir.file("three"))};
  const std::vector<NativeLibrary> libs{{"liba.a", Certainty::Bundled},
                                        {"libt.a", Certainty::Bundled},
                                        {"libmaybe.a", Certainty::Perhaps}};
  const NativeInputs got = find_native_libraries(libs, dirs);
  EXPECT_FALSE(got.unstorable) << *got.unstorable;
  EXPECT_EQ(kestrum_testing::paths_of(got.files),
            (std::vector<std::string>{dir.file("two/liba.a"), dir.file("three/libt.a"),
                                      dir.file("three/sub/long_member_name.o")}));
  EXPECT_EQ(kestrum_testing::paths_of(got.places),
            (std::vector<std::string>{dir.file("one/liba.a"), dir.file("one/libt.a"),
                                      dir.file("two/libt.a"), dir.file("one/libmaybe.a"),
                                      dir.file("two/libmaybe.a"), dir.file("three/libmaybe.a")}));
  EXPECT_EQ(got.member_names,
            (std::vector<std::string>{"a1.o", "a2.o", "liba.a", "libt.a", "long_member_name.o"}));

  const std::vector<NativeLibrary> missing{{"libgone.a", Certainty::Bundled}};
  EXPECT_TRUE(find_native_libraries(missing, dirs).unstorable);
  dir.write("one/libdir.a/x", "");
  const std::vector<NativeLibrary> a_dir{{"libdir.a", Certainty::Bundled}};
  EXPECT_TRUE(find_native_libraries(a_dir, dirs).unstorable) << "rustc takes a directory and fails";
}

// The members of an rlib nothing told of: rustc's own are its metadata and its units' objects.
TEST(UnexplainedMembers, OnlyMembersOfNoKnownLibrary) {
  const std::string rlib = "!<arch>\n" + member("/", "symbols") + member("lib.rmeta/", "m") +
                           member("//", "a.a.385e39f7ba2b02c6-cgu.0.rcgu.o/\n") +
                           member("/0", "o") + member("v.o/", "v") + member("libw.a/", "w") +
                           member("q.o/", "q");
  const std::vector<std::string> known{"libw.a", "v.o"};
  EXPECT_EQ(unexplained_members(rlib, known), std::vector<std::string>{"q.o"});
  const std::vector<std::string> all{"libw.a", "q.o", "v.o"};
  EXPECT_EQ(unexplained_members(rlib, all), std::vector<std::string>{});
  EXPECT_EQ(unexplained_members("not an archive", all), std::nullopt);
}

TEST(TargetLibraryDir, TheLinesSysrootAndTargetFirst) {
  const auto dir = [](const char* line, std::optional<std::string> sysroot,
                      std::optional<std::string> host) {
    auto got =
        target_library_dir(parse_rustc_args(kestrum_testing::words(line), "/w"), sysroot, host);
    return got ? got->path() : std::string("none");
  };
  EXPECT_EQ(dir("x.rs", "/s", "x86_64-unknown-linux-gnu"),
            "/s/lib/rustlib/x86_64-unknown-linux-gnu/lib");
  EXPECT_EQ(dir("--sysroot /o --target wasm32-wasip1 x.rs", "/s", "h"),
            "/o/lib/rustlib/wasm32-wasip1/lib");
  EXPECT_EQ(dir("--target specs/my-os.json x.rs", "/s", "h"), "/s/lib/rustlib/my-os/lib");
  EXPECT_EQ(dir("x.rs", std::nullopt, "h"), "none");
}

} // namespace
} // namespace kestrum_daemon::toolchain
