#include "kestrum-compiler/temp_response_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "kestrum-compiler/response_file.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_compiler::response_file {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

// What the file holds reads back as exactly the arguments written, whatever they hold.
TEST(TempResponseFile, ReadsBackAsTheArgumentsWritten) {
  const kestrum_testing::TempDir dir("kestrum-rsp");
  const Strings cases[] = {
      {},
      {"-c", "a.c", "-o", "a.o"},
      {""},
      {"a b", "\t", "x\ny", "cr\r", "ff\fvt\v"},
      {"-DS=\"quoted\"", "back\\slash", "\\", "\\\"", "ends\\", "\\n"},
      {"it's", "'single'", "\"", "''", "\"\""},
      {"@nested.rsp", "#not-a-comment", "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const Strings& args : cases) {
    auto file = TempResponseFile::write(args, dir.path().native());
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(parse_response_file_content(read_file(file->path())), args);
  }
  EXPECT_EQ(response_file_text({{"a b", "q\"\\"}}), "\"a b\"\n\"q\\\"\\\\\"\n");
}

TEST(TempResponseFile, OwnsItsFileUntilDropped) {
  const kestrum_testing::TempDir dir("kestrum-rsp");
  std::string path;
  {
    auto file = TempResponseFile::write(Strings{"-c"}, dir.path().native());
    ASSERT_TRUE(file);
    path = file->path();
    EXPECT_EQ(fs::path(path).parent_path(), dir.path());
    EXPECT_EQ(file->at_arg(), "@" + path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "arguments may hold secrets: this user's only";

    // Moving hands the file on: the moved-from value removes nothing.
    std::optional<TempResponseFile> moved(std::move(*file));
    file = std::unexpected(platform::IoError::other("gone"));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(moved->path(), path);
    // Assigning over a value removes the file it held.
    auto other = TempResponseFile::write(Strings{"-E"}, dir.path().native());
    ASSERT_TRUE(other);
    const std::string other_path = other->path();
    EXPECT_NE(other_path, path);
    *moved = std::move(*other);
    EXPECT_FALSE(fs::exists(path));
    path = other_path;
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path)) << "removed when dropped";

  // A file already gone when the value drops is no error.
  {
    auto file = TempResponseFile::write(Strings{"x"}, dir.path().native());
    ASSERT_TRUE(file);
    fs::remove(file->path());
  }
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(TempResponseFile, AFailedWriteLeavesNothing) {
  const kestrum_testing::TempDir dir("kestrum-rsp");
  auto nul = TempResponseFile::write(Strings{"a", std::string("b\0c", 3)}, dir.path().native());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "argument holds a NUL byte");
  auto missing = TempResponseFile::write(Strings{"a"}, (dir.path() / "absent").native());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_os(ENOENT)) << missing.error().message();
  EXPECT_EQ(entries(dir.path()), 0u);
}

} // namespace
} // namespace kestrum_compiler::response_file
