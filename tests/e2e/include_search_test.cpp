// Include directories that come from outside the compile line (CPATH, CCC_OVERRIDE_OPTIONS, a
// clang configuration file) end to end: a header appearing in one of them, where it is searched
// before the directory that supplied the header in use, changes what a plain compile gives, and
// the daemon must see it, before and after a restart; the controls show that an unused entry
// and an unchanged tree still hit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

#include "test_daemon.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

using Result = ToolOutcome;

class IncludeSearch : public ::testing::Test {
protected:
  void SetUp() override {
    daemon_.start();
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon_.process().log_text();
    daemon_.stop();
  }
  // The daemon stopped (graph snapshot and index saved) and started again on the same home.
  void restart() { daemon_.restart(); }
  EnvPairs env_with(const EnvPairs& extra) const {
    EnvPairs env{{"PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"},
                 {"HOME", home_.home().native()},
                 {"LC_ALL", "C"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  Result compile(const std::string& compiler, std::vector<std::string> args, const EnvPairs& env) {
    return daemon_.run(Via::Compile, compiler, std::move(args), work_, env);
  }
  // The same line run by the shell with the same variables, into `output`.
  void plain(const std::string& command, const EnvPairs& env) {
    std::string line = "cd '" + work_.native() + "' && env -i";
    for (const auto& [n, v] : env) line += " '" + n + "=" + v + "'";
    ASSERT_EQ(std::system((line + " " + command).c_str()), 0) << command;
  }
  // A file appears, with a modification time later than any written before (a pause the coarse
  // clock moves on in, however busy the machine); then the daemon applies the watcher's report.
  void appear(const fs::path& p, const std::string& text) {
    std::this_thread::sleep_for(20ms);
    write_file(p, text);
    daemon_.settle();
  }

  TempHome home_;
  fs::path work_ = home_.root() / "w";
  TestDaemon daemon_{home_, work_};
};

// Each case: a unit whose <h.h> comes from an -isystem directory, and a directory from outside
// the line that is searched before it, where h.h appears later.
TEST_F(IncludeSearch, AHeaderAppearingInADirectoryFromOutsideTheLineIsSeen) {
  struct Case {
    std::string name;
    std::string compiler;
    // The variables and extra options, given the case's directory and the "early" directory.
    std::function<EnvPairs(const fs::path&, const fs::path&)> env;
    std::function<std::vector<std::string>(const fs::path&, const fs::path&)> options;
    // Where the shadowing header appears (the early directory unless said otherwise).
    std::function<fs::path(const fs::path&, const fs::path&)> where;
  };
  const auto none = [](const fs::path&, const fs::path&) { return std::vector<std::string>{}; };
  const auto early_dir = [](const fs::path&, const fs::path& early) { return early; };
  const Case cases[] = {
      {"cpath", "gcc",
       [](const fs::path&, const fs::path& e) {
         return EnvPairs{{"CPATH", e.native()}};
       },
       none, early_dir},
      {"cpath-empty-element", "gcc",
       [](const fs::path&, const fs::path& e) {
         return EnvPairs{{"CPATH", ":" + e.native()}};
       },
       none,
       // An empty element stands for the working directory.
       [this](const fs::path&, const fs::path&) { return work_; }},
      {"cpath-clang", "clang",
       [](const fs::path&, const fs::path& e) {
         return EnvPairs{{"CPATH", e.native()}};
       },
       none, early_dir},
      {"override-options", "clang",
       [](const fs::path&, const fs::path& e) {
         return EnvPairs{{"CCC_OVERRIDE_OPTIONS", "+-I" + e.native()}};
       },
       none, early_dir},
      {"config-file", "clang", [](const fs::path&, const fs::path&) { return EnvPairs{}; },
       [](const fs::path& dir, const fs::path& e) {
         write_file(dir / "extra.cfg", "-I" + e.native() + "\n");
         return std::vector<std::string>{"--config", (dir / "extra.cfg").native()};
       },
       early_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / c.name;
    const fs::path early = dir / "early";
    fs::create_directories(early);
    write_file(dir / "late" / "h.h", "#define V 1\n");
    write_file(dir / "s.c", "#include <h.h>\nint v = V;\n");
    const EnvPairs env = env_with(c.env(dir, early));
    std::vector<std::string> line = c.options(dir, early);
    const std::string rel = c.name + "/";
    for (const std::string& a :
         std::vector<std::string>{"-isystem", (dir / "late").native(), "-c", rel + "s.c"})
      line.push_back(a);
    std::string command = c.compiler;
    for (const std::string& a : line) command += " '" + a + "'";
    line.push_back("-o");
    line.push_back(rel + "s.o");

    plain(command + " -o '" + rel + "plain-a.o'", env);
    EXPECT_EQ(verdict(compile(c.compiler, line, env)), "miss");
    EXPECT_EQ(verdict(compile(c.compiler, line, env)), "hit");
    restart();
    EXPECT_EQ(verdict(compile(c.compiler, line, env)), "hit") << "after a restart";
    ASSERT_EQ(read_file(dir / "s.o"), read_file(dir / "plain-a.o"));

    appear(c.where(dir, early) / "h.h", "#define V 2\n");
    plain(command + " -o '" + rel + "plain-b.o'", env);
    ASSERT_NE(read_file(dir / "plain-a.o"), read_file(dir / "plain-b.o")) << "no pair";
    EXPECT_EQ(verdict(compile(c.compiler, line, env)), "miss") << "h.h now comes from elsewhere";
    EXPECT_EQ(read_file(dir / "s.o"), read_file(dir / "plain-b.o"));
    EXPECT_EQ(verdict(compile(c.compiler, line, env)), "hit");
    restart();
    EXPECT_EQ(verdict(compile(c.compiler, line, env)), "hit") << "B after a restart";
    EXPECT_EQ(read_file(dir / "s.o"), read_file(dir / "plain-b.o"));
  }
}

// Each case: a gcc unit that hits by its fast path, then a file appears at a place that changes
// what gcc does, below a folder the line names but where no header of the unit lies: in a
// subfolder that already exists of an earlier include directory, or as a precompiled header
// beside a system header or a force include. gcc's own output changes; the daemon must not
// answer from the cache.
TEST_F(IncludeSearch, AFileAppearingInASubfolderOrAsAPrecompiledHeaderIsSeen) {
  struct Case {
    std::string name;
    std::vector<std::string> options; // pairs of an option and a path in the case's directory
    std::string source;               // the text of src/s.c
    std::vector<std::pair<std::string, std::string>> files; // before the first compile
    std::string appears;                                    // what appears, with V as 2
    bool precompiled = false; // it appears as a precompiled header of that text
  };
  const Case cases[] = {
      {"angled-subfolder",
       {"-I", "a", "-isystem", "late"},
       "#include <sys/x.h>\nint v = V;\n",
       {{"a/sys/other.h", ""}, {"late/sys/x.h", "#define V 1\n"}},
       "a/sys/x.h"},
      {"quoted-subfolder",
       {"-I", "a", "-I", "b"},
       "#include \"sub/x.h\"\nint v = V;\n",
       {{"a/sub/other.h", ""}, {"b/sub/x.h", "#define V 1\n"}},
       "a/sub/x.h"},
      {"probe-subfolder",
       {"-I", "a"},
       "#if __has_include(<sub/o.h>)\n#include <sub/o.h>\n#else\n#define V 1\n#endif\n"
       "int v = V;\n",
       {{"a/sub/other.h", ""}},
       "a/sub/o.h"},
      {"system-gch",
       {"-isystem", "late"},
       "#include <h.h>\nint v = V;\n",
       {{"late/h.h", "#define V 1\n"}},
       "late/h.h.gch",
       true},
      {"force-include-gch",
       {"-include", "foo.h"},
       "int v = V;\n",
       {{"foo.h", "#define V 1\n"}},
       "foo.h.gch",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / c.name;
    for (const auto& [rel, text] : c.files) write_file(dir / rel, text);
    write_file(dir / "src" / "s.c", c.source);
    const EnvPairs env = env_with({});
    // Paths relative to the working directory: a force include is looked for there first.
    std::vector<std::string> line, dirs_only;
    for (std::size_t i = 0; i < c.options.size(); i += 2) {
      const std::string option = c.options[i], path = c.name + "/" + c.options[i + 1];
      line.insert(line.end(), {option, path});
      if (option != "-include") dirs_only.insert(dirs_only.end(), {option, path});
    }
    for (const std::string& a : {std::string("-c"), c.name + "/src/s.c"}) line.push_back(a);
    auto command_of = [](const std::vector<std::string>& args) {
      std::string command = "gcc";
      for (const std::string& a : args) command += " '" + a + "'";
      return command;
    };
    const std::string command = command_of(line);
    const std::string rel = c.name + "/";
    line.insert(line.end(), {"-o", rel + "s.o"});

    plain(command + " -o '" + rel + "plain-a.o'", env);
    EXPECT_EQ(verdict(compile("gcc", line, env)), "miss");
    EXPECT_EQ(verdict(compile("gcc", line, env)), "hit");
    EXPECT_EQ(verdict(compile("gcc", line, env)), "hit");
    ASSERT_EQ(read_file(dir / "s.o"), read_file(dir / "plain-a.o"));

    if (c.precompiled) {
      // gcc writes the precompiled header aside and it is moved in whole, as a build would.
      write_file(dir / "pch.h", "#define V 2\n");
      plain(command_of(dirs_only) + " -x c-header '" + rel + "pch.h' -o '" + rel + "pch.gch'", env);
      std::this_thread::sleep_for(20ms);
      fs::rename(dir / "pch.gch", dir / c.appears);
      daemon_.settle();
    } else {
      appear(dir / c.appears, "#define V 2\n");
    }
    plain(command + " -o '" + rel + "plain-b.o'", env);
    ASSERT_NE(read_file(dir / "plain-a.o"), read_file(dir / "plain-b.o")) << "no pair";
    EXPECT_EQ(verdict(compile("gcc", line, env)), "miss") << c.appears << " is now read";
    EXPECT_EQ(read_file(dir / "s.o"), read_file(dir / "plain-b.o"));
  }
}

// Controls: a CPATH entry nothing is taken from, and an unchanged tree, keep hitting; a file that
// appears in that entry under another name changes nothing either.
TEST_F(IncludeSearch, AnUnusedEntryAndAnUnchangedTreeStillHit) {
  const fs::path unused = work_ / "unused";
  fs::create_directories(unused);
  write_file(work_ / "inc" / "h.h", "#define V 1\n");
  write_file(work_ / "s.c", "#include <h.h>\n#include <stdio.h>\nint v = V;\n");
  const std::vector<std::string> line{"-Iinc", "-c", "s.c", "-o", "s.o"};
  for (const std::string compiler : {"gcc", "clang"}) {
    SCOPED_TRACE(compiler);
    const EnvPairs env = env_with({{"CPATH", unused.native() + ":" + (work_ / "absent").native()}});
    EXPECT_EQ(verdict(compile(compiler, line, env)), "miss");
    EXPECT_EQ(verdict(compile(compiler, line, env)), "hit");
    appear(unused / "other.h", "#define V 3\n");
    EXPECT_EQ(verdict(compile(compiler, line, env)), "hit") << "an unrelated header appeared";
    restart();
    EXPECT_EQ(verdict(compile(compiler, line, env)), "hit") << "after a restart";
  }
}

// Another step of the build writes a header where it shadows the one in use while this compile
// runs, after the compiler looked: the compile took the older header, the next would take the
// new one, so the first result must not be kept as if the new header had always been there.
TEST_F(IncludeSearch, AHeaderThatAppearsWhileTheCompilerRunsIsNotTakenAsAlwaysThere) {
  write_file(work_ / "inc" / "h.h", "#define V 1\n");
  fs::create_directories(work_ / "q");
  write_file(work_ / "s.c", "#include <h.h>\nint v = V;\n");
  const fs::path wrapper = work_ / "cc-then-write";
  // Only the compile writes it: the daemon's probes of the driver (no -c) leave q empty.
  write_file(wrapper, "#!/bin/sh\n/usr/bin/gcc \"$@\" || exit $?\ncase \" $* \" in *\" -c \"*)\n"
                      "  [ -e q/h.h ] || printf '#define V 2\\n' > q/h.h ;;\nesac\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::vector<std::string> line{"-Iq", "-Iinc", "-c", "s.c", "-o", "s.o"};
  const EnvPairs env = env_with({});
  EXPECT_EQ(verdict(compile(wrapper.native(), line, env)), "miss");
  ASSERT_TRUE(fs::exists(work_ / "q" / "h.h"));
  daemon_.settle();
  EXPECT_EQ(verdict(compile(wrapper.native(), line, env)), "miss")
      << "a header that shadows the one in use appeared while the first compile ran";
  plain("/usr/bin/gcc -Iq -Iinc -c s.c -o plain.o", env);
  EXPECT_EQ(read_file(work_ / "s.o"), read_file(work_ / "plain.o"));
  EXPECT_EQ(verdict(compile(wrapper.native(), line, env)), "hit") << "nothing changed since";
}

// A header probe that found its header, and the header goes away: the probe now answers false
// and the plain compile gives another object.
TEST_F(IncludeSearch, AHeaderAProbeFoundGoingAwayIsAMiss) {
  write_file(work_ / "inc" / "h.h",
             "#if __has_include(\"z.h\")\n#define Z 1\n#else\n#define Z 0\n#endif\n");
  write_file(work_ / "inc" / "z.h", "");
  write_file(work_ / "s.c", "#include \"h.h\"\nint v = Z;\n");
  const std::vector<std::string> line{"-Iinc", "-c", "s.c", "-o", "s.o"};
  const EnvPairs env = env_with({});
  for (const std::string compiler : {"gcc", "clang"}) {
    SCOPED_TRACE(compiler);
    write_file(work_ / "inc" / "z.h", "");
    daemon_.settle();
    EXPECT_EQ(verdict(compile(compiler, line, env)), "miss");
    EXPECT_EQ(verdict(compile(compiler, line, env)), "hit");
    fs::remove(work_ / "inc" / "z.h");
    daemon_.settle();
    EXPECT_EQ(verdict(compile(compiler, line, env)), "miss") << "the probed header went away";
    plain(compiler + " -Iinc -c s.c -o plain.o", env);
    EXPECT_EQ(read_file(work_ / "s.o"), read_file(work_ / "plain.o"));
  }
}

} // namespace
} // namespace e2e
