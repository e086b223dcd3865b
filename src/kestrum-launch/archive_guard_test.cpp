#include "kestrum-launch/archive_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_launch {
namespace {

// The archive a line changes, which must be put back before a second run of it.
TEST(ChangedArchive, NamesTheArchiveOfLinesThatChangeOne) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::optional<std::string> archive;
  };
  const Case cases[] = {
      {"ar", {"qc", "lib.a", "a.o"}, "lib.a"},
      {"/usr/bin/ar", {"-rcs", "out/lib.a", "a.o"}, "out/lib.a"},
      {"x86_64-linux-gnu-gcc-ar", {"--plugin", "p.so", "d", "lib.a", "a.o"}, "lib.a"},
      {"ar", {"mb", "a.o", "lib.a", "b.o"}, "lib.a"},
      {"ar", {"qN", "2", "lib.a", "a.o"}, "lib.a"},
      {"ar", {"s", "lib.a"}, "lib.a"},
      {"llvm-ar-14", {"qcl", "lib.a", "a.o"}, "lib.a"},
      {"ar", {"t", "lib.a"}, std::nullopt},
      {"ar", {"x", "lib.a"}, std::nullopt},
      {"ar", {"@args.rsp"}, std::nullopt},
      {"ar", {"qc", "@args.rsp"}, std::nullopt},
      {"ar", {"qc", "lib.a", "@objects.rsp"}, "lib.a"},
      {"ar", {"-r", "-c", "-s", "lib.a", "a.o"}, "lib.a"},
      {"ar", {"rcs", "--thin", "lib.a", "a.o"}, "lib.a"},
      {"ar", {"rcl", "-lm", "lib.a", "a.o"}, "lib.a"},
      {"ar", {"-c", "q", "lib.a", "a.o"}, "lib.a"},
      {"ranlib", {"lib.a"}, std::nullopt},
      {"gcc", {"-c", "a.c"}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(changed_archive(c.tool, c.args), c.archive) << c.tool << " " << c.args.front();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().native());
  std::ranges::sort(names);
  return names;
}

// Whatever ran the line before, the guard leaves the archive as it was and no name of its own:
// an archive nobody replaced (no daemon ran the line), one replaced by a rename, one that was
// absent and was made, and a line whose result stands.
TEST(ArchiveGuard, LeavesTheOldArchiveAndNoOtherName) {
  enum class Then { Nothing, Replaced, Made, Kept };
  for (const Then then : {Then::Nothing, Then::Replaced, Then::Made, Then::Kept}) {
    SCOPED_TRACE(static_cast<int>(then));
    const kestrum_testing::TempDir dir("kestrum-archive-guard");
    const std::filesystem::path lib = dir.path() / "lib.a";
    if (then != Then::Made) kestrum_testing::write_file(lib, "old");
    ArchiveGuard guard(lib.native());
    if (then == Then::Replaced || then == Then::Made || then == Then::Kept) {
      kestrum_testing::write_file(dir.path() / "new", "new");
      std::filesystem::rename(dir.path() / "new", lib);
    }
    if (then == Then::Kept)
      guard.keep();
    else
      guard.restore();
    const std::vector<std::string> expected =
        then == Then::Made ? std::vector<std::string>{} : std::vector<std::string>{"lib.a"};
    EXPECT_EQ(names_in(dir.path()), expected);
    if (then != Then::Made) {
      EXPECT_EQ(kestrum_testing::read_file(lib), then == Then::Kept ? "new" : "old");
    }
  }
}

} // namespace
} // namespace kestrum_launch
