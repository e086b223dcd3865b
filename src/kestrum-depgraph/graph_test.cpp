/*
 * Drives a dependency graph through its life cycle: a compile context is registered under a key,
 * an update stores the includes a scan found together with the hashes of the inputs, and checks
 * then compare that entry with current hashes. A verdict draws on two separate sources, a
 * predicate that says which paths changed and a map of current hashes, and the tests vary them
 * independently. Registration has to come before an update, and an update has to find every hash
 * before it yields an artifact key. Later tests cover trimming, path sharing, the change journal
 * and concurrent use, reading results back through entry copies and counters.
 */
#include "kestrum-depgraph/graph.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "kestrum-fscache/clock.hpp"

using namespace kestrum_depgraph::graph;
using kestrum_depgraph::context::CompileContext;
using kestrum_depgraph::scanner::ScanResult;
using Kind = CheckVerdict::Kind;

namespace {

// Equal text gives an equal hash, so a test "edits" a file by hashing another string, such as "a
// v2" in place of "a".
ContentHash h(std::string_view text) {
  return kestrum_hash::hash_bytes(text);
}

// The define is the same for all contexts built here, so two of them differ just in source and
// force includes. That lets a test rebuild a context in another graph and expect the same key.
CompileContext ctx(std::string source, std::vector<NormalizedPath> force = {}) {
  CompileContext c;
  c.source_file = NormalizedPath(source);
  c.force_includes = std::move(force);
  c.defines = {"X=1"};
  return c;
}

// The final false means no computed includes; with true the check would answer NeedsPreprocessor
// instead of comparing keys.
ScanResult scan(std::vector<NormalizedPath> includes) {
  return ScanResult{std::move(includes), {}, false};
}

// Eight hex digits, the first four bytes of the hash, are what the reason strings print for a key.
std::string hex8(const ContentHash& k) {
  return k.to_hex().substr(0, 8);
}

// With this predicate no path is reported as changed, so the verdict rests on the entry's state
// and the hashes passed in.
auto never = [](const NormalizedPath&) { return false; };

// A graph with one updated context: /p/main.c including /p/a.h and /p/b.h, forcing /p/f.h.
struct Fixture {
  DepGraph graph;
  ContentHash key;
  CurrentHashes hashes{
      {"/p/main.c", h("main")}, {"/p/a.h", h("a")}, {"/p/b.h", h("b")}, {"/p/f.h", h("f")}};
  // Key returned by the fixture's update. It has a value because `hashes` covers all four inputs;
  // one missing hash would leave it empty.
  std::optional<ContentHash> stored;

  // The context must be registered first: an update under an unknown key returns nothing and
  // stores no entry.
  Fixture() {
    key = graph.register_context(ctx("/p/main.c", {"/p/f.h"}));
    stored = graph.update_context(key, scan({"/p/a.h", "/p/b.h"}), hashes);
  }
  // Returns a copy, so what a test reads is a snapshot that later checks do not alter. The key
  // must still be registered, since the optional is dereferenced unchecked.
  ContextEntry entry() const { return *graph.contexts().get(key); }
};

} // namespace

