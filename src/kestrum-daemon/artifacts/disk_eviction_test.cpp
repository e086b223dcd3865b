/*
 * Checks how artifact files on disk are grouped by key, which groups go once their total passes
 * the budget, and how temporaries of ended processes are cleared. The eviction tests call
 * evict_disk_artifacts on an ArtifactDir with a map and a budget, then compare the returned counts
 * with the files that remain. The table test also fills the map, since a removed group has to
 * leave both the directory and the map. File ages are set explicitly there, so the order of
 * eviction does not depend on how fast the test runs.
 */
#include "kestrum-daemon/artifacts/disk_eviction.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"

namespace kestrum_daemon::artifacts {
namespace {

namespace fs = std::filesystem;
using artifacts::CachedArtifact;
using testing::ArtifactDir;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kDefaultBudget = 10'737'418'240;

struct File {
  std::string name;
  std::uint64_t size;
  int age_hours; // modification time this many hours ago
};

// Sorted because directory_iterator yields entries in no specified order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

void make_files(const ArtifactDir& dir, const std::vector<File>& files) {
  for (const File& f : files) {
    dir.sparse(f.name, f.size);
    // Set once the file has its final size, because changing the contents would move the
    // modification time. Ages in whole hours keep the order fixed although now() is read anew for
    // each file.
    fs::last_write_time(dir / f.name,
                        fs::file_time_type::clock::now() - std::chrono::hours(f.age_hours));
  }
}

TEST(DiskEvictionTest, GroupKeysFromEntryNames) {
  // The last underscore ends the key, so a_b_0 belongs to a_b, and the temporary k_0.tmp.12.3
  // counts under k. An empty key is still a key: .meta and _0 give "", while noscore gives none.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"x.meta", "x"},           {".meta", ""},         {"abc_0", "abc"},       {"a_b_0", "a_b"},
      {"noscore", std::nullopt}, {"k_0.tmp.12.3", "k"}, {"x.meta_1", "x.meta"}, {"_0", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(disk_group_key(name), key) << name;
}

TEST(DiskEvictionTest, DeletesTheOldestGroupsDownToNinetyPercent) {
  struct Case {
    const char* what;
    std::vector<File> files;
    std::uint64_t budget;
    std::vector<std::string> removed; // keys, oldest first
    std::uint64_t freed;
  };
  // Passing the budget starts eviction, which then aims at 90% of it. In the second case the total
  // is 10 GiB + 1, so 1024 MiB + 1 byte must go: a frees 512 MiB, too little, and b brings it to
  // 1112 MiB. In the fifth case x counts as 1 hour old through x_1, so y goes first, and 120 - 30
  // = 90 meets the target exactly.
  const Case cases[] = {
      {"total equal to the budget", {{"a_0", 60, 3}, {"b_0", 40, 2}}, 100, {}, 0},
      {"one byte above the default budget",
       {{"a_0", 512 * kMiB, 30},
        {"b_0", 600 * kMiB, 20},
        {"c_0", kDefaultBudget + 1 - 1112 * kMiB, 10}},
       kDefaultBudget,
       {"a", "b"},
       1112 * kMiB},
      {"one group larger than needed", {{"old_0", 50, 5}, {"new_0", 60, 1}}, 100, {"old"}, 50},
      {"legacy file and payloads form one group",
       {{"x.meta", 30, 9}, {"x_0", 30, 9}, {"x_1", 30, 8}, {"y_0", 30, 5}},
       100,
       {"x"},
       90},
      {"a group is as new as its newest file",
       {{"x.meta", 30, 9}, {"x_0", 30, 9}, {"x_1", 30, 1}, {"y_0", 30, 5}},
       100,
       {"y"},
       30},
      {"names without underscore never count",
       {{"bigfile", 1024 * kGiB, 50}, {"a_0", 40, 3}},
       100,
       {},
       0},
      {"two underscores", {{"a_b_0", 70, 4}, {"a_b_1", 20, 4}, {"c_0", 20, 1}}, 100, {"a_b"}, 90},
  };
  for (const Case& c : cases) {
    ArtifactDir dir;
    make_files(dir, c.files);
    artifacts::ArtifactMap map;
    // Only names with a group key get a map entry. An empty index will do, since the checks below
    // look only at whether the key is present.
    for (const File& f : c.files)
      if (auto key = disk_group_key(f.name))
        map.insert(*key, CachedArtifact::from_index(
                             kestrum_artifact::ArtifactIndex::create({}, {}, {}, {}, 0)));
    const DiskCollected got = evict_disk_artifacts(dir.path(), map, c.budget, DiskRun::Later);
    EXPECT_EQ(got.removed_keys, c.removed) << c.what;
    EXPECT_EQ(got.artifacts_removed, c.removed.size()) << c.what;
    EXPECT_EQ(got.freed_bytes, c.freed) << c.what;
    for (const File& f : c.files) {
      const std::optional<std::string> key = disk_group_key(f.name);
      // A file without a group key is expected to survive whatever its size.
      const bool gone = key && std::ranges::find(c.removed, *key) != c.removed.end();
      EXPECT_EQ(fs::exists(dir / f.name), !gone) << c.what << ": " << f.name;
      if (key) {
        EXPECT_EQ(map.contains(*key), !gone) << c.what << ": " << *key;
      }
    }
  }
}

TEST(DiskEvictionTest, MissingOrEmptyDirectoryDoesNothing) {
  ArtifactDir dir;
  artifacts::ArtifactMap map;
  // Under a budget of 0 a single counted byte would be too much, so the zero results come from
  // there being nothing to count.
  const DiskCollected empty = evict_disk_artifacts(dir.path(), map, 0, DiskRun::First);
  EXPECT_EQ(empty.artifacts_removed, 0u);
  EXPECT_EQ(empty.freed_bytes, 0u);
  const DiskCollected missing =
      evict_disk_artifacts(dir.path().join("nope"), map, 0, DiskRun::First);
  EXPECT_EQ(missing.artifacts_removed, 0u);
}

TEST(DiskEvictionTest, FirstRunDeletesTemporariesOfEndedProcessesOnly) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio buffers inherited from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child); // reaped: this pid runs nothing now
  const std::string key(64, 'a');
  const std::string dead = key + "_0.tmp." + std::to_string(child) + ".0";
  // The test's own pid, which is certainly running during the call.
  const std::string live = key + "_1.tmp." + std::to_string(::getpid()) + ".0";
  ArtifactDir dir;
  dir.write(key + "_0", "payload");
  dir.write(dead, "half");
  dir.write(live, "in flight");
  artifacts::ArtifactMap map;
  // Later runs leave temporaries to the first run.
  EXPECT_EQ(evict_disk_artifacts(dir.path(), map, kGiB, DiskRun::Later).temporaries_removed, 0u);
  EXPECT_TRUE(fs::exists(dir / dead));
  // The 1 GiB budget is far above these few bytes, so only the clearing of temporaries can remove
  // a file here.
  const DiskCollected first = evict_disk_artifacts(dir.path(), map, kGiB, DiskRun::First);
  EXPECT_EQ(first.temporaries_removed, 1u);
  EXPECT_EQ(names_in(dir.fs()), (std::vector<std::string>{key + "_0", live}));
}

} // namespace
} // namespace kestrum_daemon::artifacts
