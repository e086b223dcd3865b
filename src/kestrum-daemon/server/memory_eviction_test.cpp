#include "kestrum-daemon/server/memory_eviction.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "kestrum-daemon/server/artifact_tasks.hpp"
#include "platform/runtime.hpp"
#include "testing/panic_recorder.hpp"

namespace kestrum_daemon::server {
namespace {

using artifacts::CachedArtifact;
using artifacts::ninety_percent;
using kestrum_core::NormalizedPath;
using kestrum_depgraph::context::CompileContext;
using kestrum_depgraph::graph::CurrentHashes;
using kestrum_depgraph::graph::DepGraph;
using kestrum_hash::ContentHash;
using toolchain::FastKeyEntry;
using toolchain::RequestEntry;
using Clock = std::chrono::steady_clock;

ContentHash h(std::string_view text) {
  return kestrum_hash::hash_bytes(text);
}

// Real structures, filled through their own interfaces.
struct Structures {
  artifacts::testing::ArtifactDir dir;
  kestrum_fscache::CacheSystem cache;
  DepGraph graph;
  toolchain::FastKeyMap fast;
  toolchain::RequestMap requests;
  artifacts::ArtifactMap artifacts;

  MemoryStructures view() { return {cache, graph, fast, requests, artifacts}; }