// Pins the exact byte layout, because changing a separator or the order would change all keys. The
// input is a tag, the context key, then path and hash for each pair, with a zero byte after each
// item. The pairs are given as z, a, m but hashed as a, m, z.
TEST(ArtifactKey, HashesTheDocumentedBytesInPathOrder) {
  ContentHash context_key = h("context");
  std::vector<FilePair> pairs{{"/z/last.h", h("1")}, {"/a/first.c", h("2")}, {"/m/mid.h", h("3")}};
  std::string bytes = std::string("kestrum-artifact-key-v1") + '\0';
  // The length 32 is passed explicitly because a raw hash may contain zero bytes, which would end
  // a C string early.
  bytes.append(reinterpret_cast<const char*>(context_key.bytes.data()), 32).push_back('\0');
  for (auto [path, hash] : std::vector<std::pair<std::string, ContentHash>>{
           {"/a/first.c", h("2")}, {"/m/mid.h", h("3")}, {"/z/last.h", h("1")}}) {
    bytes.append(path).push_back('\0');
    bytes.append(reinterpret_cast<const char*>(hash.bytes.data()), 32).push_back('\0');
  }
  // Copied before the first call because artifact_key sorts its argument in place; a later copy
  // would just be the sorted list backwards.
  auto reversed = std::vector<FilePair>(pairs.rbegin(), pairs.rend());
  EXPECT_EQ(artifact_key(context_key, pairs), kestrum_hash::hash_bytes(bytes));
  EXPECT_EQ(artifact_key(context_key, reversed), kestrum_hash::hash_bytes(bytes));
  // Shows the side effect on the caller's vector: "/z/last.h" was in front before the call.
  EXPECT_EQ(pairs.front().first, NormalizedPath("/a/first.c"));
  // A path that is a prefix of another sorts first.
  std::vector<FilePair> prefix{{"/a/bc", h("x")}, {"/a/b", h("y")}};
  artifact_key(context_key, prefix);
  EXPECT_EQ(prefix.front().first.path(), "/a/b");
}

TEST(DepGraph, RegisterKeepsTheFirstEntryUntouched) {
  DepGraph g;
  auto key = g.register_context(ctx("/p/main.c"));
  EXPECT_EQ(key, ctx("/p/main.c").context_key());
  EXPECT_TRUE(g.is_cold(key));
  auto first = *g.contexts().get(key);
  CompileContext other = ctx("/p/other.c");
  // Registering a different context under a key already in use returns the key and changes
  // nothing, so the source stays main.c and even last_used is not refreshed.
  EXPECT_EQ(g.register_with_key(key, other), key);
  auto again = *g.contexts().get(key);
  EXPECT_EQ(again.context.source_file, NormalizedPath("/p/main.c"));
  EXPECT_EQ(again.last_used, first.last_used);
  EXPECT_EQ(again.state, ContextState::Cold);
  EXPECT_EQ(g.get_includes(key), std::vector<NormalizedPath>{});
  // An unknown key gives no list at all, whereas a registered context that was not yet updated
  // gives an empty one.
  EXPECT_FALSE(g.get_includes(h("unknown")).has_value());
  EXPECT_TRUE(g.is_cold(h("unknown")));
}

TEST(DepGraph, ColdVerdictsAndTheirReasons) {
  DepGraph g;
  auto unknown = g.check(h("unknown"), never, {});
  EXPECT_EQ(unknown.kind, Kind::Cold);
  EXPECT_EQ(unknown.reason, "context_key not registered");

  auto key = g.register_context(ctx("/p/main.c"));
  // An update that meets a missing hash keeps the discovery but leaves the entry cold.
  EXPECT_FALSE(g.update_context(key, scan({"/p/a.h"}), {{"/p/main.c", h("main")}}).has_value());
  EXPECT_EQ(g.get_includes(key), std::vector<NormalizedPath>{"/p/a.h"});
  EXPECT_TRUE(g.is_cold(key));
  // The hash map is empty here, yet the reason speaks of the missing update: the cold state is
  // judged before any hash is looked up.
  auto never_updated = g.check(key, never, {});
  EXPECT_EQ(never_updated.kind, Kind::Cold);
  EXPECT_EQ(never_updated.reason, "context never updated (state=Cold)");
  EXPECT_FALSE(g.update_context(h("unknown"), scan({}), {}).has_value());

  auto s = g.stats();
  // Both cold checks count as checks and as misses, including the one for an unknown key. The
  // failed updates count as neither.
  EXPECT_EQ(s.checks, 2u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.hits, 0u);
  EXPECT_EQ(s.contexts, 1u);
}

