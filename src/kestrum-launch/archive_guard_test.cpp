#include "kestrum-launch/archive_guard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kestrum-compiler/archive_guard_name.hpp"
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

// The line runs here: the archive is what it was before, and the private name is gone, also when
// nothing changed the archive meanwhile (the daemon was not reached) and both names are still
// one file's.
TEST(ArchiveGuard, RestoreLeavesNoPrivateName) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    kestrum_testing::TempDir dir;
    const std::string archive = dir.file("lib.a");
    std::ofstream(archive) << "old";
    const std::string saved =
        kestrum_compiler::archive_guard_name(archive, static_cast<std::uint32_t>(::getpid()));
    {
      ArchiveGuard guard(archive);
      ASSERT_TRUE(std::filesystem::exists(saved));
      if (changed) {
        std::filesystem::remove(archive);
        std::ofstream(archive) << "new";
      }
      guard.restore();
    }
    EXPECT_FALSE(std::filesystem::exists(saved));
    std::ifstream in(archive);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, "old");
  }
}

} // namespace
} // namespace kestrum_launch
