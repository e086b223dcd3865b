// What a compile that ran may record: a header probe whose place the watcher saw change while the
// compiler ran keeps the compile from being stored; other names written beside it do not.
#include "kestrum-daemon/pipeline/compile_store.hpp"

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "kestrum-daemon/pipeline/pipeline_test_support.hpp"
#include "kestrum-daemon/toolchain/compile_hash.hpp"
#include "testing/files.hpp"

namespace kestrum_daemon::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::WatchedDaemon;

// src/a.c probes "here.h", which is beside it, and "absent.h", which is not.
TEST(StoreAfterRun, AProbedHeaderThatCameOrWentWhileTheCompilerRanIsNotStored) {
  WatchedDaemon d;
  struct Row {
    const char* what;
    bool watched;
    std::function<void(const fs::path& src)> during_run; // empty: nothing happens
    bool stored;
  };
  const auto write = [](const char* name) {
    return [name](const fs::path& src) { kestrum_testing::write_file(src / name, "x\n"); };
  };
  const auto came_and_went = [](const fs::path& src) {
    kestrum_testing::write_file(src / "absent.h", "#define ABSENT 1\n");
    fs::remove(src / "absent.h");
  };
  const auto went = [](const fs::path& src) { fs::remove(src / "here.h"); };
  const Row rows[] = {
      {"nothing happened, watched", true, {}, true},
      {"nothing happened, unwatched", false, {}, true},
      // The compiler's own object beside the source is no reason to drop the result.
      {"an object was written beside it, watched", true, write("a.o"), true},
      {"an object was written beside it, unwatched", false, write("a.o"), true},
      {"the present header went away", true, went, false},
      {"the absent header came and went", true, came_and_went, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    const fs::path src = d.scratch() / std::to_string(n++) / "src";
    kestrum_testing::write_file(src / "a.c", "#if __has_include(\"here.h\")\n#endif\n"
                                             "#if __has_include(\"absent.h\")\n#endif\n"
                                             "int a;\n");
    kestrum_testing::write_file(src / "here.h", "#define HERE 1\n");
    const NormalizedPath source(src / "a.c");
    if (r.watched) d.watch({NormalizedPath(src)});
    ASSERT_TRUE(d.settle()) << r.what;
    // The files above carry times older than the run's start.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto& cache = d.state().cache_system;
    BeforeRun before;
    before.clock = cache.current_clock();
    auto hashed = hash_input(cache, source.path(), before.clock);
    ASSERT_TRUE(hashed) << r.what;
    before.source_hash = hashed->hash;
    before.started = file_time_floor();
    if (r.during_run) r.during_run(src);
    if (r.watched) {
      ASSERT_TRUE(d.settle()) << r.what;
    }

    kestrum_depgraph::context::CompileContext context;
    context.source_file = source;
    const InputsAfterRun in =
        hash_inputs_after_run(d.state(), source, kestrum_depgraph::scanner::ScanResult{}, {},
                              before.clock, before, context);
    EXPECT_EQ(!in.changed_during_run.has_value(), r.stored)
        << r.what << ": " << in.changed_during_run.value_or("stored");
    if (r.stored) {
      EXPECT_EQ(in.observed.probes.size(), 2u) << r.what;
    }
  }
}

} // namespace
} // namespace kestrum_daemon::pipeline
