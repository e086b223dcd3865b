// The precompiled-header guard with the daemon's memory of directories, over the real watcher: a
// ".gch" that appears beside an include candidate is found at once (before the watcher told of
// it, and after), and without a watcher every candidate is looked at as the guard alone does.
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

} // namespace
} // namespace kestrum_daemon::pipeline
