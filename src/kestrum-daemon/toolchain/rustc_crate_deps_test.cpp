#include "kestrum-daemon/toolchain/rustc_crate_deps.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

using kestrum_core::NormalizedPath;
using namespace std::string_literals;

// A text as the metadata encoder writes it: its length, its bytes, the mark.
std::string encoded(std::string_view text) {
  return std::string(1, static_cast<char>(text.size())) + std::string(text) + "\xC1";
}

// The crates of crates a metadata names: by their extra part where the file has one (another
// hash of the same crate is another crate), else by the whole name; files outside the dependency
// directories and those named nowhere are none.
TEST(DependencyStems, NamedByExtraPartOrWholeName) {
  kestrum_testing::TempDir dir;
  std::vector<NormalizedPath> files;
  for (const char* f : {"L/libb-0123456789abcdef.rlib", "L/libb-0123456789abcdef.rmeta",
                        "L/libb-fedcba9876543210.rlib", "L/libc.rlib", "L/libcore_x.rlib",
                        "L/libd.rlib", "L/notes.txt", "X/libb-0123456789abcdef.rlib"})
    files.emplace_back(dir.file(f));
  const std::vector<NormalizedPath> dirs{NormalizedPath(dir.file("L"))};
  // The entries of two crates: a name, a hash, an extra part; and text around them.
  const std::string metadata = "rust\0\0\0\x0a\0"s + encoded("b") + std::string(16, '\x7f') +
                               "\0\x02"s + encoded("-0123456789abcdef") + "\0"s + encoded("c") +
                               std::string(16, '\x01') + "\0\x02"s + encoded("") + "xxd\xC1";
  const std::vector<LoadedMetadata> both{{metadata, std::nullopt}};
  EXPECT_EQ(dependency_stems(files, dirs, both),
            (std::vector<std::string>{"b-0123456789abcdef", "c"}));
  EXPECT_EQ(dependency_stems(files, dirs, std::vector<LoadedMetadata>{{"no names here", {}}}),
            std::vector<std::string>{});
}

// A crate's metadata holds its own extra part: the crate given by its path is no crate of its
// own crates (its other files, cargo's rlib beside the rmeta the line names, are not read), but
// it is one of another loaded crate's, and another crate of the same extra part stays one.
TEST(DependencyStems, TheCratesOwnStemOnlyThroughAnotherCrate) {
  kestrum_testing::TempDir dir;
  std::vector<NormalizedPath> files;
  for (const char* f : {"L/liba-0123456789abcdef.rlib", "L/liba-0123456789abcdef.rmeta",
                        "L/libb-fedcba9876543210.rlib", "L/libu-x.rlib", "L/libm-x.rlib"})
    files.emplace_back(dir.file(f));
  const std::vector<NormalizedPath> dirs{NormalizedPath(dir.file("L"))};
  const auto crate = [](std::string_view name, std::string_view extra) {
    return encoded(name) + std::string(16, '\x7f') + "\0\x02"s + encoded(extra);
  };
  const std::string a = "rust\0\0\0\x0a\0"s + crate("a", "-0123456789abcdef");
  const std::string b =
      "rust\0\0\0\x0a\0"s + crate("b", "-fedcba9876543210") + crate("a", "-0123456789abcdef");
  const std::string m = "rust\0\0\0\x0a\0"s + crate("m", "-x") + crate("u", "-x");
  struct Case {
    const char* what;
    std::vector<LoadedMetadata> loaded;
    std::vector<std::string> stems;
  };
  const Case cases[] = {
      {"a given by its path", {{a, "a-0123456789abcdef"}}, {}},
      {"b, built against a", {{b, "b-fedcba9876543210"}}, {"a-0123456789abcdef"}},
      {"a and b given",
       {{a, "a-0123456789abcdef"}, {b, "b-fedcba9876543210"}},
       {"a-0123456789abcdef"}},
      {"a file named otherwise", {{a, std::nullopt}}, {"a-0123456789abcdef"}},
      {"one extra part for two crates", {{m, "m-x"}}, {"u-x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(dependency_stems(files, dirs, c.loaded), c.stems) << c.what;
}

// The metadata of an rlib is its "lib.rmeta" member; an rmeta file is metadata whole; other files
// hold none.
TEST(CrateMetadata, TheRlibsMemberOrTheWholeRmeta) {
  kestrum_testing::TempDir dir;
  const auto member = [](std::string_view name, std::string_view data) {
    std::string out = fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", name, "0", "0", "0",
                                  "644", data.size());
    out += data;
    if (data.size() % 2) out += '\n';
    return out;
  };
  const std::string meta = "rust\0\0\0\x0a"s + "body";
  dir.write("liba.rlib", "!<arch>\n" + member("/", "sym") + member("lib.rmeta/", meta) +
                             member("a.rcgu.o/", "obj"));
  dir.write("liba.rmeta", meta);
  dir.write("libx.so", "\x7f"
                       "ELF");
  EXPECT_EQ(crate_metadata(NormalizedPath(dir.file("liba.rlib"))), meta);
  EXPECT_EQ(crate_metadata(NormalizedPath(dir.file("liba.rmeta"))), meta);
  EXPECT_EQ(crate_metadata(NormalizedPath(dir.file("libx.so"))), std::nullopt);
  EXPECT_EQ(crate_metadata(NormalizedPath(dir.file("missing.rlib"))), std::nullopt);
}

} // namespace
} // namespace kestrum_daemon::toolchain
