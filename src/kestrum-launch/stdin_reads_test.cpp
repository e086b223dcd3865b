/*
 * Runs a table of tool lines through reads_stdin and compares each answer with the expected one.
 * The rows pair lines whose input is "-", a standard input path or an archiver script with lines
 * that only write to "-" or do not use it.
 */
#include "kestrum-launch/stdin_reads.hpp"

#include <gtest/gtest.h>

namespace kestrum_launch {
namespace {

using Words = std::vector<std::string>;

// Which lines the launcher runs itself because they read its standard input.
TEST(StdinReads, ASourceOrScriptOnStandardInputKeepsTheLineHere) {
  struct Row {
    std::string tool;
    Words args;
    // Given by hand: no "@in.rsp" is opened, since reads_stdin takes words that are already
    // expanded.
    Words response_words;
    bool reads;
  };
  const std::vector<Row> rows = {
      {"gcc", {"-x", "c", "-c", "-", "-o", "a.o"}, {}, true},
      {"clang", {"-x", "c", "-", "-c"}, {}, true},
      {"gcc", {"-c", "-x", "assembler-with-cpp", "-o", "/dev/null", "-"}, {}, true},
      {"gcc", {"-x", "c", "-c", "/dev/stdin"}, {}, true},
      {"gcc", {"-x", "c", "-c", "/proc/self/fd/0"}, {}, true},
      {"rustc", {"--crate-type", "lib", "-"}, {}, true},
      {"gcc", {"@in.rsp"}, {"-x", "c", "-c", "-", "-o", "r.o"}, true},
      {"ar", {"-M"}, {}, true},
      // "-" as an output or a make target is no input.
      {"gcc", {"-c", "a.c", "-o", "-"}, {}, false},
      {"gcc", {"-c", "a.c", "-MD", "-MF", "-", "-MT", "-"}, {}, false},
      {"gcc", {"-c", "a.c", "-o", "a.o"}, {}, false},
      {"ar", {"rcs", "liba.a", "a.o"}, {}, false},
      {"gcc", {"@in.rsp"}, {"-c", "a.c"}, false},
  };
  for (const Row& r : rows) {
    // Rebuilt only to label a failure; response words are not in it, so both "@in.rsp" rows show
    // the same text.
    std::string line = r.tool;
    for (const auto& a : r.args) line += " " + a;
    EXPECT_EQ(reads_stdin(r.tool, r.args, r.response_words), r.reads) << line;
  }
}

} // namespace
} // namespace kestrum_launch
