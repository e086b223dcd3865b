/*
 * Checks special_file against real file system entries: a regular file, a missing path, a FIFO, a
 * directory and /dev/null.
 */
#include "kestrum-daemon/toolchain/tool_files.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kestrum_daemon::toolchain {
namespace {

TEST(SpecialFile, OnlyRegularOrMissingFilesAreNotSpecial) {
  kestrum_testing::TempDir dir;
  const std::string regular = dir.write("a.o", "obj");
  const std::string fifo = (dir.path() / "pipe.o").string();
  // Without the FIFO its path would just be missing, and the check below would fail for a
  // misleading reason.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / "d.o");
  EXPECT_FALSE(special_file(NormalizedPath(regular)));
  // This path is never created; an output that does not exist yet must not count as special.
  EXPECT_FALSE(special_file(NormalizedPath((dir.path() / "new.o").string())));
  for (const std::string& special : {std::string("/dev/null"), fifo, (dir.path() / "d.o").string()})
    EXPECT_TRUE(special_file(NormalizedPath(special))) << special;
}

} // namespace
} // namespace kestrum_daemon::toolchain
