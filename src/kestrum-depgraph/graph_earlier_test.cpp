// A context's earlier results: kept most recent first and bounded, recalled only when every input
// hashes as it did, checked again before they answer, and carried through the snapshot.
#include "kestrum-depgraph/graph.hpp"

#include <gtest/gtest.h>

#include "kestrum-depgraph/snapshot.hpp"

using namespace kestrum_depgraph::graph;
using kestrum_depgraph::context::CompileContext;
using kestrum_depgraph::scanner::ScanResult;
using Kind = CheckVerdict::Kind;

namespace {

ContentHash h(std::string_view text) {
  return kestrum_hash::hash_bytes(text);
}

auto never = [](const NormalizedPath&) { return false; };
auto nothing_exists = [](const std::string&) { return false; };

// One configure-style line: /t/conftest.c, rewritten with other includes for each test.
struct Line {
  DepGraph graph;
  ContentHash key;

  Line() {
    CompileContext c;
    c.source_file = NormalizedPath("/t/conftest.c");
    c.user = {NormalizedPath("/t/inc")};
    key = graph.register_context(std::move(c));
  }
  // The hashes of the source as `test` and of every header at the given contents.
  static CurrentHashes hashes(std::string_view test,
                              std::vector<std::pair<std::string, std::string>> headers) {
    CurrentHashes out{{NormalizedPath("/t/conftest.c"), h(test)}};
    for (auto& [path, text] : headers) out.emplace(NormalizedPath(path), h(text));
    return out;
  }
  // The compile of `test` reading the headers, stored.
  ContentHash compile(std::string_view test,
                      std::vector<std::pair<std::string, std::string>> headers) {
    std::vector<NormalizedPath> includes;
    for (const auto& [path, text] : headers) includes.emplace_back(path);
    auto stored = graph.update_context(key, ScanResult{includes, {}, false},
                                       hashes(test, std::move(headers)));
    EXPECT_TRUE(stored.has_value());
    return *stored;
  }
  ContextEntry entry() const { return *graph.contexts().get(key); }
  std::vector<ContentHash> earlier_keys() const {
    std::vector<ContentHash> out;
    for (const auto& past : entry().earlier) out.push_back(past.stored.artifact_key);
    return out;
  }
  // The recall the daemon makes after a miss: the earlier results' includes hashed, then asked.
  std::optional<ContentHash> recall(const CurrentHashes& hashes) {
    const auto source = hashes.find(NormalizedPath("/t/conftest.c"));
    if (!graph.earlier_includes(key, source->second)) return std::nullopt;
    return graph.recall(key, hashes);
  }
};

} // namespace

TEST(EarlierResults, ALineBackAtAnEarlierStateRecallsItsResult) {
  Line line;
  const auto k1 = line.compile("test 1", {{"/t/inc/stdio.h", "stdio"}});
  const auto k2 = line.compile("test 2", {{"/t/inc/stdlib.h", "stdlib"}});
  const auto k3 = line.compile("test 3", {{"/t/inc/stdio.h", "stdio"}, {"/t/inc/x.h", "x"}});
  EXPECT_EQ(line.earlier_keys(), (std::vector<ContentHash>{k2, k1}));

  // Test 1 again: the current result's key is not test 1's; the earlier one is.
  const CurrentHashes again = Line::hashes("test 1", {{"/t/inc/stdio.h", "stdio"}});
  EXPECT_EQ(line.graph.earlier_includes(line.key, h("test 1")),
            std::vector<NormalizedPath>{"/t/inc/stdio.h"});
  EXPECT_EQ(line.recall(again), k1);
  auto e = line.entry();
  EXPECT_EQ(e.resolved_includes, std::vector<NormalizedPath>{"/t/inc/stdio.h"});
  EXPECT_EQ(e.artifact_key, k1);
  EXPECT_EQ(e.stored->artifact_key, k1);
  // The result put aside comes first, the recalled one left the list.
  EXPECT_EQ(line.earlier_keys(), (std::vector<ContentHash>{k3, k2}));

  // Nothing watched its places while it was put aside: no hit until they are looked at.
  EXPECT_EQ(e.shadow, ShadowCheck::Unchecked);
  EXPECT_FALSE(line.graph.check_fast_key(line.key, again).has_value());
  EXPECT_EQ(line.graph.check(line.key, never, again).reason, "include shadowing not checked");
  EXPECT_EQ(line.graph.verify_shadowing(line.key, nothing_exists), ShadowCheck::Clear);
  EXPECT_EQ(line.graph.check_fast_key(line.key, again), k1);

  // And test 2 after it, then test 3.
  EXPECT_EQ(line.recall(Line::hashes("test 2", {{"/t/inc/stdlib.h", "stdlib"}})), k2);
  EXPECT_EQ(line.earlier_keys(), (std::vector<ContentHash>{k1, k3}));
  EXPECT_EQ(line.recall(Line::hashes("test 3", {{"/t/inc/stdio.h", "stdio"}, {"/t/inc/x.h", "x"}})),
            k3);
}

