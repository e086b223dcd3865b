// Compiles whose headers ask `__has_include` end to end, built with Ninja through kestrum-launch:
// such a unit is kept with the places its probes looked at, a warm rebuild hits it, and a header
// appearing where a probe looked (beside the including header, in an -I or an -isystem
// directory) makes exactly the units that probe miss, with the plain build's objects. A probe
// through a macro keeps its unit from being stored. Also: a unit that includes <getopt.h> beside
// a getopt.h of the project's own hits after a restart and after a touch of the tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>

#include "build_compare.hpp"
#include "client.hpp"
#include "test_daemon.hpp"
#include "testing/files.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

using kestrum_testing::read_file;
using kestrum_testing::write_file;

constexpr auto kBound = std::chrono::seconds(180);

// A build file for the tree; `launcher` before every compile, objects under `out`.
std::string build_file(const std::string& launcher, const std::string& out) {
  const std::string flags = "-MD -MF $out.d -Iuser -Iinclude -isystem sys";
  std::string text = "rule cc\n  command = " + launcher + " gcc " + flags +
                     " -c $in -o $out\n  deps = gcc\n  depfile = $out.d\n"
                     "rule cxx\n  command = " +
                     launcher + " g++ -std=c++17 " + flags +
                     " -c $in -o $out\n  deps = gcc\n  depfile = $out.d\n";
  for (const char* unit : {"a", "b", "plain", "macro"})
    text += "build " + out + "/" + unit + ".o: cc src/" + unit + ".c\n";
  text += "build " + out + "/vec.o: cxx src/vec.cc\n";
  return text;
}

class HeaderProbes : public ::testing::Test {
protected:
  void SetUp() override {
    start();
    // include/common.h probes for a header that exists and for one that does not.
    write_file(root_ / "include" / "common.h",
               "#if __has_include(\"present.h\")\n#include \"present.h\"\n#endif\n"
               "#if __has_include(\"absent.h\")\n#include \"absent.h\"\n#endif\n"
               "#ifndef FEATURE\n#define FEATURE 0\n#endif\n");
    write_file(root_ / "include" / "present.h", "#define PRESENT 7\n");
    fs::create_directories(root_ / "user");
    fs::create_directories(root_ / "sys");
    write_file(root_ / "src" / "a.c", "#include \"common.h\"\nint a(void) { return FEATURE; }\n");
    write_file(root_ / "src" / "b.c",
               "#include <common.h>\nint b(void) { return FEATURE + PRESENT; }\n");
    write_file(root_ / "src" / "plain.c", "int p(void) { return 3; }\n");
    write_file(root_ / "src" / "macro.c", "#define HDR \"absent.h\"\n#if __has_include(HDR)\n"
                                          "#include HDR\n#endif\nint m(void) { return 1; }\n");
    // The standard library's headers probe too.
    write_file(
        root_ / "src" / "vec.cc",
        "#include <vector>\nint v() { return static_cast<int>(std::vector<int>(3).size()); }\n");
    write_file(root_ / "build.ninja", build_file(KESTRUM_LAUNCH_EXE, "out"));
    write_file(root_ / "plain.ninja", build_file("", "ref"));
    last_ = status(home_.endpoint());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon_.process().log_text();
    stop();
  }
  // The launcher opens the sessions.
  void start() { daemon_.start(); }
  void stop() { daemon_.stop(); }
  std::vector<std::string> env() const {
    std::vector<std::string> e = home_.environment();
    e.push_back("LC_ALL=C");
    return e;
  }
  // Every object removed, then the tree built through the launcher; the hits and misses it took.
  std::pair<std::uint64_t, std::uint64_t> build() {
    fs::remove_all(root_ / "out");
    const RunResult r = run_ninja(root_, env(), kBound);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto now = status(home_.endpoint());
    const std::pair<std::uint64_t, std::uint64_t> figures{now.cache_hits - last_.cache_hits,
                                                          now.cache_misses - last_.cache_misses};
    last_ = now;
    return figures;
  }
  // The plain build's objects equal the launcher build's, byte for byte.
  void same_as_plain() {
    fs::remove_all(root_ / "ref");
    BoundedRun run{{"ninja", "-f", "plain.ninja"}, env(), root_.native(), kBound};
    const RunResult r = run_bounded(run);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* unit : {"a", "b", "plain", "macro", "vec"}) {
      const std::string name = std::string(unit) + ".o";
      EXPECT_EQ(read_file(root_ / "out" / name), read_file(root_ / "ref" / name)) << name;
    }
  }
  // Written with a modification time later than any before (a pause the coarse clock moves on
  // in, however busy the machine); then the daemon applies the watcher's report.
  void appear(const fs::path& p, const std::string& text) {
    std::this_thread::sleep_for(20ms);
    write_file(p, text);
    daemon_.settle();
  }

  TempHome home_;
  TestDaemon daemon_{home_, std::nullopt};
  fs::path root_ = home_.root() / "tree";
  kestrum_protocol::DaemonStatus last_{};
};