TEST(DepGraph, MissingHashesNameTheFirstMissingInput) {
  struct Case {
    std::string drop;
    std::string reason;
  };
  // Each case drops one of the three kinds of input, and each kind has its own wording in the
  // reason. The fast path gives no key in these cases either.
  for (const auto& c : std::vector<Case>{{"/p/main.c", "source hash missing: /p/main.c"},
                                         {"/p/b.h", "header hash missing: /p/b.h"},
                                         {"/p/f.h", "force-include hash missing: /p/f.h"}}) {
    Fixture f;
    auto hashes = f.hashes;
    hashes.erase(NormalizedPath(c.drop));
    auto v = f.graph.check(f.key, never, hashes);
    EXPECT_EQ(v.kind, Kind::Cold);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_FALSE(f.graph.check_fast_key(f.key, hashes).has_value());
  }
}

TEST(DepGraph, HitSourceChangedAndHeadersChanged) {
  Fixture f;
  ASSERT_TRUE(f.stored.has_value());
  EXPECT_FALSE(f.graph.is_cold(f.key));
  // Unchanged inputs reproduce the stored key: the short reason.
  auto hit = f.graph.check(f.key, never, f.hashes);
  EXPECT_EQ(hit.kind, Kind::Hit);
  EXPECT_EQ(hit.artifact_key, f.stored);
  EXPECT_EQ(hit.reason, "hit: artifact_key=" + hex8(*f.stored));

  // A changed source with unchanged headers still carries a key; repeating gives a plain hit.
  auto hashes = f.hashes;
  hashes[NormalizedPath("/p/main.c")] = h("main v2");
  auto source_only = [](const NormalizedPath& p) { return p == NormalizedPath("/p/main.c"); };
  auto sc = f.graph.check(f.key, source_only, hashes);
  EXPECT_EQ(sc.kind, Kind::SourceChanged);
  EXPECT_EQ(sc.reason, "source content changed");
  ASSERT_TRUE(sc.artifact_key.has_value());
  EXPECT_NE(sc.artifact_key, f.stored);
  // The check stored the new key in the entry, which is why repeating it with the same hashes
  // gives the short reason.
  EXPECT_EQ(f.entry().artifact_key, sc.artifact_key);
  auto again = f.graph.check(f.key, never, hashes);
  EXPECT_EQ(again.kind, Kind::Hit);
  EXPECT_EQ(again.reason, "hit: artifact_key=" + hex8(*sc.artifact_key));

  // Changed headers win over a changed source; force includes count as headers.
  auto everything = [](const NormalizedPath&) { return true; };
  auto hc = f.graph.check(f.key, everything, hashes);
  EXPECT_EQ(hc.kind, Kind::HeadersChanged);
  EXPECT_EQ(hc.reason, "headers changed: [/p/a.h, /p/b.h, /p/f.h]");
  EXPECT_EQ(hc.changed_headers, (std::vector<NormalizedPath>{"/p/a.h", "/p/b.h", "/p/f.h"}));
  EXPECT_FALSE(hc.artifact_key.has_value());
  EXPECT_EQ(f.entry().state, ContextState::Drifted);
  // Drifted checks like Updated.
  EXPECT_EQ(f.graph.check(f.key, never, hashes).kind, Kind::Hit);

  auto s = f.graph.stats();
  // Five checks ran: the first hit, the source change, its repeat, the header change and the last
  // hit. SourceChanged counts as a hit because it carries a key, so just the header change is a
  // miss.
  EXPECT_EQ(s.checks, 5u);
  EXPECT_EQ(s.hits, 4u);
  EXPECT_EQ(s.misses, 1u);
}

TEST(DepGraph, NeedsPreprocessorForComputedIncludes) {
  DepGraph g;
  auto key = g.register_context(ctx("/p/main.c"));
  // The update succeeds and returns a key although an include is unresolved. The later check still
  // refuses a hit, because matching hashes say nothing about a header whose name only the
  // preprocessor can work out.
  ASSERT_TRUE(g.update_context(key, ScanResult{{}, {"gen.h"}, true}, {{"/p/main.c", h("m")}}));
  auto v = g.check(key, never, {{"/p/main.c", h("m")}});
  EXPECT_EQ(v.kind, Kind::NeedsPreprocessor);
  EXPECT_EQ(v.reason, "has computed includes, needs preprocessor");
  EXPECT_FALSE(g.check_fast_key(key, {{"/p/main.c", h("m")}}).has_value());
  EXPECT_EQ(g.contexts().get(key)->unresolved_includes, std::vector<std::string>{"gen.h"});
}

