// The graph's guards beyond file hashes: rustc env-deps and header shadowing.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrum-core/path_util.hpp"
#include "kestrum-depgraph/graph.hpp"
#include "kestrum-depgraph/shadow.hpp"

using namespace kestrum_depgraph::graph;
using kestrum_depgraph::context::CompileContext;
using kestrum_depgraph::context::EnvList;
using kestrum_depgraph::scanner::ScanResult;
using Kind = CheckVerdict::Kind;

namespace {

ContentHash h(std::string_view text) {
  return kestrum_hash::hash_bytes(text);
}

auto never = [](const NormalizedPath&) { return false; };

struct RustcFixture {
  DepGraph graph;
  ContentHash key = h("rustc context");
  CurrentHashes hashes{{"/c/src/lib.rs", h("lib")}};

  RustcFixture() {
    CompileContext plain;
    plain.source_file = NormalizedPath("/c/src/lib.rs");
    graph.register_with_key(key, plain, ContextKind::Rustc);
  }
};

TEST(DepGraphEnvDeps, RustcContextsHitOnlyWithTheRecordedValues) {
  RustcFixture f;
  const EnvDeps deps = {{"APP_MODE", "release"}, {"UNSET_ONE", std::nullopt}};
  ASSERT_TRUE(f.graph.update_context(f.key, ScanResult{}, f.hashes, deps));

  struct Case {
    EnvList env;
    Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      {{{"APP_MODE", "release"}, {"PATH", "/bin"}}, Kind::Hit, ""},
      // The last value a name is given counts.
      {{{"APP_MODE", "debug"}, {"APP_MODE", "release"}}, Kind::Hit, ""},
      {{{"APP_MODE", "debug"}}, Kind::Cold, "env-dep changed: APP_MODE"},
      {{}, Kind::Cold, "env-dep changed: APP_MODE"},
      {{{"APP_MODE", "release"}, {"UNSET_ONE", ""}}, Kind::Cold, "env-dep changed: UNSET_ONE"},
  };
  for (const auto& c : cases) {
    auto v = f.graph.check(f.key, never, f.hashes, c.env);
    EXPECT_EQ(v.kind, c.kind) << c.reason;
    if (c.kind != Kind::Hit) {
      EXPECT_EQ(v.reason, c.reason);
    }
    EXPECT_EQ(f.graph.check_unit(f.key, never, f.hashes, c.env).kind, c.kind);
    EXPECT_EQ(f.graph.check_fast_key(f.key, f.hashes, c.env).has_value(), c.kind == Kind::Hit)
        << c.reason;
  }
}

TEST(DepGraphEnvDeps, RustcContextWithoutEnvDepsIsCold) {
  RustcFixture f;
  ASSERT_TRUE(f.graph.update_context(f.key, ScanResult{}, f.hashes));
  auto v = f.graph.check(f.key, never, f.hashes);
  EXPECT_EQ(v.kind, Kind::Cold);
  EXPECT_EQ(v.reason, "env-deps unknown (state=Cold)");
  EXPECT_FALSE(f.graph.check_fast_key(f.key, f.hashes).has_value());
  // An empty list is a list: a crate that reads no variable.
  ASSERT_TRUE(f.graph.update_context(f.key, ScanResult{}, f.hashes, EnvDeps{}));
  EXPECT_EQ(f.graph.check(f.key, never, f.hashes).kind, Kind::Hit);
}

// /w/a.c compiled with -iquote /w/q -I /w/i1 -I /w/i2 -isystem /w/sys; the headers came from i2
// and from the system directory.
struct ShadowFixture {
  DepGraph graph;
  ContentHash key;
  CurrentHashes hashes{{"/w/a.c", h("a")}, {"/w/i2/x.h", h("x")}, {"/w/sys/s.h", h("s")}};
  std::set<std::string> existing{"/w/a.c", "/w/i2/x.h", "/w/sys/s.h"};
  std::vector<std::string> asked;

