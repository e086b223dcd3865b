/*
 * Checks the path of a link's outputs to and from the file system: naming the targets, restoring a
 * stored artifact into them, and collecting what a run wrote. The cases share one plan shape, with
 * the primary output in `out` and secondary outputs relative to the test's root. Positions carry
 * the meaning throughout: output 0 is the primary, the plan's secondary outputs follow, and what
 * remains is side-effect files.
 */
#include "kestrum-daemon/toolchain/link_outputs.hpp"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"

namespace kestrum_daemon::toolchain {
namespace {

namespace fs = std::filesystem;
using artifacts::testing::ArtifactDir;
using Names = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves the file exists.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The access time is left as it is. A failed assertion here ends only this helper, not the calling
// test.
void set_mtime(const fs::path& p, std::time_t secs) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Creates nothing on disk: a test that writes or restores files must make `out` first.
CachedLinkPlan plan_for(const ArtifactDir& dir, std::vector<std::string> secondary = {}) {
  CachedLinkPlan plan;
  plan.key_hex = std::string(64, 'a');
  plan.output = NormalizedPath((dir / "out" / "app").string());
  for (const auto& s : secondary) plan.secondary_outputs.emplace_back((dir / s).string());
  return plan;
}

TEST(LinkOutputs, TargetsFollowThisLineNotTheStoredNames) {
  ArtifactDir dir;
  const CachedLinkPlan plan = plan_for(dir, {"imp/app.lib"});
  const std::string out = (dir / "out").string();
  const struct {
    Names stored;
    std::optional<Names> targets;
  } cases[] = {
      {{"other", "x.lib"}, Names{out + "/app", (dir / "imp/app.lib").string()}},
      {{"other", "x.lib", "libside.so"},
       Names{out + "/app", (dir / "imp/app.lib").string(), out + "/libside.so"}},
      {{"other"}, std::nullopt},                          // fewer outputs than the line writes
      {{"other", "x.lib", "../escape.so"}, std::nullopt}, // not one component
      {{"other", "x.lib", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    // "/cwd" must not show up in a target, since the plan's output has a parent directory of its
    // own.
    auto targets = link_targets(plan, "/cwd", c.stored);
    std::optional<Names> got;
    if (targets) {
      got.emplace();
      for (const auto& t : *targets) got->push_back(t.path());
    }
    EXPECT_EQ(got, c.targets) << c.stored.size();
  }
}

TEST(LinkOutputs, ASideEffectFileNewerThanTheArtifactIsLeftAlone) {
  ArtifactDir dir;
  const CachedLinkPlan plan = plan_for(dir);
  kestrum_protocol::ArtifactData data;
  data.outputs = {{"app", platform::SharedBytes::copy_of("binary")},
                  {"libnew.so", platform::SharedBytes::copy_of("stored")},
                  {"libold.so", platform::SharedBytes::copy_of("stored")}};
  const auto artifact = artifacts::CachedArtifact::from_artifact_data(data, std::nullopt);
  // The restore fails before placing anything when a target's folder is missing.
  fs::create_directories(dir / "out");
  std::ofstream(dir / "out" / "libnew.so") << "written later";
  std::ofstream(dir / "out" / "libold.so") << "written before";
  // The dates are set from the artifact's own stamp, 100 seconds to either side, because the
  // restore compares whole seconds and skips only a strictly later file.
  const std::time_t stored = static_cast<std::time_t>(artifact.index.stored_at_secs);
  set_mtime(dir / "out" / "libnew.so", stored + 100);
  set_mtime(dir / "out" / "libold.so", stored - 100);
  auto targets = link_targets(plan, "/cwd", *artifact.index.output_names);
  ASSERT_TRUE(targets.has_value());
  auto done = restore_link_outputs(plan, *targets, NormalizedPath((dir / "payloads").string()),
                                   artifact, *artifact.payloads, {});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(read_all(dir / "out" / "app"), "binary");
  EXPECT_EQ(read_all(dir / "out" / "libnew.so"), "written later");
  EXPECT_EQ(read_all(dir / "out" / "libold.so"), "stored");
}

TEST(LinkOutputs, ALinkWhoseSecondaryOutputCannotBeReadIsNotCollected) {
  ArtifactDir dir;
  fs::create_directories(dir / "out");
  // Taken while `out` is still empty, so that `libside.so` counts as written by the run.
  const DirSnapshot before = snapshot_directory((dir / "out").string());
  std::ofstream(dir / "out" / "app") << "binary";
  std::ofstream(dir / "out" / "libside.so") << "side";
  // Lies outside `out`, so it is collected through the plan's secondary outputs and not by the
  // side-effect search.
  std::ofstream(dir / "app.lib") << "import";
  auto got = collect_link_outputs(plan_for(dir, {"app.lib"}), before, (dir / "out").string());
  ASSERT_TRUE(got.has_value());
  Names names;
  for (const auto& o : got->outputs) names.push_back(o.name);
  EXPECT_EQ(names, (Names{"app", "app.lib", "libside.so"}));
  EXPECT_EQ(got->outputs[2].data.view(), "side");

  // Were the missing file skipped, `libside.so` would be stored at position 1, which
  // `link_targets` maps to `missing.lib`.
  EXPECT_FALSE(collect_link_outputs(plan_for(dir, {"missing.lib"}), before, (dir / "out").string())
                   .has_value())
      << "a side-effect file would later take the missing output's place";
}

} // namespace
} // namespace kestrum_daemon::toolchain