TEST(DepGraph, FirstCheckAfterUpdateNamesTheDrift) {
  Fixture f;
  // A header's content changed while the predicate saw nothing: a hit under the new key, with
  // the long reason naming the drifted file.
  auto hashes = f.hashes;
  hashes[NormalizedPath("/p/b.h")] = h("b v2");
  auto v = f.graph.check(f.key, never, hashes);
  ASSERT_EQ(v.kind, Kind::Hit);
  EXPECT_EQ(v.reason, fmt::format("hit: artifact_key={} (first check after update, was={}, "
                                  "files=4, drifted=[b.h])",
                                  hex8(*v.artifact_key), hex8(*f.stored)));
  // The long-reason check also replaced the stored hashes with the current ones, so the next check
  // finds no drift and gives the short reason.
  EXPECT_EQ(f.entry().last_file_hashes.size(), 4u);
  EXPECT_EQ(f.graph.check(f.key, never, hashes).reason,
            "hit: artifact_key=" + hex8(*v.artifact_key));

  // Seven drifted files: five are named, new ones marked; an update that met a missing hash
  // kept its new include list but not the hashes.
  std::vector<NormalizedPath> many{"/p/a.h", "/p/b.h"};
  // Gives eight includes, so with the source and the force include there are ten files. Seven
  // drifted: a.h and the six new ones. b.h is absent because the previous check already stored its
  // second version.
  for (int i = 1; i <= 6; ++i) many.emplace_back(fmt::format("/p/n{}.h", i));
  EXPECT_FALSE(f.graph.update_context(f.key, scan(many), f.hashes).has_value());
  for (int i = 1; i <= 6; ++i)
    hashes[NormalizedPath(fmt::format("/p/n{}.h", i))] = h(std::to_string(i));
  hashes[NormalizedPath("/p/a.h")] = h("a v2");
  auto drift = f.graph.check(f.key, never, hashes);
  EXPECT_EQ(drift.reason,
            fmt::format("hit: artifact_key={} (first check after update, was={}, files=10, "
                        "drifted=[a.h,n1.h(new),n2.h(new),n3.h(new),n4.h(new)])",
                        hex8(*drift.artifact_key), hex8(*v.artifact_key)));

  // No stored key: "was=none", and with no old hashes no drift list.
  f.graph.contexts().write(f.key, [](ContextEntry& e) {
    // Both fields are cleared since they feed different parts of the reason: the key gives the
    // "was=" text and the old hashes give the drift list.
    e.artifact_key.reset();
    e.last_file_hashes.clear();
  });
  auto fresh = f.graph.check(f.key, never, hashes);
  EXPECT_EQ(fresh.reason, fmt::format("hit: artifact_key={} (first check after update, was=none, "
                                      "files=10)",
                                      hex8(*fresh.artifact_key)));
}

TEST(DepGraph, LoneSourceHasOnePair) {
  DepGraph g;
  auto key = g.register_context(ctx("/p/solo.c"));
  CurrentHashes hashes{{"/p/solo.c", h("s")}};
  ASSERT_TRUE(g.update_context(key, scan({}), hashes));
  // Just the key is dropped and the old hash stays. As it equals the current one, the reason ends
  // after the file count without a drift list.
  g.contexts().write(key, [](ContextEntry& e) { e.artifact_key.reset(); });
  EXPECT_TRUE(g.check(key, never, hashes).reason.ends_with("was=none, files=1)"));
}