  // `n` files looked up (metadata entries) and tracked (journal entries).
  void files(int n) {
    std::vector<NormalizedPath> paths;
    for (int i = 0; i < n; ++i) {
      const std::string name = "f" + std::to_string(i) + ".h";
      dir.write(name, name);
      paths.emplace_back(dir / name);
      ASSERT_TRUE(cache.lookup_since(paths.back(), 0));
    }
    cache.register_tracked(paths);
  }
  void context(const std::string& source) {
    CompileContext c;
    c.source_file = NormalizedPath(source);
    const ContentHash key = graph.register_context(c);
    const CurrentHashes hashes{{NormalizedPath(source), h(source)}, {"/p/a.h", h("a")}};
    ASSERT_TRUE(graph.update_context(key, {{"/p/a.h"}, {}, false}, hashes));
  }
  void file_nodes(int n) {
    for (int i = 0; i < n; ++i)
      graph.files().insert(NormalizedPath("/p/n" + std::to_string(i) + ".h"), {});
  }
  void fast_keys(int n, Clock::time_point at = Clock::now()) {
    for (int i = 0; i < n; ++i) fast.insert(h("ctx" + std::to_string(i)), {"k", at, 0});
  }
  void request_entries(int n) {
    for (int i = 0; i < n; ++i)
      requests.insert(h("req" + std::to_string(i)), RequestEntry{"/p/a.c", "/p/a.o", h("c")});
  }
  void artifact_entries(int n) {
    for (int i = 0; i < n; ++i)
      artifacts.insert(
          std::to_string(i),
          CachedArtifact::from_index(kestrum_artifact::ArtifactIndex::create({}, {}, {}, {}, 0)));
  }
};

TEST(MemoryEvictionTest, NinetyPercentOfTheDefaultBudgets) {
  EXPECT_EQ(ninety_percent(1'073'741'824), 966'367'641u);
  EXPECT_EQ(ninety_percent(10'737'418'240), 9'663'676'416u);
}

TEST(MemoryEvictionTest, EstimateWeighsEveryStructureAndEqualBudgetRemovesNothing) {
  Structures s;
  s.files(3);
  s.context("/p/main.c");
  s.file_nodes(2);
  s.fast_keys(2);
  s.request_entries(2);
  s.artifact_entries(1);
  const std::uint64_t nodes = s.graph.stats().files;
  ASSERT_GT(nodes, 0u);
  const std::uint64_t expected =
      7 + 400 * 3 + 280 * 3 + 600 * nodes + 2048 * 1 + 200 * 2 + 400 * 2 + 200 * 1;
  EXPECT_EQ(estimate_memory(s.view(), 7), expected);
  EXPECT_EQ(evict_to_budget(expected, s.view(), 7), Freed{});
  EXPECT_EQ(s.fast.size(), 2u);
  EXPECT_EQ(s.requests.size(), 2u);
}

// An artifact whose payload files are written: `bytes` of one output held in memory, as a hit
// leaves them, last hit `age` ago.
CachedArtifact loaded_artifact(std::size_t bytes, Clock::duration age) {
  kestrum_protocol::ArtifactData data;
  data.outputs.push_back({"a.o", platform::SharedBytes::copy_of(std::string(bytes, 'x'))});
  CachedArtifact a = CachedArtifact::from_artifact_data(data, std::nullopt);
  a.index.seal_payloads(*a.payloads);
  a.last_access = Clock::now() - age;
  return a;
}

// What hits load back from the payload files stays in memory until the budget wants it: it
// counts toward the estimate and goes first, least recently hit first, as far as the excess
// asks. Payloads still only in memory (no files yet) are counted by their persist job instead,
// and stay.
TEST(MemoryEvictionTest, StageOneDropsLoadedPayloadsLeastRecentlyHitFirst) {
  Structures s;
  s.artifacts.insert("old", loaded_artifact(4000, std::chrono::hours(3)));
  s.artifacts.insert("mid", loaded_artifact(4000, std::chrono::hours(2)));
  s.artifacts.insert("new", loaded_artifact(4000, std::chrono::hours(1)));
  kestrum_protocol::ArtifactData fresh;
  fresh.outputs.push_back({"f.o", platform::SharedBytes::copy_of(std::string(9000, 'y'))});
  s.artifacts.insert("fresh", CachedArtifact::from_artifact_data(fresh, std::nullopt));
  s.fast_keys(1);
  EXPECT_EQ(loaded_payload_bytes(s.artifacts), 12000u);
  const std::uint64_t estimate = estimate_memory(s.view(), 0);
  EXPECT_EQ(estimate, 12000u + 4 * 200 + 200);
  // 90 % of the budget leaves an excess that one list does not cover, two do.
  const std::uint64_t budget = (estimate - 5000) * 10 / 9;
  const Freed freed = evict_to_budget(budget, s.view(), 0);
  EXPECT_EQ(freed, (Freed{8000, 2}));
  const auto holds = [&](const std::string& key) {
    return s.artifacts.read(key, [](const CachedArtifact& a) { return a.payloads != nullptr; })
        .value_or(false);
  };
  EXPECT_FALSE(holds("old"));
  EXPECT_FALSE(holds("mid"));
  EXPECT_TRUE(holds("new"));
  EXPECT_TRUE(holds("fresh"));
  EXPECT_EQ(s.artifacts.size(), 4u) << "the entries stay";
  EXPECT_EQ(s.fast.size(), 1u) << "the payloads covered it";
}

TEST(MemoryEvictionTest, StageTwoEmptiesBothFastPathsEvenWhenAFewWouldDo) {
  Structures s;
  s.files(3);
  s.fast_keys(5);
  s.request_entries(3);
  const std::uint64_t e = estimate_memory(s.view(), 0);
  // Excess about a tenth of the estimate: one entry would cover it, all go.
  EXPECT_EQ(evict_to_budget(e - 1, s.view(), 0), (Freed{200 * 5 + 400 * 3, 8}));
  EXPECT_TRUE(s.fast.empty());
  EXPECT_TRUE(s.requests.empty());
  EXPECT_EQ(s.cache.metadata.len(), 3u); // covered: stage 2 not reached
}

TEST(MemoryEvictionTest, StageThreeTakesAtLeastOneEntryAndStopsWhenItCovers) {
  Structures s;
  s.files(3);
  s.context("/p/main.c");
  const std::uint64_t e = estimate_memory(s.view(), 0);
  ASSERT_LT(e - ninety_percent(e - 1), 400u * 2); // under two entries' worth
  const Freed freed = evict_to_budget(e - 1, s.view(), 0);
  EXPECT_EQ(freed, (Freed{400 + 280, 2}));
  EXPECT_EQ(s.cache.metadata.len(), 2u);
  EXPECT_EQ(s.graph.stats().contexts, 1u); // stage 3 not reached
}

TEST(MemoryEvictionTest, StageFourTrimsTheGraphWhenMetadataDidNotCover) {
  Structures s;
  s.files(1);
  s.context("/p/main.c");
  s.context("/p/other.c");
  s.file_nodes(3);
  const std::uint64_t nodes = s.graph.stats().files;
  ASSERT_EQ(nodes, 3u);
  const Freed freed = evict_to_budget(0, s.view(), 0);
  EXPECT_EQ(freed, (Freed{400 + 280 + 2048 * 2 + 600 * nodes, 2 + 2 + nodes}));
  EXPECT_EQ(s.graph.stats().contexts, 0u);
  EXPECT_TRUE(s.cache.metadata.is_empty());
}

TEST(MemoryEvictionTest, ArtifactsAndPendingBytesAreCountedButNeverEvicted) {
  Structures s;
  s.artifact_entries(10);
  // Nothing else to remove: an empty graph and an empty cache do nothing.
  EXPECT_EQ(evict_to_budget(1000, s.view(), 0), Freed{});
  EXPECT_EQ(evict_to_budget(0, s.view(), 1'000'000), Freed{});
  // Every run empties what it can and the estimate stays above the budget.
  for (int run = 0; run < 2; ++run) {
    s.fast_keys(2);
    s.files(1);
    EXPECT_EQ(evict_to_budget(1000, s.view(), 0).items, 4u);
    EXPECT_GT(estimate_memory(s.view(), 0), 1000u);
  }
  EXPECT_EQ(s.artifacts.size(), 10u);
}

TEST(MemoryEvictionTest, ExpireOlderThanRemovesByAgeOfTheCheck) {
  Structures s;
  s.fast_keys(3, Clock::now() - std::chrono::hours(2));
  s.fast.insert(h("fresh"), {"k", Clock::now(), 0});
  std::uint64_t removed = 10;
  expire_older_than(s.fast, std::chrono::hours(1), removed);
  EXPECT_EQ(removed, 13u);
  EXPECT_EQ(s.fast.size(), 1u);
  EXPECT_TRUE(s.fast.contains(h("fresh")));
}

// The task on a real runtime: no run at start, then one per interval, logged when it removed
// something.
TEST(MemoryEvictionTest, TaskRunsEveryIntervalAndLogsWhatItRemoved) {
  artifacts::testing::LogCapture log;
  platform::Runtime rt(2);
  auto state = std::make_shared<server::ServerState>();
  state->verified_contexts.insert(h("a"), {"k", Clock::now(), 0});
  state->request_map.insert(h("r"), RequestEntry{"/s.c", "/s.o", h("a")});
  asio::co_spawn(rt.executor(),
                 server::memory_eviction_task(state, std::chrono::milliseconds(20), 0),
                 asio::detached);
  EXPECT_TRUE(kestrum_testing::eventually([&] { return state->request_map.empty(); }));
  EXPECT_TRUE(state->verified_contexts.empty());
  EXPECT_TRUE(
      kestrum_testing::eventually([&] { return !log.containing("memory eviction").empty(); }));
  const std::vector<std::string> lines = log.containing("memory eviction");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kestrum_daemon::server: memory eviction freed_bytes=600 "
                          "items_removed=2"),
            std::string::npos)
      << lines[0];
  rt.shutdown();
}

} // namespace
} // namespace kestrum_daemon::server