TEST(EarlierResults, NoInputMayDifferFromWhatTheResultWasStoredWith) {
  Line line;
  const auto k1 = line.compile("test 1", {{"/t/inc/a.h", "a v1"}, {"/t/inc/b.h", "b"}});
  line.compile("test 2", {});
  struct Case {
    std::string what;
    CurrentHashes hashes;
  };
  for (const auto& c : std::vector<Case>{
           {"a header changed",
            Line::hashes("test 1", {{"/t/inc/a.h", "a v2"}, {"/t/inc/b.h", "b"}})},
           {"a header has no hash (gone)", Line::hashes("test 1", {{"/t/inc/a.h", "a v1"}})},
           {"the source changed",
            Line::hashes("test 1 edited", {{"/t/inc/a.h", "a v1"}, {"/t/inc/b.h", "b"}})},
       }) {
    EXPECT_FALSE(line.recall(c.hashes).has_value()) << c.what;
    EXPECT_EQ(line.entry().earlier.size(), 1u) << c.what;
  }
  EXPECT_EQ(line.recall(Line::hashes("test 1", {{"/t/inc/a.h", "a v1"}, {"/t/inc/b.h", "b"}})), k1);
}

TEST(EarlierResults, MostRecentFirstBoundedAndEachKeyOnce) {
  Line line;
  std::vector<ContentHash> keys;
  const std::size_t n = kEarlierResults + 8;
  for (std::size_t i = 0; i < n; ++i)
    keys.push_back(line.compile(fmt::format("test {}", i), {{"/t/inc/a.h", "a"}}));
  const auto earlier = line.earlier_keys();
  ASSERT_EQ(earlier.size(), kEarlierResults);
  EXPECT_EQ(earlier.front(), keys[n - 2]);
  EXPECT_EQ(earlier.back(), keys[n - 1 - kEarlierResults]);
  EXPECT_EQ(line.graph.stats().earlier_results, kEarlierResults);
  // Results that differ only in the source share their header set.
  const auto e = line.entry();
  EXPECT_EQ(e.earlier.front().inputs, e.earlier.back().inputs);
  // The oldest one dropped is gone; the oldest one kept is there.
  const auto dropped =
      Line::hashes(fmt::format("test {}", n - 2 - kEarlierResults), {{"/t/inc/a.h", "a"}});
  EXPECT_FALSE(line.recall(dropped).has_value());
  const auto kept =
      Line::hashes(fmt::format("test {}", n - 1 - kEarlierResults), {{"/t/inc/a.h", "a"}});
  EXPECT_EQ(line.recall(kept), keys[n - 1 - kEarlierResults]);

  // A result stored again (its artifact was lost) is current once, not also earlier.
  Line twice;
  const auto a = twice.compile("a", {});
  const auto b = twice.compile("b", {});
  EXPECT_EQ(twice.compile("a", {}), a);
  EXPECT_EQ(twice.earlier_keys(), std::vector<ContentHash>{b});
  EXPECT_EQ(twice.compile("a", {}), a);
  EXPECT_EQ(twice.earlier_keys(), std::vector<ContentHash>{b});
}

