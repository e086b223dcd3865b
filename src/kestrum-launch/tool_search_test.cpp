// The tool a line names, found and refused as a shell finds and refuses it.
#include "kestrum-launch/tool_search.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "testing/temp_dir.hpp"

namespace kestrum_launch {
namespace {

TEST(LaunchToolSearch, FoundAsAShellFindsIt) {
  const kestrum_testing::TempDir dir("kestrum-tool-search");
  const std::string plain = dir.write("a/tool", "#!/bin/sh\n");
  const std::string runnable = dir.write("b/tool", "#!/bin/sh\n");
  ::chmod(runnable.c_str(), 0755);
  dir.write("c/only-plain", "#!/bin/sh\n");
  std::filesystem::create_directories(dir.path() / "d" / "tool-dir");
  const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c"), d = dir.file("d");
  const char* old = std::getenv("PATH");
  const std::string kept = old ? old : "";

  struct Row {
    std::string path;
    std::string name;
    std::string found; // empty: refused
    int code;
    std::string message;
  };
  const Row rows[] = {
      // The first runnable file wins; a file that cannot run, or a directory, is passed over.
      {a + ":" + b, "tool", b + "/tool", 0, ""},
      {"/nonexistent:" + b, "tool", b + "/tool", 0, ""},
      {c, "only-plain", "", 126, "kestrum-launch: " + c + "/only-plain: Permission denied\n"},
      {d, "tool-dir", "", 127, "kestrum-launch: tool-dir: command not found\n"},
      {a + ":" + c, "missing", "", 127, "kestrum-launch: missing: command not found\n"},
      {b, "", "", 127, "kestrum-launch: : command not found\n"},
      // A name holding "/" is taken as it is.
      {b, runnable, runnable, 0, ""},
      {b, plain, "", 126, "kestrum-launch: " + plain + ": Permission denied\n"},
      {b, d + "/tool-dir", "", 126, "kestrum-launch: " + d + "/tool-dir: Is a directory\n"},
      {b, a + "/none", "", 127, "kestrum-launch: " + a + "/none: No such file or directory\n"},
  };
  for (const Row& row : rows) {
    ::setenv("PATH", row.path.c_str(), 1);
    const auto got = find_tool(row.name);
    if (row.found.empty()) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error().exit_code, row.code) << row.name;
      EXPECT_EQ(got.error().message, row.message);
    } else {
      ASSERT_TRUE(got) << row.name << ": " << got.error().message;
      EXPECT_EQ(*got, row.found);
    }
  }
  ::setenv("PATH", kept.c_str(), 1);
}

} // namespace
} // namespace kestrum_launch
