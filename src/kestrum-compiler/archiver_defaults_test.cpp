// What the archivers of this machine say of their default, and the asking once per archiver file:
// real GNU ar and llvm-ar, and small scripts that answer either way, fail, or change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kestrum-compiler/archiver_defaults.hpp"
#include "kestrum-compiler/tool_probe.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_compiler {
namespace {

namespace fs = std::filesystem;

// A script at `dir/name` that notes each run in `dir/runs` and prints `help`.
fs::path fake_archiver(const fs::path& dir, const std::string& name, const std::string& help,
                       int status = 0) {
  const fs::path script = dir / name;
  kestrum_testing::write_file(script, "#!/bin/sh\necho run >> '" + (dir / "runs").native() +
                                          "'\ncat <<'EOF'\n" + help + "\nEOF\nexit " +
                                          std::to_string(status) + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::size_t runs(const fs::path& dir) {
  const std::string text = kestrum_testing::read_file(dir / "runs");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ArchiverDefaults, TheArchiversOfThisMachineZeroTheirStamps) {
  ArchiverDefaults defaults;
  // GNU ar (gcc-ar runs it) ignores "u" under "D"; llvm-ar compares the dates all the same.
  const std::pair<const char*, bool> tools[] = {{"ar", true}, {"llvm-ar", false}, {"gcc-ar", true}};
  for (const auto& [tool, gnu] : tools) {
    const std::string path = find_program(tool, "/", nullptr);
    if (!path.starts_with('/')) continue; // not installed here
    SCOPED_TRACE(path);
    const auto help = run_probe(path, {"--help"}, "/", nullptr);
    ASSERT_TRUE(help.has_value());
    EXPECT_TRUE(help_says_zeroed(help->output)) << help->output;
    EXPECT_TRUE(defaults.zeroes_by_default(path));
    EXPECT_EQ(defaults.ask(path).dates_only_when_real, gnu);
  }
}

TEST(ArchiverDefaults, EachArchiverFileIsAskedOnceAndAnUpgradedOneAgain) {
  const kestrum_testing::TempDir dir("kestrum-ar-defaults");
  const std::string zeroed = " [D] - use zero for timestamps and uids/gids (default)\n"
                             " [U] - use actual timestamps and uids/gids";
  const std::string real = " [D] - use zero for timestamps and uids/gids\n"
                           " [U] - use actual timestamps and uids/gids (default)";
  ArchiverDefaults defaults;
  const fs::path a = fake_archiver(dir.path(), "ar-zeroed", zeroed);
  EXPECT_TRUE(defaults.zeroes_by_default(a));
  EXPECT_TRUE(defaults.zeroes_by_default(a));
  EXPECT_EQ(runs(dir.path()), 1u);

  const fs::path b = fake_archiver(dir.path(), "ar-real", real);
  EXPECT_FALSE(defaults.zeroes_by_default(b));
  EXPECT_FALSE(defaults.zeroes_by_default(b));
  EXPECT_EQ(runs(dir.path()), 2u);

  // Upgraded in place: another file, asked again.
  fake_archiver(dir.path(), "ar-real", zeroed + "\n ");
  EXPECT_TRUE(defaults.zeroes_by_default(b));
  EXPECT_EQ(runs(dir.path()), 3u);

  // One that fails, or says nothing, does not zero them; one that is not there neither.
  EXPECT_FALSE(defaults.zeroes_by_default(fake_archiver(dir.path(), "ar-fails", zeroed, 1)));
  EXPECT_FALSE(defaults.zeroes_by_default(fake_archiver(dir.path(), "ar-mute", "")));
  EXPECT_FALSE(defaults.zeroes_by_default((dir.path() / "missing").native()));
}

} // namespace
} // namespace kestrum_compiler