TEST(DepGraph, CheckUnitDecidesAlikeWithoutReasons) {
  Fixture f;
  auto hashes = f.hashes;
  hashes[NormalizedPath("/p/a.h")] = h("a v2");
  auto unit = f.graph.check_unit(f.key, never, hashes);
  EXPECT_EQ(unit.kind, Kind::Hit);
  EXPECT_TRUE(unit.reason.empty());
  // The new key is stored, the old hash list kept.
  EXPECT_EQ(f.entry().artifact_key, unit.artifact_key);
  // The copy is needed: entry() returns a temporary, and begin() and end() taken from two separate
  // calls would belong to different, already destroyed vectors.
  auto old_hashes = f.entry().last_file_hashes;
  EXPECT_EQ(std::find_if(old_hashes.begin(), old_hashes.end(),
                         [](const FilePair& p) { return p.first == NormalizedPath("/p/a.h"); })
                ->second,
            h("a"));
  auto everything = [](const NormalizedPath&) { return true; };
  auto hc = f.graph.check_unit(f.key, everything, hashes);
  EXPECT_EQ(hc.kind, Kind::HeadersChanged);
  // Two scanned headers and the force include make three; the changed source is not listed.
  EXPECT_EQ(hc.changed_headers.size(), 3u);
  EXPECT_TRUE(hc.reason.empty());
  EXPECT_EQ(f.graph.check_unit(h("unknown"), never, hashes).kind, Kind::Cold);
}

TEST(DepGraph, FastKeyMatchesOnlyTheStoredKey) {
  Fixture f;
  auto before = f.entry();
  EXPECT_EQ(f.graph.check_fast_key(f.key, f.hashes), f.stored);
  auto hashes = f.hashes;
  hashes[NormalizedPath("/p/a.h")] = h("a v2");
  EXPECT_FALSE(f.graph.check_fast_key(f.key, hashes).has_value());
  EXPECT_FALSE(f.graph.check_fast_key(h("unknown"), f.hashes).has_value());
  auto s = f.graph.stats();
  // A fast match counts as a hit but not as a check, and the two failed attempts leave all
  // counters alone. Code that derives a hit rate from these numbers must allow for more hits than
  // checks.
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.checks, 0u);
  EXPECT_EQ(s.misses, 0u);
  // A fast match does not refresh last_used, so it does not by itself protect a context from
  // trimming.
  EXPECT_EQ(f.entry().last_used, before.last_used);
  // The same key whichever operation computes it, whatever the discovery order.
  DepGraph other;
  auto key2 = other.register_context(ctx("/p/main.c", {"/p/f.h"}));
  EXPECT_EQ(other.update_context(key2, scan({"/p/b.h", "/p/a.h"}), f.hashes), f.stored);
}

TEST(DepGraph, TrimRemovesOldContextsThenUnreferencedFiles) {
  Fixture f;
  auto old_key = f.graph.register_context(ctx("/p/old.c"));
  // 25 hours back puts this context past the 24-hour limit used below, while the fixture's context
  // stays fresh.
  f.graph.contexts().write(old_key, [](ContextEntry& e) { e.last_used -= std::chrono::hours(25); });
  auto now = MonoClock::now();
  for (std::string p : {"/p/a.h", "/p/main.c", "/p/f.h", "/p/old.c", "/p/orphan.h"})
    f.graph.files().insert(NormalizedPath(p), FileNode{{}, now});
  // The result counts contexts, not files: one context goes, but two file nodes go with it. old.c
  // lost its last user and orphan.h had none, and their recent timestamp does not save them.
  EXPECT_EQ(f.graph.trim(std::chrono::hours(24)), 1u);
  EXPECT_FALSE(f.graph.contexts().contains(old_key));
  EXPECT_TRUE(f.graph.contexts().contains(f.key));
  EXPECT_EQ(f.graph.stats().files, 3u);
  EXPECT_FALSE(f.graph.files().contains(NormalizedPath("/p/orphan.h")));
  EXPECT_FALSE(f.graph.files().contains(NormalizedPath("/p/old.c")));
  // A future last use counts as age zero.
  f.graph.contexts().write(f.key, [](ContextEntry& e) { e.last_used += std::chrono::hours(1); });
  EXPECT_EQ(f.graph.trim(MonoClock::duration::zero()), 0u);
  // One hour forward and two back leave the last use an hour in the past, so an age limit of zero
  // now removes the context.
  f.graph.contexts().write(f.key, [](ContextEntry& e) { e.last_used -= std::chrono::hours(2); });
  EXPECT_EQ(f.graph.trim(MonoClock::duration::zero()), 1u);
  EXPECT_EQ(f.graph.stats().files, 0u);
}