TEST_F(HeaderProbes, ProbingUnitsAreKeptAndMissWhereTheProbeNowFindsAHeader) {
  // Five compiles; the one probing through a macro is never stored.
  EXPECT_EQ(build(), std::make_pair(std::uint64_t{0}, std::uint64_t{4}));
  same_as_plain();
  EXPECT_EQ(build(), std::make_pair(std::uint64_t{4}, std::uint64_t{0})) << "warm rebuild";
  EXPECT_GE(daemon_.process().count_lines("asks about no header name"), 2u) << "macro.c was stored";
  // The absent header appears in each kind of directory the probe looked in, last to first:
  // each time a.o and b.o change, plain.o and vec.o do not.
  struct Step {
    fs::path where;
    int value;
  };
  const Step steps[] = {
      {root_ / "sys" / "absent.h", 1},     // an -isystem directory
      {root_ / "user" / "absent.h", 2},    // an -I directory before it
      {root_ / "include" / "absent.h", 3}, // beside the including header
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.where.native());
    appear(s.where, "#define FEATURE " + std::to_string(s.value) + "\n");
    EXPECT_EQ(build(), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
    same_as_plain();
    EXPECT_EQ(build(), std::make_pair(std::uint64_t{4}, std::uint64_t{0}));
  }
  // The same verdicts after a restart: nothing changed, then the header beside the includer goes.
  stop();
  start();
  last_ = status(home_.endpoint());
  EXPECT_EQ(build(), std::make_pair(std::uint64_t{4}, std::uint64_t{0})) << "after a restart";
  stop();
  fs::remove(root_ / "include" / "absent.h");
  start();
  last_ = status(home_.endpoint());
  EXPECT_EQ(build(), std::make_pair(std::uint64_t{2}, std::uint64_t{2}))
      << "absent.h went away while no daemon watched";
  same_as_plain();
}

// A unit of a build tool's main file includes <getopt.h> while its own source folder holds a
// getopt.h: an angled include never looks beside the source, so that file shadows nothing, and
// neither a restart nor a touch of the unchanged tree may cost a miss.
TEST_F(HeaderProbes, AnAngledIncludeBesideASameNamedProjectHeaderHitsAfterRestartAndTouch) {
  const fs::path dir = home_.root() / "tool";
  write_file(dir / "src" / "getopt.h", "#error the project's own getopt.h\n");
  write_file(dir / "src" / "main.cc",
             "#include <getopt.h>\n#include \"util.h\"\nint main(int c, char** v) {\n"
             "  return getopt(c, v, \"x\") + U;\n}\n");
  write_file(dir / "src" / "util.h", "#define U 1\n");
  write_file(dir / "build.ninja", "rule cxx\n  command = " + std::string(KESTRUM_LAUNCH_EXE) +
                                      " g++ -MD -MF $out.d -c $in -o $out\n"
                                      "  deps = gcc\n  depfile = $out.d\n"
                                      "build out/main.o: cxx src/main.cc\n");
  const auto rebuild = [&] {
    fs::remove_all(dir / "out");
    const RunResult r = run_ninja(dir, env(), kBound);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto now = status(home_.endpoint());
    const bool hit = now.cache_hits > last_.cache_hits;
    last_ = now;
    return hit ? std::string("hit") : std::string("miss");
  };
  EXPECT_EQ(rebuild(), "miss");
  EXPECT_EQ(rebuild(), "hit");
  stop();
  start();
  last_ = status(home_.endpoint());
  EXPECT_EQ(rebuild(), "hit") << "after a restart";
  std::this_thread::sleep_for(20ms);
  for (const auto& f : fs::directory_iterator(dir / "src"))
    fs::last_write_time(f.path(), fs::file_time_type::clock::now());
  daemon_.settle();
  EXPECT_EQ(rebuild(), "hit") << "after a touch of the tree";
}

} // namespace
} // namespace e2e
