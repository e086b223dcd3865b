#include "kestrum-compiler/temp_response_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "kestrum-compiler/response_file.hpp"
#include "kestrum-compiler/tool_probe.hpp"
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
  auto empty = TempResponseFile::write(Strings{"-o", ""}, dir.path().native());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "argument is empty");
  auto missing = TempResponseFile::write(Strings{"a"}, (dir.path() / "absent").native());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_os(ENOENT)) << missing.error().message();
  EXPECT_EQ(entries(dir.path()), 0u);
}

// Whatever `write` accepts, the real drivers read back as the arguments themselves: the run given
// "@file" ends as the run given the arguments does, defines the same macros and writes the same
// object. clang drops an empty quoted argument from a response file (`-o ""` then takes the next
// argument, or none), so a line holding one cannot be written at all.
TEST(TempResponseFile, TheDriversReadItAsTheArgumentsThemselves) {
  const kestrum_testing::TempDir dir("kestrum-rsp");
  std::ofstream(dir.path() / "s.c") << "int f(int x) { return x + V; }\n";
  const Strings cases[] = {
      {"-DV=1", "-DA=x y", "-DB=back\\slash", "-DC=\\", "-DD=\"q\"", "-DE=it's", "-DF=#c",
       "-DG=caf\xC3\xA9", "-DH=\xFF", "-DI=a\tb", "-DJ=\\n", "-DK=x\ny", "-DL='z'"},
      {"-DV=2", "-o", ""},
      {"-DV=3", "", "-DW=1"},
  };
  for (const std::string tool : {"gcc", "clang"}) {
    for (const Strings& args : cases) {
      SCOPED_TRACE(tool + " " + std::to_string(args.size()) + " arguments from " + args.front());
      auto file = TempResponseFile::write(args, dir.path().native());
      const auto outcome = [&](Strings line) {
        fs::remove(dir.path() / "s.o");
        line.insert(line.begin(), {"-c", "s.c"});
        const auto compiled = run_probe(tool, line, dir.path().native(), nullptr);
        line.front() = "-E";
        line.insert(line.begin() + 2, {"-dM"});
        const auto defined = run_probe(tool, line, dir.path().native(), nullptr);
        EXPECT_TRUE(compiled && defined);
        return std::tuple(compiled ? compiled->exit_code : -2, defined ? defined->output : "",
                          read_file((dir.path() / "s.o").native()));
      };
      if (!file) {
        EXPECT_TRUE(std::ranges::find(args, std::string()) != args.end()) << file.error().message();
        continue;
      }
      const auto [read_status, read_macros, read_object] = outcome({file->at_arg()});
      const auto [status, macros, object] = outcome(args);
      EXPECT_EQ(read_status, status);
      EXPECT_EQ(read_macros, macros);
      EXPECT_TRUE(read_object == object) << "the objects differ";
    }
  }
  fs::remove(dir.path() / "s.o");
  EXPECT_EQ(entries(dir.path()), 1u) << "every response file is gone";
}

} // namespace
} // namespace kestrum_compiler::response_file