  ShadowFixture() {
    CompileContext c;
    c.source_file = NormalizedPath("/w/a.c");
    c.iquote = {"/w/q"};
    c.user = {"/w/i1", "/w/i2"};
    c.system = {"/w/sys"};
    key = graph.register_context(c);
    graph.update_context(key, ScanResult{{"/w/i2/x.h", "/w/sys/s.h"}, {}, false}, hashes);
  }
  std::optional<ShadowCheck> verify() {
    return graph.verify_shadowing(key, [&](const std::string& p) {
      asked.push_back(p);
      return existing.contains(p);
    });
  }
};

TEST(DepGraphShadowing, CandidatesAreTheUserDirectoriesSearchedFirst) {
  ShadowFixture f;
  // The source's directory /w is the first that holds both (as "i2/x.h" and "sys/s.h").
  EXPECT_EQ(f.graph.contexts().get(f.key)->include_dirs, (std::vector<std::uint32_t>{0, 0}));
  const auto entry = *f.graph.contexts().get(f.key);
  const auto list = kestrum_depgraph::shadow::SearchList::of(entry.context);
  EXPECT_EQ(kestrum_depgraph::shadow::candidates(list, entry.resolved_includes, entry.include_dirs),
            (std::vector<std::string>{"/w/x.h", "/w/q/x.h", "/w/i1/x.h", "/w/s.h", "/w/q/s.h",
                                      "/w/i1/s.h", "/w/i2/s.h"}));
}

TEST(DepGraphShadowing, AnAppearedFileMakesTheContextMissUntilItsNextUpdate) {
  ShadowFixture f;
  // A compile that ran searched the directories as they are: no check is pending.
  EXPECT_EQ(f.verify(), ShadowCheck::Clear);
  EXPECT_TRUE(f.asked.empty());
  EXPECT_EQ(f.graph.check(f.key, never, f.hashes).kind, Kind::Hit);

  // A file appears in a watched user directory searched before the one in use.
  f.existing.insert("/w/i1/x.h");
  EXPECT_EQ(f.graph.mark_shadow_unchecked(NormalizedPath("/w/unrelated")), 0u);
  EXPECT_EQ(f.graph.mark_shadow_unchecked(NormalizedPath("/w/i1")), 1u);
  auto pending = f.graph.check(f.key, never, f.hashes);
  EXPECT_EQ(pending.kind, Kind::Cold);
  EXPECT_EQ(pending.reason, "include shadowing not checked");
  EXPECT_FALSE(f.graph.check_fast_key(f.key, f.hashes).has_value());

  EXPECT_EQ(f.verify(), ShadowCheck::Shadowed);
  auto shadowed = f.graph.check(f.key, never, f.hashes);
  EXPECT_EQ(shadowed.kind, Kind::HeadersChanged);
  EXPECT_EQ(shadowed.reason, "header shadowed by /w/i1/x.h");
  EXPECT_EQ(shadowed.changed_headers, (std::vector<NormalizedPath>{"/w/i1/x.h"}));
  EXPECT_EQ(f.graph.contexts().get(f.key)->state, ContextState::Drifted);

  // The recompile finds the new header; the context is clear again.
  f.hashes[NormalizedPath("/w/i1/x.h")] = h("new x");
  f.graph.update_context(f.key, ScanResult{{"/w/i1/x.h", "/w/sys/s.h"}, {}, false}, f.hashes);
  EXPECT_EQ(f.graph.check(f.key, never, f.hashes).kind, Kind::Hit);
}

TEST(DepGraphShadowing, OnlyANewNameAHeaderCouldBeFoundUnderMarksTheContext) {
  struct Row {
    const char* changed;
    bool marks;
  };
  const Row rows[] = {
      {"/w/i1/x.h", true},  // shadows i2/x.h
      {"/w/q/s.h", true},   // shadows sys/s.h
      {"/w/x.h.gch", true}, // a precompiled header gcc would take for it
      {"/w/i2", true},      // "i2/x.h" below the source's directory
      {"/w/p/opt", true},   // on the way to a place a header probe looked
      {"/w/a.o", false},    // an object beside the source
      {"/w/a.d", false},    // its depfile
      {"/w/.kestrum-restore.1.2", false},
      {"/w/i1/y.h", false},  // no include has that name
      {"/w/p/other", false}, // beside the probed place's directory, not on its way
      {"/w/sys/x.h", false}, // shadowing inside system directories is not looked for
      {"/w/unrelated/x.h", false},
  };
  for (const Row& r : rows) {
    ShadowFixture f;
    kestrum_depgraph::graph::Observed observed;
    observed.probes = {{NormalizedPath("/w/p/opt/o.h"), false}};
    observed.probe_dirs = {NormalizedPath("/w/p")};
    f.graph.update_context(f.key, ScanResult{{"/w/i2/x.h", "/w/sys/s.h"}, {}, false}, f.hashes,
                           std::nullopt, observed);
    const NormalizedPath changed[] = {NormalizedPath(r.changed)};
    EXPECT_EQ(f.graph.mark_shadow_unchecked(std::span<const NormalizedPath>(changed)),
              r.marks ? 1u : 0u)
        << r.changed;
    EXPECT_EQ(f.graph.check(f.key, never, f.hashes).kind, r.marks ? Kind::Cold : Kind::Hit)
        << r.changed;
  }
}

// Places below a subfolder of a search directory, and precompiled headers beside a system
// header or a force include: the directory each would appear in is watched (its nearest
// existing ancestor when it is missing), and a new entry there marks the context.
TEST(DepGraphShadowing, PlacesInSubfoldersAndPrecompiledHeadersAreWatchedWhereTheyWouldAppear) {
  const std::set<std::string> dirs{"/",         "/w",    "/w/src", "/w/i1",
                                   "/w/i1/sub", "/w/i2", "/w/sys", "/w/sys/sub"};
  auto nearest = [&](const std::string& place) {
    std::string at = place;
    do at = at.substr(0, std::max<std::size_t>(at.rfind('/'), 1));
    while (!dirs.contains(at));
    return at;
  };
  const std::set<std::string> files{"/w/src/a.c", "/w/sys/sub/y.h", "/w/f.h"};
  auto exists = [&](const std::string& p) { return files.contains(p); };
  struct Fixture {
    DepGraph graph;
    ContentHash key;
    CurrentHashes hashes{{"/w/src/a.c", h("a")}, {"/w/sys/sub/y.h", h("y")}, {"/w/f.h", h("f")}};
  };
  auto make = [&](Fixture& f) {
    CompileContext c;
    c.source_file = NormalizedPath("/w/src/a.c");
    c.user = {"/w/i1", "/w/i2"};
    c.system = {"/w/sys"};
    c.force_includes = {NormalizedPath("/w/f.h")};
    f.key = f.graph.register_context(c);
    f.graph.update_context(f.key, ScanResult{{"/w/sys/sub/y.h"}, {}, false}, f.hashes);
    // Checked once as after a restart: the watch directories are found again.
    ASSERT_TRUE(f.graph.mark_places_unchecked(f.key));
    ASSERT_EQ(f.graph.verify_shadowing(f.key, exists, nearest), ShadowCheck::Clear);
  };
  {
    Fixture f;
    make(f);
    const auto watched = f.graph.contexts().get(f.key)->probe_dirs;
    for (const char* d : {"/w/i1/sub", "/w/i2", "/w/sys/sub", "/w", "/w/src"})
      EXPECT_NE(std::find(watched.begin(), watched.end(), NormalizedPath(d)), watched.end()) << d;
  }
  const struct {
    const char* changed;
    bool marks;
  } rows[] = {
      {"/w/i1/sub/y.h", true},      // shadows sys/sub/y.h from a subfolder that exists
      {"/w/i1/sub/y.h.gch", true},  // as a precompiled header there
      {"/w/i2/sub", true},          // the missing subfolder appears
      {"/w/src/sub", true},         // beside the source
      {"/w/sys/sub/y.h.gch", true}, // beside the system header
      {"/w/f.h.gch", true},         // beside the force include
      {"/w/i1/sub/y.o", false},     {"/w/src/a.o", false}, {"/w/f.o", false},
  };
  for (const auto& r : rows) {
    Fixture f;
    make(f);
    const NormalizedPath changed[] = {NormalizedPath(r.changed)};
    EXPECT_EQ(f.graph.mark_shadow_unchecked(std::span<const NormalizedPath>(changed)),
              r.marks ? 1u : 0u)
        << r.changed;
  }
}

// A compile looked at its places at clock 5, then watcher batches were applied before its update
// wrote the entry: whether the update leaves the places clear depends on what the batches named
// and when, never on whether the entry as it was before the update matched them.
TEST(DepGraphShadowing, AnUpdateKeepsWhatTheWatcherToldAfterItsLook) {
  const NormalizedPath unrelated[] = {NormalizedPath("/w/a.o")};
  struct Row {
    const char* what;
    std::uint64_t looked_at;
    std::vector<const char*> changed, removed; // the batch at tick 6
    bool lost = false;                         // events were lost at tick 6 instead
    std::size_t unrelated_after = 0;           // batches of other names that followed it
    bool pending;
    std::size_t bulk = 0; // objects of other names written in the same batch
  };
  const Row rows[] = {
      {"a folder on the way to a probed place appeared", 5, {"/w/p/opt"}, {}, false, 0, true},
      {"a probed place's folder went away", 5, {}, {"/w/p/opt"}, false, 0, true},
      {"a shadowing header appeared", 5, {"/w/i1/x.h"}, {}, false, 0, true},
      {"the batch came before the look", 6, {"/w/p/opt", "/w/i1/x.h"}, {}, false, 0, false},
      {"only other names changed", 5, {"/w/a.o", "/w/i1/y.h"}, {"/w/p/other"}, false, 0, false},
      {"events were lost", 5, {}, {}, true, 0, true},
      {"the batch is no longer kept", 5, {"/w/a.o"}, {}, false, 100, true},
      {"a batch of many other names", 5, {}, {}, false, 0, false, 100},
      {"a batch of a whole tree's worth of other names", 5, {}, {}, false, 0, true, 5000},
  };
  for (const Row& r : rows) {
    ShadowFixture f;
    std::vector<NormalizedPath> changed(r.changed.begin(), r.changed.end());
    std::vector<NormalizedPath> removed(r.removed.begin(), r.removed.end());
    for (std::size_t i = 0; i < r.bulk; ++i) changed.emplace_back(fmt::format("/w/obj/o{}.o", i));
    if (r.lost)
      f.graph.apply_lost_events(6);
    else
      f.graph.apply_watch_batch(6, changed, removed);
    for (std::size_t i = 0; i < r.unrelated_after; ++i)
      f.graph.apply_watch_batch(7 + i, unrelated, {});
    Observed observed;
    observed.probes = {{NormalizedPath("/w/p/opt/o.h"), false}};
    observed.probe_dirs = {NormalizedPath("/w/p")};
    observed.looked_at = r.looked_at;
    ASSERT_TRUE(f.graph.update_context(f.key, ScanResult{{"/w/i2/x.h", "/w/sys/s.h"}, {}, false},
                                       f.hashes, std::nullopt, observed));
    const auto v = f.graph.check(f.key, never, f.hashes);
    EXPECT_EQ(v.kind, r.pending ? Kind::Cold : Kind::Hit) << r.what;
    if (r.pending) {
      EXPECT_EQ(v.reason, "include shadowing not checked") << r.what;
    }
  }
}

TEST(DepGraphShadowing, StatsEachCandidateOnceAndKeepsNoStaleAnswer) {
  ShadowFixture f;
  f.graph.mark_shadow_unchecked(NormalizedPath("/w"));
  EXPECT_EQ(f.verify(), ShadowCheck::Clear);
  EXPECT_EQ(f.asked.size(), 7u);
  // A second verification asks nothing.
  EXPECT_EQ(f.verify(), ShadowCheck::Clear);
  EXPECT_EQ(f.asked.size(), 7u);

  // An update while the stat runs wins over the answer of the stat.
  f.graph.mark_shadow_unchecked(NormalizedPath("/w"));
  auto state = f.graph.verify_shadowing(f.key, [&](const std::string&) {
    f.graph.update_context(f.key, ScanResult{{"/w/i2/x.h"}, {}, false}, f.hashes);
    return true;
  });
  EXPECT_EQ(state, ShadowCheck::Clear);
  EXPECT_FALSE(f.graph.verify_shadowing(h("unknown"), [](const std::string&) { return true; }));
}

// A check's look at the places and the batches that mark them interleave: a batch applied while
// the entry was pending for the look passed it by, so the look's "clear" must not stand when the
// batch touches its places. The entry keeps the count of watch armings the look began after.
TEST(DepGraphShadowing, ABatchAppliedDuringTheLookKeepsTheCheckPending) {
  struct Row {
    const char* what;
    std::vector<NormalizedPath> changed; // applied at tick 6, during the look
    std::optional<std::uint64_t> looked_at;
    ShadowCheck after;
  };
  const Row rows[] = {
      {"a shadowing header came after its place was looked at",
       {"/w/i1/x.h"},
       5,
       ShadowCheck::Unchecked},
      {"only other names changed", {"/w/a.o", "/w/i1/y.h"}, 5, ShadowCheck::Clear},
  };
  for (const Row& r : rows) {
    ShadowFixture f;
    f.graph.mark_shadow_unchecked(NormalizedPath("/w"));
    bool applied = false;
    const auto state = f.graph.verify_shadowing(
        f.key,
        [&](const std::string& p) {
          // The first candidate is looked at (none there), then the batch comes.
          const bool there = f.existing.contains(p);
          if (!applied) f.graph.apply_watch_batch(6, r.changed, {});
          applied = true;
          return there;
        },
        [](const std::string& p) {
          return std::string(kestrum_core::path_util::parent(p).value_or("/"));
        },
        LookStart{41, r.looked_at});
    EXPECT_EQ(state, r.after) << r.what;
    if (r.after == ShadowCheck::Clear) {
      EXPECT_EQ(f.graph.contexts().get(f.key)->places_armed_by, 41u) << r.what;
    }
    EXPECT_EQ(f.graph.check(f.key, never, f.hashes).kind,
              r.after == ShadowCheck::Clear ? Kind::Hit : Kind::Cold)
        << r.what;
  }
}

TEST(DepGraphShadowing, NestedAndRepeatedDirectories) {
  namespace shadow = kestrum_depgraph::shadow;
  CompileContext c;
  c.source_file = NormalizedPath("/src/a.c");
  c.user = {"/inc", "/inc", "/inc/sub"};
  const auto list = shadow::SearchList::of(c);
  const std::vector<NormalizedPath> includes = {"/inc/sub/y.h", "/elsewhere/z.h"};
  const auto dirs = shadow::supplying_dirs(list, includes);
  EXPECT_EQ(dirs, (std::vector<std::uint32_t>{1, shadow::kNoDirectory}));
  // Named "sub/y.h" from /inc or "y.h" from /inc/sub; a repeated directory never shadows the
  // header with itself.
  EXPECT_EQ(shadow::candidates(list, includes, dirs),
            (std::vector<std::string>{"/src/sub/y.h", "/src/y.h", "/inc/y.h"}));
}

// The directories the places lie in, found without making the places, are those of the places.
TEST(DepGraphShadowing, PlaceParentsAreTheDirectoriesOfThePlaces) {
  namespace shadow = kestrum_depgraph::shadow;
  struct Row {
    const char* what;
    std::vector<NormalizedPath> user, system;
    std::vector<NormalizedPath> includes, force;
  };
  const Row rows[] = {
      {"headers beside the source and in a user directory",
       {"/w/inc"},
       {"/usr/include"},
       {"/w/src/a.h", "/w/inc/b.h", "/usr/include/stdio.h"},
       {}},
      {"headers in subfolders, some named from nested directories",
       {"/w/inc", "/w/inc/sub"},
       {"/sys", "/sys/bits"},
       {"/w/inc/sub/x.h", "/sys/bits/y.h", "/sys/bits/deep/z.h", "/elsewhere/q.h"},
       {"/w/force/f.h"}},
      {"a directory listed twice and the root",
       {"/w/inc", "/w/inc"},
       {"/"},
       {"/w/inc/x.h", "/top.h"},
       {"/w/inc/x.h"}},
  };
  for (const Row& r : rows) {
    CompileContext c;
    c.source_file = NormalizedPath("/w/src/a.c");
    c.user = r.user;
    c.system = r.system;
    const auto list = shadow::SearchList::of(c);
    const auto dirs = shadow::supplying_dirs(list, r.includes);
    std::set<std::string> expected;
    for (const std::string& place : shadow::places(list, r.includes, dirs, r.force))
      expected.insert(std::string(kestrum_core::path_util::parent(place).value_or("/")));
    const auto got = shadow::place_parents(list, r.includes, dirs, r.force);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected) << r.what;
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << r.what;
  }
}

TEST(DepGraphSave, EachGraphHasItsOwnSaveLock) {
  DepGraph a, b;
  std::lock_guard hold(a.save_mutex());
  // Another graph's save need not wait for this one.
  EXPECT_TRUE(b.save_mutex().try_lock());
  b.save_mutex().unlock();
}

} // namespace