// Paths built apart for two contexts are stored once; the stored input pairs share them too,
// and trimming the contexts lets the table drop them. Keys and verdicts are those of unshared
// paths.
TEST(DepGraph, ContextsShareTheirPathsAndTrimReleasesThem) {
  Fixture f;
  CompileContext second = ctx("/p/second.c", {NormalizedPath(std::string("/p/f.h"))});
  const auto key2 = f.graph.register_context(second);
  CurrentHashes hashes = f.hashes;
  hashes.emplace("/p/second.c", h("second"));
  auto stored2 = f.graph.update_context(
      key2, scan({NormalizedPath(std::string("/p/b.h")), NormalizedPath("/p//a.h")}), hashes);
  ASSERT_TRUE(stored2.has_value());
  const ContextEntry a = f.entry();
  // Kept in an optional so that its hold on the paths can be released later. `b` refers into it
  // and must not be used after the reset.
  std::optional<ContextEntry> held = f.graph.contexts().get(key2);
  const ContextEntry& b = *held;
  // Returns the address of the stored text, not its value, because the comparisons below must tell
  // one shared string from two equal ones. A path that is not in the list gives null.
  auto text_of = [](const ContextEntry& e, std::string_view p) {
    for (const auto& [path, hash] : e.last_file_hashes)
      if (path == p) return &path.path();
    return static_cast<const std::string*>(nullptr);
  };
  EXPECT_EQ(&a.resolved_includes[0].path(), &b.resolved_includes[1].path()); // /p/a.h
  EXPECT_EQ(&a.resolved_includes[1].path(), &b.resolved_includes[0].path()); // /p/b.h
  EXPECT_EQ(&a.context.force_includes[0].path(), &b.context.force_includes[0].path());
  // The hash pairs use the same stored strings as the include lists, and the second context's pair
  // for f.h uses the first context's.
  EXPECT_EQ(text_of(a, "/p/a.h"), &a.resolved_includes[0].path());
  EXPECT_EQ(text_of(b, "/p/f.h"), &a.context.force_includes[0].path());
  // Interning changes no key: a graph that stored unshared paths gives the same one.
  DepGraph other;
  ASSERT_EQ(other.register_context(ctx("/p/second.c", {"/p/f.h"})), key2);
  EXPECT_EQ(other.update_context(key2, scan({"/p/b.h", "/p/a.h"}), hashes), stored2);
  EXPECT_EQ(f.graph.check(key2, never, hashes).kind, Kind::Hit);

  EXPECT_EQ(f.graph.paths().size(), 5u); // two sources, three headers
  f.graph.contexts().write(key2, [](ContextEntry& e) { e.last_used -= std::chrono::hours(25); });
  EXPECT_EQ(f.graph.trim(std::chrono::hours(24)), 1u);
  EXPECT_EQ(f.graph.paths().size(), 5u); // `second` and `held` still hold the source
  second = {};
  held.reset();
  // No context is old enough to go this time; the call matters because it drops second.c from the
  // table once nothing holds it.
  f.graph.trim(std::chrono::hours(24));
  EXPECT_EQ(f.graph.paths().size(), 4u);
}

TEST(DepGraph, ClearEmptiesEverything) {
  Fixture f;
  f.graph.files().insert(NormalizedPath("/p/a.h"), FileNode{});
  // Together with the file node above, this makes the file, context, check and hit counts nonzero,
  // so the zero sum after clear() proves something.
  f.graph.check(f.key, never, f.hashes);
  f.graph.clear();
  auto s = f.graph.stats();
  EXPECT_EQ(s.files + s.contexts + s.checks + s.hits + s.misses, 0u);
}

