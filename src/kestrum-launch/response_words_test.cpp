/*
 * Checks the splitter on literal texts, then the whole expansion on real files in a temporary
 * directory: one file naming another, a name with no file behind it, and a file that names itself.
 */
#include "kestrum-launch/response_words.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kestrum_launch {
namespace {

using Words = std::vector<std::string>;

TEST(ResponseWords, TextSplitsAsGccSplitsIt) {
  const std::pair<std::string, Words> cases[] = {
      {"-c n.c\n", {"-c", "n.c"}},
      {"  -O2\t-c\r\n'a b.c' \"-DX=1 2\" c\\ d.c", {"-O2", "-c", "a b.c", "-DX=1 2", "c d.c"}},
      {"'' x", {"", "x"}},
      {"a\\\"b 'it\\'s'", {"a\"b", "it's"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_response_text(text), words) << text;
}

TEST(ResponseWords, NestedFilesAreReadAndMissingOnesStayWords) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("rw-" + std::to_string(::getpid()));
  // The process id in the name keeps test processes running at once out of each other's files.
  std::filesystem::create_directories(dir);
  const std::string outer = (dir / "outer.rsp").native(), inner = (dir / "inner.rsp").native();
  // The unnamed stream closes at the end of the statement, so the text is on file before it is
  // read.
  std::ofstream(outer) << "-O2 @" << inner << " @" << dir.native() << "/absent.rsp\n";
  std::ofstream(inner) << "-c n.c\n";
  const std::string loop = (dir / "loop.rsp").native();
  std::ofstream(loop) << "-x @" << loop << "\n";
  // "-o" and "r.o" are missing from the result because they stand on the command line itself.
  EXPECT_EQ(response_words({"-o", "r.o", "@" + outer}),
            (Words{"-O2", "-c", "n.c", "@" + dir.native() + "/absent.rsp"}));
  EXPECT_EQ(response_words({"-c", "a.c"}), Words{});
  const Words looped = response_words({"@" + loop});
  // Depths 1 to 16 each add one "-x", and the "@" word met at depth 16 stays unread: 16 + 1 = 17.
  EXPECT_EQ(looped.size(), 17u) << "nesting ends";
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kestrum_launch
