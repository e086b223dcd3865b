// Differential builds: a generated tree built through kestrum-launch must leave exactly what a
// plain build of the same command lines in the same directory leaves (objects, archive,
// executable, depfiles, each command's stdout, stderr and exit code), and the status figures
// must show the cache was used where it can be and missed where it must.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "build_harness.hpp"

namespace e2e {
namespace {

using namespace kestrum_test_client;

std::string figures_text(const Figures& f) {
  return fmt::format("hits {} misses {} link hits {} link misses {} errors {}", f.hits, f.misses,
                     f.link_hits, f.link_misses, f.errors);
}

// The oracle is only as good as the plain build is repeatable: two plain builds of one tree in
// one directory must leave the same bytes, and the tree must warn and fail where it is meant to.
TEST(Oracle, TwoPlainBuildsOfTheTreeAreIdentical) {
  BuildHarness h;
  const Build first = h.plain_build(h.tree().root);
  const Build second = h.plain_build(h.tree().root);
  EXPECT_TRUE(same_outputs(first, second));
  // A prefix that runs the command unchanged changes nothing either.
  EXPECT_TRUE(same_outputs(first, h.build_in(h.tree().root, "env", true)));
  EXPECT_NE(first.ninja.status, 0) << "the failing unit fails the build";
  EXPECT_EQ(first.outputs.at("out/lib/bad.o.rc"), "1\n");
  EXPECT_FALSE(first.outputs.contains("out/lib/bad.o"));
  EXPECT_NE(first.outputs.at("out/lib/warn.o.stderr").find("warning"), std::string::npos);
  EXPECT_TRUE(first.outputs.contains("out/bin/app"));
  EXPECT_TRUE(first.outputs.contains("out/lib/libutil.a"));
  for (const auto& obj : h.tree().objects) {
    EXPECT_EQ(first.outputs.at(obj + ".rc"), "0\n") << obj;
    EXPECT_TRUE(first.outputs.at(obj + ".d").starts_with("targets: " + obj + "\ndeps: "));
  }
  // Another seed makes another tree.
  TreeOptions other;
  other.seed = 2;
  BuildHarness h2(other);
  EXPECT_NE(h2.plain_build(h2.tree().root).outputs.at("out/lib/c0.o"),
            first.outputs.at("out/lib/c0.o"));
}

class Differential : public ::testing::Test {
protected:
  void SetUp() override {
    h_.start_daemon();
    if (const std::string why = h_.missing_handler(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (IsSkipped()) return;
    if (HasFailure()) {
      // What each request came to, to tell a miss that should have hit from a wrong figure.
      std::ifstream in(h_.home().cache() / "logs" / "compile_journal.jsonl");
      std::string line, text;
      while (std::getline(in, line)) text += line.substr(0, 400) + "\n";
      ADD_FAILURE() << "journal:\n" << text << "daemon log:\n" << h_.daemon().log_text();
    }
    EXPECT_EQ(h_.stop_daemon(StopBy::Shutdown), 0) << h_.daemon().log_text();
    EXPECT_NE(h_.home().index_needs_recovery(), std::optional<bool>(true));
  }

  const fs::path& root() const { return h_.tree().root; }
  // The plain build of the tree as it is now, then the cold build through the launcher.
  Build cold_start(Build* plain_out = nullptr) {
    Build plain = h_.plain_build(root());
    h_.figures_since_last();
    Build cold = h_.launcher_build(true);
    EXPECT_TRUE(same_outputs(plain, cold));
    if (plain_out) *plain_out = std::move(plain);
    return cold;
  }
  std::size_t cacheable() const { return h_.tree().cacheable_compiles; }

  BuildHarness h_;
};

TEST_F(Differential, ColdBuildRunsEveryUnitAndAWarmOneHitsAllButTheFailingUnit) {
  Build plain;
  const Build cold = cold_start(&plain);
  // The tree does what it is meant to: one unit warns, one fails and fails the build.
  EXPECT_NE(plain.outputs.at("out/lib/warn.o.stderr"), "");
  EXPECT_EQ(plain.outputs.at("out/lib/bad.o.rc"), "1\n");
  EXPECT_NE(plain.ninja.status, 0);
  EXPECT_EQ(cold.ninja.status, plain.ninja.status);
  const Figures c = h_.figures_since_last();
  EXPECT_EQ(c.hits, 0u) << figures_text(c);
  EXPECT_EQ(c.link_hits, 0u) << figures_text(c);
  EXPECT_EQ(c.link_misses, h_.tree().links) << figures_text(c);

  const Build warm = h_.launcher_build(true);
  EXPECT_TRUE(same_outputs(plain, warm));
  const Figures w = h_.figures_since_last();
  EXPECT_EQ(w.hits, cacheable()) << "every unit but the failing one, " << figures_text(w);
  EXPECT_EQ(w.link_hits, h_.tree().links) << figures_text(w);
  EXPECT_EQ(w.link_misses, 0u) << figures_text(w);
}

TEST_F(Differential, AHeaderEditMissesForItsIncludersOnlyIncrementallyAndFromClean) {
  cold_start();
  h_.figures_since_last();
  edit_config_header(h_.tree(), 41);
  const Build incremental = h_.launcher_build(false);
  const Figures inc = h_.figures_since_last();
  EXPECT_EQ(inc.misses, h_.tree().includers.size()) << figures_text(inc);
  EXPECT_EQ(inc.hits, 0u) << "ninja reruns only the includers, " << figures_text(inc);
  EXPECT_TRUE(same_outputs(h_.plain_build(root()), incremental));

  edit_config_header(h_.tree(), 42);
  h_.figures_since_last();
  const Build clean = h_.launcher_build(true);
  const Figures f = h_.figures_since_last();
  EXPECT_EQ(f.misses, h_.tree().includers.size()) << figures_text(f);
  EXPECT_EQ(f.hits, cacheable() - h_.tree().includers.size()) << figures_text(f);
  EXPECT_TRUE(same_outputs(h_.plain_build(root()), clean));
}

TEST_F(Differential, ADefineChangeInOneRuleMissesForItsUnitsAndChangesThem) {
  const Build before = cold_start();
  h_.options().cxx_defines = "-DVARIANT=7";
  h_.figures_since_last();
  const Build after = h_.launcher_build(false);
  const Figures f = h_.figures_since_last();
  EXPECT_EQ(f.misses, h_.tree().cxx_objects.size()) << figures_text(f);
  EXPECT_EQ(f.hits, 0u) << figures_text(f);
  for (const auto& obj : h_.tree().cxx_objects) {
    if (obj.ends_with("main.o")) continue; // main does not use the define
    EXPECT_NE(before.outputs.at(obj), after.outputs.at(obj)) << obj;
  }
  EXPECT_TRUE(same_outputs(h_.plain_build(root()), after));
}

TEST_F(Differential, AfterARestartAWarmBuildHitsFromTheIndex) {
  Build plain;
  cold_start(&plain);
  ASSERT_EQ(h_.stop_daemon(StopBy::Shutdown), 0) << h_.daemon().log_text();
  if (!fs::exists(h_.home().index_file()))
    GTEST_SKIP() << "waits for the artifact store in main (no index.vora after a clean stop)";
  h_.start_daemon();
  const Build warm = h_.launcher_build(true);
  const Figures f = h_.figures_since_last();
  EXPECT_EQ(f.hits, cacheable()) << figures_text(f) << "\n" << h_.daemon().log_text();
  EXPECT_EQ(f.link_hits, h_.tree().links) << figures_text(f);
  EXPECT_TRUE(same_outputs(plain, warm));
}

// The names of the index files in the cache directory.
std::vector<std::string> index_files(const fs::path& cache) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache, ec))
    if (e.path().filename().native().starts_with("index")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A kill in the middle of a build does not fail it: the commands whose daemon went away run
// their tools themselves, after one line that says so, and the build ends as a plain one.
TEST_F(Differential, AKillDuringABuildLeavesItsLinesToTheLauncherAndLosesNothingAfterARestart) {
  cold_start();
  const auto index_before = index_files(h_.home().cache());
  edit_config_header(h_.tree(), 77); // the includers run their compilers again
  std::optional<Build> interrupted;
  clean_outputs(root()); // before the build starts, so that only its own commands are seen
  std::thread build([&] { interrupted = h_.launcher_build(false); });
  // Kill once the first command has finished, while others still run or wait.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root() / "out", ec))
      if (e.path().extension() == ".rc") seen = true;
    if (!seen) std::this_thread::sleep_for(2ms);
  }
  h_.stop_daemon(StopBy::Kill);
  build.join();
  ASSERT_TRUE(seen) << "no command finished within the bound";
  ASSERT_TRUE(interrupted);
  std::size_t ran_here = 0;
  for (const auto& [path, bytes] : interrupted->outputs) {
    if (path.ends_with(".rc") && bytes != "0\n") {
      EXPECT_TRUE(path.find("warn") != path.npos || path.find("bad") != path.npos) << path;
    }
    if (path.ends_with(".stderr") && bytes.starts_with("kestrum-launch: ")) {
      ++ran_here;
      EXPECT_TRUE(bytes.find(" without the cache") != std::string::npos) << path << ": " << bytes;
    }
  }
  EXPECT_GT(ran_here, 0u) << "commands after the kill run their tools themselves";
  const Build after_kill = *interrupted;
  {
    // What the build made is what a plain build makes, once each command's own notes about the
    // daemon are set aside.
    Build plain_now = h_.plain_build(root());
    EXPECT_EQ(after_kill.ninja.status, plain_now.ninja.status) << after_kill.ninja.out;
    Build launched = after_kill;
    for (auto& [path, bytes] : launched.outputs)
      if (path.ends_with(".stderr") && bytes.starts_with("kestrum-launch: "))
        bytes.erase(0, bytes.find('\n') + 1);
    EXPECT_TRUE(same_outputs(plain_now, launched));
  }

  h_.start_daemon();
  EXPECT_EQ(index_files(h_.home().cache()), index_before) << "the index is not moved aside";
  const Build resumed = h_.launcher_build(false);
  EXPECT_TRUE(same_outputs(h_.plain_build(root()), resumed));
  // What the graph learned after its last periodic save died with the process: units the
  // resumed build did not run miss once more in a clean build, and hit from then on.
  const Build plain = h_.plain_build(root());
  h_.figures_since_last();
  const Build relearn = h_.launcher_build(true);
  EXPECT_TRUE(same_outputs(plain, relearn));
  const Figures r = h_.figures_since_last();
  EXPECT_EQ(r.hits + r.misses, cacheable()) << figures_text(r);
  const Build warm = h_.launcher_build(true);
  EXPECT_TRUE(same_outputs(plain, warm));
  const Figures f = h_.figures_since_last();
  EXPECT_EQ(f.hits, cacheable()) << figures_text(f);
}

TEST_F(Differential, TheTreeCopiedElsewhereBuildsAsAPlainBuildThere) {
  cold_start();
  const fs::path second = h_.home().root() / "second";
  fs::copy(root(), second, fs::copy_options::recursive);
  clean_outputs(second);
  const Build plain = h_.plain_build(second);
  h_.figures_since_last();
  const Build there = h_.launcher_build_in(second, true);
  EXPECT_TRUE(same_outputs(plain, there));
  // The unit built with -g records its directory, so it cannot be the first tree's object.
  const Figures f = h_.figures_since_last();
  EXPECT_GE(f.misses, 1u) << figures_text(f);
}

} // namespace
} // namespace e2e
