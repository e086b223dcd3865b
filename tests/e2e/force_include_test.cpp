// Files a line force-includes (`-include NAME`, `-imacros NAME`) found where the compilers find
// them, end to end with gcc and clang: the working directory first, then the iquote, -I,
// -isystem and -idirafter directories, never the source's own. Each unit is kept, and a file of
// that name appearing earlier on the way makes it miss with the plain compile's object, one
// appearing later on it does not.
#include <gtest/gtest.h>

#include "real_pairs.hpp"

namespace e2e {
namespace {

class ForceIncludes : public RealPairs {};

TEST_F(ForceIncludes, AFileFoundAlongTheSearchListIsKeptAndAnEarlierOneMakesItMiss) {
  const std::string source = "int v = V;\n";
  const auto config = [](int v) { return "#define V " + std::to_string(v) + "\n"; };
  const PairRow rows[] = {
      {"user-dir",
       "gcc",
       {{"inc/config.h", config(1)}, {"src/a.c", source}},
       {"-Iinc", "-include", "config.h", "-c", "src/a.c"},
       appears("config.h", config(2))},
      {"user-dir-clang",
       "clang",
       {{"inc/config.h", config(1)}, {"src/a.c", source}},
       {"-Iinc", "-include", "config.h", "-c", "src/a.c"},
       appears("config.h", config(2))},
      {"iquote-before-user",
       "gcc",
       {{"inc/config.h", config(1)}, {"q/.keep", ""}, {"src/a.c", source}},
       {"-iquote", "q", "-Iinc", "-include", "config.h", "-c", "src/a.c"},
       appears("q/config.h", config(3))},
      {"system-dir",
       "gcc",
       {{"sys/config.h", config(1)}, {"src/a.c", source}},
       {"-isystem", "sys", "-include", "config.h", "-c", "src/a.c"},
       appears("config.h", config(4))},
      {"imacros",
       "gcc",
       {{"inc/config.h", config(1)}, {"src/a.c", source}},
       {"-Iinc", "-imacros", "config.h", "-c", "src/a.c"},
       appears("config.h", config(5))},
      {"with-a-folder",
       "g++",
       {{"inc/cfg/config.h", config(1)}, {"src/a.cc", source}},
       {"-Iinc", "-include", "cfg/config.h", "-c", "src/a.cc"},
       appears("cfg/config.h", config(6))},
      // A file of that name appearing after the one found changes nothing.
      {"after-the-one-found",
       "gcc",
       {{"inc/config.h", config(1)}, {"sys/.keep", ""}, {"src/a.c", source}},
       {"-Iinc", "-isystem", "sys", "-include", "config.h", "-c", "src/a.c"},
       appears("sys/config.h", config(7)),
       PairRow::Kind::Control},
  };
  for (const PairRow& row : rows) run(row);
  EXPECT_EQ(daemon_.process().count_lines("could not be read for its header probes"), 0u);
}

} // namespace
} // namespace e2e