TEST(DepGraph, ChangeJournalPredicateRelativeToTheRequestClock) {
  kestrum_fscache::ChangeJournal journal;
  Fixture f;
  for (std::string p : {"/p/main.c", "/p/a.h", "/p/b.h"}) journal.register_path(NormalizedPath(p));
  // /p/f.h was never tracked, so it counts as changed.
  std::uint64_t since = journal.current();
  // Captures `since` by reference: when it is reassigned below, the same predicate judges by the
  // new clock.
  auto changed = [&](const NormalizedPath& p) { return journal.changed_since(p, since); };
  auto untracked = f.graph.check(f.key, changed, f.hashes);
  EXPECT_EQ(untracked.kind, Kind::HeadersChanged);
  EXPECT_EQ(untracked.changed_headers, std::vector<NormalizedPath>{"/p/f.h"});

  // An edit of b.h recorded before this request began does not show as a change after its
  // clock: the verdict is a hit under the new key, naming the drift.
  Fixture g;
  journal.register_path(NormalizedPath("/p/f.h"));
  NormalizedPath b("/p/b.h");
  // Must come before the clock is read again. An edit recorded up to `since` is not a change for
  // the request, while the later advance is.
  journal.advance(std::span(&b, 1));
  since = journal.current();
  auto hashes = g.hashes;
  hashes[b] = h("b edited");
  auto v = g.graph.check(g.key, changed, hashes);
  EXPECT_EQ(v.kind, Kind::Hit);
  EXPECT_TRUE(v.reason.ends_with("files=4, drifted=[b.h])")) << v.reason;
  // An edit after the request's clock is a header change.
  journal.advance(std::span(&b, 1));
  EXPECT_EQ(g.graph.check(g.key, changed, hashes).kind, Kind::HeadersChanged);
}

TEST(DepGraph, ConcurrentRegisterCheckUpdateAndTrim) {
  DepGraph g;
  constexpr int kThreads = 8, kRounds = 300, kContexts = 16;
  // Filled before the threads start and only read by them, so it needs no lock; the graph is the
  // shared object under test.
  CurrentHashes hashes;
  for (int i = 0; i < kContexts; ++i) {
    hashes[NormalizedPath(fmt::format("/p/s{}.c", i))] = h(std::to_string(i));
    hashes[NormalizedPath(fmt::format("/p/h{}.h", i))] = h("h" + std::to_string(i));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Shifts each thread by its number so that threads meet on the same contexts with
        // different operations. As 16 and 5 share no factor, a thread pairs each context with each
        // operation within 80 rounds.
        int i = (t + r) % kContexts;
        auto key = g.register_context(ctx(fmt::format("/p/s{}.c", i)));
        std::vector<NormalizedPath> inc{
            NormalizedPath(fmt::format("/p/h{}.h", (i + 1) % kContexts))};
        switch (r % 5) {
        case 0:
          g.update_context(key, scan(inc), hashes);
          break;
        case 1:
          g.check(key, never, hashes);
          break;
        case 2:
          g.check_unit(
              key, [&](const NormalizedPath& p) { return p == inc[0]; }, hashes);
          break;
        case 3:
          g.check_fast_key(key, hashes);
          (void)g.get_includes(key);
          break;
        default:
          // The one-hour limit is far longer than the run, so trimming runs against the other
          // calls without removing a context, and all 16 remain to be counted.
          if (t == 0) g.trim(std::chrono::hours(1));
          g.stats();
        }
      }
    });
  for (auto& th : threads) th.join();
  auto s = g.stats();
  EXPECT_EQ(s.contexts, static_cast<std::uint64_t>(kContexts));
  // Two of the five branches, check and check_unit, count as checks: 8 * 300 * 2 / 5 = 960. This
  // is exact because 300 is a multiple of 5; another round count could break the equality.
  EXPECT_EQ(s.checks, static_cast<std::uint64_t>(kThreads * kRounds * 2 / 5));
  // Every check is a hit or a miss, and fast-key matches add hits of their own.
  EXPECT_GE(s.hits + s.misses, s.checks);
}