TEST(EarlierResults, AResultWithComputedIncludesIsNotKept) {
  Line line;
  line.graph.update_context(line.key, ScanResult{{}, {}, true}, Line::hashes("macro", {}));
  line.compile("plain", {});
  EXPECT_TRUE(line.entry().earlier.empty());
}

TEST(EarlierResults, TheSnapshotKeepsThemSharedAndInOrder) {
  namespace snapshot = kestrum_depgraph::snapshot;
  Line line;
  const auto k1 = line.compile("test 1", {{"/t/inc/a.h", "a"}});
  const auto k2 = line.compile("test 2", {{"/t/inc/a.h", "a"}});
  const auto k3 = line.compile("test 3", {{"/t/inc/b.h", "b"}});
  line.graph.contexts().write(line.key, [](ContextEntry& e) {
    // The places of an earlier result travel with it.
    auto in = std::make_shared<ResultInputs>(*e.earlier[0].inputs);
    in->probes = {{NormalizedPath("/t/inc/config.h"), false}};
    in->shadow_present = {"/t/stdio.h"};
    e.earlier[0].inputs = in;
    e.earlier[1].inputs = in;
  });
  line.compile("test 4", {});
  const auto file = snapshot::encode(snapshot::to_snapshot(line.graph, 1));
  ASSERT_TRUE(file.has_value());
  auto decoded = snapshot::decode(*file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->contexts.size(), 1u);
  const auto& records = decoded->contexts[0].earlier;
  ASSERT_EQ(records.size(), 3u);
  // The third shares the second's inputs and is written without them.
  EXPECT_EQ(records[1].inputs_of, 0u);
  EXPECT_EQ(records[2].inputs_of, 2u);
  EXPECT_TRUE(records[2].resolved_includes.empty());
  EXPECT_EQ(records[1].resolved_includes, std::vector<std::string>{"/t/inc/a.h"});
  auto loaded = snapshot::from_snapshot(std::move(*decoded));
  const auto e = *loaded->contexts().get(line.key);
  ASSERT_EQ(e.earlier.size(), 3u);
  EXPECT_EQ(e.earlier[0].stored.artifact_key, k3);
  EXPECT_EQ(e.earlier[1].stored.artifact_key, k2);
  EXPECT_EQ(e.earlier[2].stored.artifact_key, k1);
  EXPECT_EQ(e.earlier[1].inputs, e.earlier[2].inputs);
  EXPECT_EQ(*e.earlier[1].inputs, *line.entry().earlier[1].inputs);
  EXPECT_EQ(e.earlier[2].stored.source_hash, h("test 1"));
  EXPECT_EQ(e.stored, line.entry().stored);
  // And after the restart the line still goes back.
  const auto again = Line::hashes("test 2", {{"/t/inc/a.h", "a"}});
  ASSERT_TRUE(loaded->earlier_includes(line.key, h("test 2")).has_value());
  EXPECT_EQ(loaded->recall(line.key, again), k2);
  EXPECT_EQ(loaded->contexts().get(line.key)->probes, e.earlier[1].inputs->probes);

  // An earlier result naming a later one (or itself) for its inputs fails validation.
  snapshot::Snapshot bad = snapshot::to_snapshot(line.graph, 1);
  bad.contexts[0].earlier[1].inputs_of = 2;
  const auto bad_file = snapshot::encode(bad);
  ASSERT_TRUE(bad_file.has_value());
  const auto rejected = snapshot::decode(*bad_file);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().message().starts_with("corrupt depgraph file: validation: "));
}
