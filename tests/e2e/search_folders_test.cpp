// Search folders that do not exist when a unit is kept, or system folders that get a header of a
// name the unit takes from a later one: an -isystem or -idirafter folder of the line, a folder
// of the compiler's own list under --sysroot. When the folder appears with a header that would
// now be found, the compiler's output changes and the daemon must not hand back the old object,
// however long after; a file of another name appearing there changes nothing and still hits.
// Real gcc and clang pairs, the daemon over its socket.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "test_daemon.hpp"
#include "testing/files.hpp"
#include "tool_env.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

struct Case {
  std::string name;
  std::string compiler;
  std::vector<std::string> line; // relative to the case's directory, without -o
  std::string header;            // where h.h is found first
  std::string appears;           // the folder and header that come later
  std::string other;             // a file of another name there (the control)
  bool shadows;                  // whether the header that comes is found before h.h
  EnvPairs env;                  // besides PATH and LC_ALL
  std::string link;              // a symbolic link made first ("name=target"), if any
  bool unplaced;                 // the driver leaves the folder out of its list until it is there
};

// The cases, each in its own directory below `work` (named as the case).
std::vector<Case> appearing_cases(const fs::path& work) {
  std::vector<Case> cases;
  for (const std::string compiler : {"gcc", "clang", "g++"}) {
    struct More {
      bool shadows = true;
      EnvPairs env;
      std::string other; // in place of unrelated.h in the folder of `appears`
      std::string link;
      bool unplaced = false;
    };
    const auto add = [&](std::string name, std::vector<std::string> line, std::string header,
                         std::string appears, More more = {}) {
      const std::string dir = appears.substr(0, appears.rfind('/'));
      std::string other = more.other.empty() ? dir + "/unrelated.h" : more.other;
      cases.push_back({name + "-" + compiler, compiler, std::move(line), std::move(header),
                       std::move(appears), std::move(other), more.shadows, std::move(more.env),
                       std::move(more.link), more.unplaced});
    };
    // A CPATH folder that is not there yet: the driver says it ignores it, not where it would
    // search it. It comes with its header after the unit was kept (the control goes to the
    // folder that is there, so that the new one appears with the header).
    const fs::path cpath_dir = work / ("cpath-absent-" + compiler);
    add("cpath-absent", {"-c", "s.c"}, "old/h.h", "new/h.h",
        {.shadows = true,
         .env = {{"CPATH", (cpath_dir / "new").string() + ":" + (cpath_dir / "old").string()}},
         .other = "old/unrelated.h",
         .link = {},
         .unplaced = true});
    if (compiler == "g++") continue;
    // -I folders under the system root, written "=DIR" (both drivers) and "$SYSROOT/DIR" (gcc):
    // the first is not there yet.
    std::vector<std::string> spellings{"="};
    if (compiler == "gcc") spellings.emplace_back("$SYSROOT");
    for (const std::string& at : spellings)
      add(at == "=" ? "sysroot-eq" : "sysroot-dollar",
          {"--sysroot=root", "-I" + at + "/newinc", "-I" + at + "/oldinc", "-c", "s.c"},
          "root/oldinc/h.h", "root/newinc/h.h",
          {.shadows = true, .env = {}, .other = "root/oldinc/unrelated.h", .link = {}});
    // clang adds its multiarch folder under the system root only when it is there, and says
    // nothing of it when it is not.
    if (compiler == "clang")
      add("sysroot-multiarch", {"--sysroot=root", "-c", "s.c"}, "root/usr/include/h.h",
          "root/usr/include/x86_64-linux-gnu/h.h",
          {.shadows = true, .env = {}, .other = {}, .link = {}, .unplaced = true});
    // A system folder named through a symbolic link whose target is made later (the control
    // goes elsewhere: it would make the target).
    for (const std::string flag : {"-isystem", "-idirafter"})
      add("dangling-link" + flag, {flag, "linkdir", flag, "old", "-c", "s.c"}, "old/h.h",
          "elsewhere/gen/h.h",
          {.shadows = true,
           .env = {},
           .other = "old/unrelated.h",
           .link = "linkdir=elsewhere/gen",
           .unplaced = false});
    add("isystem-absent", {"-isystem", "early/include", "-isystem", "late", "-c", "s.c"},
        "late/h.h", "early/include/h.h");
    add("isystem-present", {"-isystem", "early", "-isystem", "late", "-c", "s.c"}, "late/h.h",
        "early/h.h");
    add("idirafter-absent", {"-idirafter", "early/include", "-idirafter", "late", "-c", "s.c"},
        "late/h.h", "early/include/h.h");
    // The compiler's own folders under the system root: usr/include is there, usr/local/include
    // (searched before it by both drivers) is not.
    add("sysroot", {"--sysroot=root", "-c", "s.c"}, "root/usr/include/h.h",
        "root/usr/local/include/h.h",
        {.shadows = true, .env = {}, .other = {}, .link = {}, .unplaced = true});
    // Searched after the folder that holds h.h: nothing changes, and the unit still hits.
    add("isystem-absent-after", {"-isystem", "late", "-isystem", "early/include", "-c", "s.c"},
        "late/h.h", "early/include/h.h",
        {.shadows = false, .env = {}, .other = {}, .link = {}, .unplaced = false});
  }
  return cases;
}

