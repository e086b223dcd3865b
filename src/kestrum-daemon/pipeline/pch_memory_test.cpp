// The precompiled-header guard with the daemon's memory of directories, over the real watcher: a
// ".gch" that appears beside an include candidate is found at once (before the watcher told of
// it, and after), and without a watcher every candidate is looked at as the guard alone does; a
// search folder that does not exist, below one that does not either, is vouched for from the
// nearest folder above that the watcher covers, and one appearing there is seen all the same.
#include "kestrum-daemon/pipeline/pch_memory.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-daemon/pipeline/pipeline_test_support.hpp"
#include "testing/files.hpp"

namespace kestrum_daemon::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::WatchedDaemon;

TEST(WatchedGchMemory, AGchThatAppearsBesideACandidateIsFoundWithTheWatcherAndWithout) {
  enum class Watcher { On, Off };
  for (const Watcher watcher : {Watcher::On, Watcher::Off}) {
    const char* what = watcher == Watcher::On ? "watcher on" : "watcher off";
    WatchedDaemon d;
    auto& state = d.state();
    const fs::path src = d.scratch() / "src", inc = d.scratch() / "inc";
    kestrum_testing::write_file(src / "a.c", "#include \"h.h\"\n#include <sub/s.h>\nint a;\n");
    kestrum_testing::write_file(inc / "h.h", "int h;\n");
    kestrum_testing::write_file(inc / "sub/s.h", "int s;\n");
    kestrum_depgraph::context::CompileContext c;
    c.source_file = NormalizedPath(src / "a.c");
    c.user = {NormalizedPath(inc)};
    if (watcher == Watcher::On) {
      d.watch({NormalizedPath(src), NormalizedPath(inc), NormalizedPath(inc / "sub")});
    } else {
      // As a daemon that runs without its watcher sees it.
      state.watch_barrier.store(nullptr);
      state.cache_system.set_watch_coverage(nullptr);
    }
    // Without a watcher there is nothing to wait for.
    auto settle = [&] { return watcher == Watcher::Off || d.settle(); };
    ASSERT_TRUE(settle());
    auto guard = [&] {
      WatchedGchMemory memory(state);
      return gcc_precompiled_header(c, d.scratch().native(), &memory);
    };
    EXPECT_EQ(guard(), std::nullopt) << what;
    // With the watcher the directories are listed once and then remembered; without it nothing is
    // kept.
    EXPECT_EQ(state.cache_system.dir_names.get(inc.native()).has_value(), watcher == Watcher::On)
        << what;

    struct Row {
      const char* gch; // below the scratch directory
      const char* expected;
    };
    const Row rows[] = {
        {"src/h.h.gch", "src/h.h.gch"},         // beside the source, searched first for "h.h"
        {"inc/h.h.gch", "inc/h.h.gch"},         // beside the header itself
        {"inc/sub/s.h.gch", "inc/sub/s.h.gch"}, // in a directory of the name
        {"src/sub/s.h.gch", ""}, // an angled name is not looked for beside the source
    };
    for (const Row& r : rows) {
      const fs::path gch = d.scratch() / r.gch;
      const std::string expected = r.expected[0] ? (d.scratch() / r.expected).native() : "";
      kestrum_testing::write_file(gch, "not a real one");
      // Before the watcher applied the event, and after.
      EXPECT_EQ(guard().value_or(""), expected) << what << ", " << r.gch << ", at once";
      EXPECT_TRUE(settle());
      EXPECT_EQ(guard().value_or(""), expected) << what << ", " << r.gch << ", told";
      fs::remove(gch);
      EXPECT_TRUE(settle());
      EXPECT_EQ(guard(), std::nullopt) << what << ", " << r.gch << " gone";
    }
  }
}

TEST(WatchedGchMemory, ASearchFolderAppearingWhereNoneWasIsSeen) {
  struct Row {
    const char* what;
    const char* dir;         // the search folder, below the scratch directory; none of it exists
    server::Missing missing; // how the daemon watches it
    bool vouched;            // whether the memory vouches for its absence
  };
  const Row rows[] = {
      // The nearest existing folder above is watched: the first missing one is remembered absent.
      {"missing parent", "gone/x/include", server::Missing::WatchNearestAbove, true},
      {"missing, watched parent", "gone", server::Missing::WatchNearestAbove, true},
      // Nothing above is watched: every look is a stat.
      {"unwatched parent", "gone/x/include", server::Missing::Skip, false},
  };
  for (const Row& r : rows) {
    WatchedDaemon d;
    auto& state = d.state();
    const fs::path src = d.scratch() / "src", inc = d.scratch() / "inc", dir = d.scratch() / r.dir;
    const fs::path first = d.scratch() / "gone"; // the first folder on the way that is missing
    kestrum_testing::write_file(src / "a.c", "#include <h.h>\nint a;\n");
    kestrum_testing::write_file(inc / "h.h", "int h;\n");
    kestrum_depgraph::context::CompileContext c;
    c.source_file = NormalizedPath(src / "a.c");
    c.system = {NormalizedPath(dir), NormalizedPath(inc)};
    d.watch({NormalizedPath(src), NormalizedPath(inc)});
    d.watch({NormalizedPath(dir)}, r.missing);
    ASSERT_TRUE(d.settle()) << r.what;
    auto guard = [&] {
      WatchedGchMemory memory(state);
      return gcc_precompiled_header(c, d.scratch().native(), &memory);
    };
    EXPECT_EQ(guard(), std::nullopt) << r.what;
    const auto remembered = state.cache_system.dir_names.get(first.native());
    EXPECT_EQ(remembered.has_value(), r.vouched) << r.what;
    if (remembered) {
      EXPECT_FALSE(remembered->exists) << r.what;
    }

    const std::string gch = (dir / "h.h.gch").native();
    // A folder on the way appears first, then the ".gch" with the rest of the way.
    std::vector<fs::path> steps{dir};
    if (first != dir) steps.insert(steps.begin(), first);
    for (const fs::path& step : steps) {
      if (step == dir) {
        kestrum_testing::write_file(dir / "h.h.gch", "not a real one");
      } else {
        fs::create_directories(step);
      }
      const std::string expected = step == dir ? gch : "";
      // Before the watcher applied the event, and after.
      EXPECT_EQ(guard().value_or(""), expected) << r.what << ", " << step << ", at once";
      EXPECT_TRUE(d.settle());
      EXPECT_EQ(guard().value_or(""), expected) << r.what << ", " << step << ", told";
    }
    fs::remove_all(first);
    EXPECT_TRUE(d.settle());
    EXPECT_EQ(guard(), std::nullopt) << r.what << ", gone again";
  }
}

} // namespace
} // namespace kestrum_daemon::pipeline
