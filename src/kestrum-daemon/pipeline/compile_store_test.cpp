// What a compile that ran may record: a header probe whose place the watcher saw change while the
// compiler ran keeps the compile from being stored; other names written beside it do not. An
// input written just before the run, with a second name, is told apart from one written while
// the compiler ran by what it was when hashed before the run.
#include "kestrum-daemon/pipeline/compile_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// dep.rmeta is a crate the compile reads, written and given a second name (a restore's link to
// the payload) just before the run, and hashed with its stat then, as the miss path hashes the
// crates a rustc line names by path. What happens to it while the compiler runs decides.
TEST(StoreAfterRun, AnInputWithASecondNameWrittenJustBeforeTheRunIsToldByItsIdentity) {
  WatchedDaemon d;
  // Bytes in place with the old modification time, as `cp -p` leaves them.
  const auto rewrite_keeping_times = [](const fs::path& f, const std::string& text) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    kestrum_testing::write_file(f, text);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  };
  struct Row {
    const char* what;
    std::function<void(const fs::path& dep)> during_run; // empty: nothing happens
    bool stored;
  };
  const Row rows[] = {
      {"nothing happened", {}, true},
      {"rewritten in place", [](const fs::path& dep) { kestrum_testing::write_file(dep, "b2\n"); },
       false},
      {"rewritten in place, its times put back",
       [&](const fs::path& dep) { rewrite_keeping_times(dep, "b2\n"); }, false},
      {"replaced by another file",
       [](const fs::path& dep) {
         kestrum_testing::write_file(dep.string() + ".new", "b2\n");
         fs::rename(dep.string() + ".new", dep);
       },
       false},
  };
  int n = 0;
  for (const Row& r : rows) {
    const fs::path src = d.scratch() / std::to_string(n++) / "src";
    kestrum_testing::write_file(src / "a.c", "int a;\n");
    d.watch({NormalizedPath(src)});
    ASSERT_TRUE(d.settle()) << r.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kestrum_testing::write_file(src / "dep.rmeta", "b1\n");
    fs::create_hard_link(src / "dep.rmeta", src / "payload");
    const NormalizedPath source(src / "a.c");
    const NormalizedPath dep(src / "dep.rmeta");
    auto& cache = d.state().cache_system;
    BeforeRun before;
    kestrum_depgraph::graph::CurrentHashes hashes;
    InputStamps stamps;
    before.clock = cache.current_clock();
    for (const NormalizedPath& f : {source, dep}) {
      auto hashed = hash_input(cache, f.path(), before.clock);
      ASSERT_TRUE(hashed && hashed->stamp) << r.what;
      hashes.insert_or_assign(f, hashed->hash);
      stamps.insert_or_assign(f, *hashed->stamp);
    }
    before.source_hash = hashes.at(source);
    before.hashed = &hashes;
    before.stamps = &stamps;
    before.started = file_time_floor();
    before.window = RunWindow::open(d.state());
    if (r.during_run) r.during_run(src / "dep.rmeta");
    ASSERT_TRUE(d.settle()) << r.what;

    kestrum_depgraph::scanner::ScanResult deps;
    deps.resolved_includes.push_back(dep);
    kestrum_depgraph::context::CompileContext context;
    context.source_file = source;
    const InputsAfterRun in =
        hash_inputs_after_run(d.state(), source, deps, {}, before.clock, before, context);
    EXPECT_EQ(!in.changed_during_run.has_value(), r.stored)
        << r.what << ": " << in.changed_during_run.value_or("stored");
  }
}

} // namespace
} // namespace kestrum_daemon::pipeline