class SearchFolders : public ::testing::Test {
protected:
  void SetUp() override {
    daemon_.start();
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon_.process().log_text();
    daemon_.stop();
  }
  std::string compile(const std::string& compiler, const fs::path& cwd,
                      std::vector<std::string> line, const EnvPairs& extra = {}) {
    line.insert(line.end(), {"-o", "s.o"});
    return verdict(daemon_.run(Via::Compile, compiler, std::move(line), cwd, with(extra)));
  }
  std::string plain(const std::string& compiler, const fs::path& cwd, std::vector<std::string> line,
                    const std::string& out, const EnvPairs& extra = {}) {
    line.insert(line.end(), {"-o", out});
    EXPECT_EQ(run_plain(cwd, compiler, line, with(extra)).exit_code, 0) << out;
    return read_file(cwd / out);
  }
  std::string compile(const Case& c, const fs::path& dir) {
    return compile(c.compiler, dir, c.line, c.env);
  }
  std::string plain(const Case& c, const fs::path& dir, const std::string& out) {
    return plain(c.compiler, dir, c.line, out, c.env);
  }
  // The case's files laid out in `dir` and its unit kept (a miss, then a hit, both with plain
  // A's object, which is returned).
  std::string keep_a(const Case& c, const fs::path& dir) {
    write_file(dir / c.header, "#define V 1\n");
    write_file(dir / "s.c", "#include <h.h>\nint v = V;\n");
    if (const auto eq = c.link.find('='); eq != std::string::npos)
      fs::create_symlink(c.link.substr(eq + 1), dir / c.link.substr(0, eq));
    const std::string a = plain(c, dir, "plain-a.o");
    EXPECT_EQ(compile(c, dir), "miss");
    EXPECT_EQ(compile(c, dir), "hit");
    EXPECT_EQ(read_file(dir / "s.o"), a);
    return a;
  }
  EnvPairs with(const EnvPairs& extra) const {
    EnvPairs env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  TempHome home_;
  fs::path work_ = home_.root() / "w";
  TestDaemon daemon_{home_, work_};
  EnvPairs env_{{"PATH", ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"}, {"LC_ALL", "C"}};
};

// The tight flow: the unit kept, a hit after a restart, then the folder and its header made and
// the same request sent at once (one plain compile in between).
TEST_F(SearchFolders, AFolderOfTheSearchListThatAppearsWithAHeaderIsSeen) {
  const std::vector<Case> cases = appearing_cases(work_);
  for (const Case& c : cases) {
    if (!have(c.compiler)) continue;
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / c.name;
    const auto compile = [&] { return this->compile(c, dir); };
    const auto plain = [&](const std::string& out) { return this->plain(c, dir, out); };
    const std::string a = keep_a(c, dir);

    // The control: another name in the folder once it is there changes nothing.
    write_file(dir / c.other, "#define OTHER 1\n");
    EXPECT_EQ(compile(), "hit") << "a header of another name";
    EXPECT_EQ(read_file(dir / "s.o"), a);
    daemon_.restart();
    EXPECT_EQ(compile(), "hit") << "after a restart";

    write_file(dir / c.appears, "#define V 2\n");
    const std::string b = plain("plain-b.o");
    if (!c.shadows) {
      ASSERT_EQ(a, b) << "the appearing header is not found first";
      EXPECT_EQ(compile(), "hit");
      EXPECT_EQ(read_file(dir / "s.o"), a);
      continue;
    }
    ASSERT_NE(a, b) << "no pair";
    EXPECT_EQ(compile(), "miss") << "h.h now comes from " << c.appears;
    EXPECT_EQ(read_file(dir / "s.o"), b);
    EXPECT_EQ(compile(), "hit");
    EXPECT_EQ(read_file(dir / "s.o"), b);
    daemon_.restart();
    EXPECT_EQ(compile(), "hit") << "B after a restart";
    EXPECT_EQ(read_file(dir / "s.o"), b);
  }
}

// A folder the driver left out because it was not there, made with its header while the daemon
// is down: the daemon that starts next asks the driver again (which now places the folder) and
// the unit kept along the old list misses.
TEST_F(SearchFolders, AFolderTheDriverLeftOutThatAppearsWhileTheDaemonIsDownIsSeen) {
  const fs::path down = work_ / "down";
  for (const Case& c : appearing_cases(down)) {
    if (!c.unplaced || !have(c.compiler)) continue;
    SCOPED_TRACE(c.name);
    const fs::path dir = down / c.name;
    const auto compile = [&] { return this->compile(c, dir); };
    const std::string a = keep_a(c, dir);

    daemon_.stop();
    write_file(dir / c.appears, "#define V 2\n");
    const std::string b = plain(c, dir, "plain-b.o");
    daemon_.start();
    ASSERT_NE(a, b) << "no pair";
    EXPECT_EQ(compile(), "miss") << "h.h now comes from " << c.appears;
    EXPECT_EQ(read_file(dir / "s.o"), b);
    EXPECT_EQ(compile(), "hit");
    EXPECT_EQ(read_file(dir / "s.o"), b);
  }
}

// "new/../inc1" names no folder the kernel can open until new/ is there, and then inc1: while the
// unit cannot be described it is not kept, and the compile that follows new/ takes inc1/h.h. The
// control: the same folders written plainly keep hitting.
TEST_F(SearchFolders, AFolderThatGoesUpThroughAMissingOneIsNotKept) {
  for (const std::string compiler : {"gcc", "clang"}) {
    if (!have(compiler)) continue;
    for (const std::string flag : {"-I", "-isystem"}) {
      SCOPED_TRACE(compiler + " " + flag);
      const fs::path dir = work_ / ("dotdot-" + compiler + flag);
      write_file(dir / "old/h.h", "#define V 1\n");
      write_file(dir / "inc1/h.h", "#define V 3\n");
      write_file(dir / "s.c", "#include <h.h>\nint v = V;\n");
      const std::vector<std::string> line = {flag, "new/../inc1", flag, "old", "-c", "s.c"};
      const std::string a = plain(compiler, dir, line, "plain-a.o");
      EXPECT_EQ(compile(compiler, dir, line), "miss");
      EXPECT_EQ(read_file(dir / "s.o"), a);
      EXPECT_EQ(compile(compiler, dir, line), "miss") << "not kept";
      EXPECT_EQ(read_file(dir / "s.o"), a);

      fs::create_directories(dir / "new");
      const std::string b = plain(compiler, dir, line, "plain-b.o");
      ASSERT_NE(a, b) << "no pair";
      EXPECT_EQ(compile(compiler, dir, line), "miss");
      EXPECT_EQ(read_file(dir / "s.o"), b);

      const std::vector<std::string> control = {flag, "inc1", flag, "old", "-c", "s.c"};
      EXPECT_EQ(compile(compiler, dir, control), "miss");
      EXPECT_EQ(compile(compiler, dir, control), "hit");
      EXPECT_EQ(read_file(dir / "s.o"), b);
    }
  }
}

} // namespace
} // namespace e2e
