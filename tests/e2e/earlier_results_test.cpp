// A line that goes back to an earlier state hits, end to end with gcc: configure-style tests
// compiled in turn through one command line, and a small project in a git repository checked out
// at an older commit and back. Every hit restores the object the compile of that state made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "test_daemon.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using kestrum_testing::read_file;
using kestrum_testing::write_file;

const std::vector<std::pair<std::string, std::string>> kEnv{{"PATH", "/usr/bin:/bin"}};

class BackToEarlier : public ::testing::Test {
protected:
  TempHome home_;
  fs::path dir_ = home_.root() / "work";
  TestDaemon daemon_{home_, dir_};

  void SetUp() override {
    fs::create_directories(dir_);
    daemon_.start();
  }
  void TearDown() override { daemon_.stop(); }

  // The compile through the daemon, its verdict and the object it left.
  std::pair<std::string, std::string> compile(std::vector<std::string> args,
                                              const std::string& object) {
    const ToolOutcome r = daemon_.run(Via::Compile, "gcc", std::move(args), dir_, kEnv);
    return {verdict(r), read_file(dir_ / object)};
  }
  void shell(const std::string& line) {
    ASSERT_EQ(std::system(("cd " + shell_quoted(dir_.native()) + " && " + line).c_str()), 0)
        << line;
  }
};

// As autoconf runs them: one line, `conftest.c` rewritten before each test with the headers that
// test asks about. The second round hits all three, each with its own test's object.
TEST_F(BackToEarlier, ConfigureTestsThroughOneLineHitTheSecondTime) {
  write_file(dir_ / "inc/feature.h", "#define FEATURE 3\n");
  const std::vector<std::string> tests{
      "#include <stdio.h>\nint main(void) { return printf(\"x\") < 0; }\n",
      "#include <stdlib.h>\n#include <string.h>\nint t(void) { return (int)strlen(getenv(\"A\")); "
      "}\n",
      "#include \"feature.h\"\n#include <limits.h>\nint f(void) { return FEATURE + CHAR_BIT; }\n",
  };
  const std::vector<std::string> line{"-Iinc", "-c", "conftest.c", "-o", "conftest.o"};
  std::map<std::size_t, std::string> objects;
  for (int round = 0; round < 2; ++round)
    for (std::size_t t = 0; t < tests.size(); ++t) {
      SCOPED_TRACE("round " + std::to_string(round) + ", test " + std::to_string(t));
      write_file(dir_ / "conftest.c", tests[t]);
      fs::remove(dir_ / "conftest.o");
      const auto [v, object] = compile(line, "conftest.o");
      EXPECT_EQ(v, round == 0 ? "miss" : "hit") << daemon_.process().log_text();
      if (round == 0)
        objects[t] = object;
      else
        EXPECT_EQ(object, objects[t]);
    }
}

// A project checked out at an older commit and back: after each state was built once, every unit
// hits in either state, though its source, its headers' contents and the set of headers it reads
// all differ between the two.
TEST_F(BackToEarlier, ACheckoutOfAnOlderCommitAndBackHitsEveryUnit) {
  const auto commit = [&](const std::map<std::string, std::string>& files, const std::string& m) {
    for (const auto& [path, text] : files) write_file(dir_ / path, text);
    shell("git add -A && git -c user.name=t -c user.email=t@e commit -q -m " + m);
  };
  shell("git init -q .");
  write_file(dir_ / ".gitignore", "obj/\n");
  commit({{"inc/config.h", "#define LEVEL 1\n"},
          {"inc/util.h", "static inline int twice(int x) { return 2 * x; }\n"},
          {"src/a.c", "#include \"config.h\"\n#include \"util.h\"\nint a(void) { return "
                      "twice(LEVEL); }\n"},
          {"src/b.c", "#include \"config.h\"\nint b(void) { return LEVEL; }\n"},
          {"src/c.c", "#include \"util.h\"\nint c(int x) { return twice(x); }\n"}},
         "old");
  commit({{"inc/config.h", "#define LEVEL 2\n#include \"extra.h\"\n"},
          {"inc/extra.h", "#define EXTRA 5\n"},
          {"inc/util.h", "#define EXTRA_ZERO 0\n"
                         "static inline int twice(int x) { return x + x + EXTRA_ZERO; }\n"},
          {"src/b.c", "#include \"config.h\"\n#include \"extra.h\"\nint b(void) { return LEVEL "
                      "+ EXTRA; }\n"}},
         "new");
  fs::create_directories(dir_ / "obj");
  const std::vector<std::string> units{"a", "b", "c"};
  std::map<std::string, std::string> objects; // state/unit -> object
  const auto build = [&](const std::string& state, const std::string& expected) {
    for (const std::string& u : units) {
      SCOPED_TRACE(state + ": " + u);
      const std::string object = "obj/" + u + ".o";
      fs::remove(dir_ / object);
      const auto [v, bytes] =
          compile({"-Iinc", "-O1", "-c", "src/" + u + ".c", "-o", object}, object);
      EXPECT_EQ(v, expected) << daemon_.process().log_text();
      auto [it, first] = objects.emplace(state + "/" + u, bytes);
      if (!first) {
        EXPECT_EQ(bytes, it->second);
      }
    }
  };
  build("new", "miss");
  shell("git checkout -q HEAD~1");
  build("old", "miss");
  shell("git checkout -q -");
  build("new", "hit");
  shell("git checkout -q HEAD~1");
  build("old", "hit");
  EXPECT_NE(objects["old/a"], objects["new/a"]);
}

} // namespace
} // namespace e2e
