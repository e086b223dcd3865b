// Freshness of the fast paths against the real file watcher, change journal and metadata cache:
// each thing a decision rests on, changed on its own, must stop both fast paths.
#include "kestrum-daemon/pipeline/fast_paths.hpp"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "kestrum-daemon/pipeline/compile_request.hpp"
#include "kestrum-daemon/pipeline/pipeline_test_support.hpp"
#include "kestrum-daemon/toolchain/probe_places.hpp"
#include "kestrum-daemon/toolchain/request_fingerprint.hpp"
#include "kestrum-depgraph/snapshot.hpp"
#include "testing/files.hpp"

namespace kestrum_daemon::pipeline {
namespace {

namespace fs = std::filesystem;
namespace graph = kestrum_depgraph::graph;
using namespace std::chrono_literals;
using testing::WatchedDaemon;

TEST(FastKeyAge, UsableForFewerThanSixtyWholeSeconds) {
  const MonoTime t0{std::chrono::hours(5)};
  struct Row {
    std::chrono::nanoseconds age;
    bool young;
  };
  const std::vector<Row> rows = {{0ns, true},  {59'999ms, true}, {59'999'999'999ns, true},
                                 {60s, false}, {61s, false},     {-1s, true}};
  for (const auto& r : rows)
    EXPECT_EQ(fast_key_young(t0, t0 + r.age), r.young) << r.age.count() << " ns";
}

TEST(ToolIdentity, HoldsOnlyWhileTheFileIsAsStatSawIt) {
  kestrum_testing::TempDir dir;
  const NormalizedPath tool(dir.write("cc", "v1"));
  const NormalizedPath absent(dir.file("as"));
  const auto recorded = std::vector{identify(tool), identify(absent)};
  EXPECT_TRUE(tools_unchanged(recorded));
  EXPECT_FALSE(tools_unchanged(
      std::vector{kestrum_fscache::FileIdentity{tool, identify(tool).stamp, false}}))
      << "a tool hashed while it changed";
  dir.write("as", "appeared");
  EXPECT_FALSE(tools_unchanged(recorded)) << "a file now where none was";
  fs::remove(absent.path());
  fs::remove(tool.path());
  dir.write("cc", "v2"); // replaced: another inode, another size
  EXPECT_FALSE(tools_unchanged(std::vector{recorded[0]}));
}

// One compile's files in a directory of their own, registered in the daemon's graph as a
// dependency discovery would leave them: a.c includes "h.h" from inc/, force-includes inc/f.h and
// names prof/p.gcda with an option.
struct Scene {
  Scene(WatchedDaemon& d, const fs::path& root) : d(d), root(root) {
    kestrum_testing::write_file(root / "src/a.c", "#include \"h.h\"\nint a;\n");
    kestrum_testing::write_file(root / "inc/h.h", "int h;\n");
    kestrum_testing::write_file(root / "inc/f.h", "int f;\n");
    kestrum_testing::write_file(root / "prof/p.gcda", "profile");
    fs::create_directories(root / "unwatched");
    kestrum_testing::write_file(root / "unwatched/g.h", "int g;\n");
    fs::create_symlink(root / "inc/h.h", root / "inc/link.h");
  }

  NormalizedPath at(const std::string& rel) const { return NormalizedPath(root / rel); }

  // Registers and updates a context; `includes` are its discovered headers.
  ContentHash add(std::vector<std::string> includes, std::vector<std::string> user = {"inc"},
                  graph::ContextKind kind = graph::ContextKind::C,
                  std::optional<graph::EnvDeps> env_deps = std::nullopt) {
    CompileContext c;
    c.source_file = at("src/a.c");
    for (const auto& u : user) c.user.push_back(at(u));
    c.force_includes = {at("inc/f.h"), at("prof/p.gcda")};
    c.driver_name = fmt::format("cc{}", counter++); // each context its own key
    const ContentHash key = c.context_key();
    d.state().dep_graph->register_with_key(key, c, kind);
    kestrum_depgraph::scanner::ScanResult scan;
    for (const auto& i : includes) scan.resolved_includes.push_back(at(i));
    graph::CurrentHashes hashes;
    std::vector<NormalizedPath> all = {c.source_file};
    all.insert(all.end(), scan.resolved_includes.begin(), scan.resolved_includes.end());
    all.insert(all.end(), c.force_includes.begin(), c.force_includes.end());
    for (const auto& p : all) hashes[p] = kestrum_hash::hash_bytes(p.path());
    d.state().cache_system.register_tracked(all);
    // The places are looked at now, after the watches armed so far.
    graph::Observed observed;
    observed.armed_by = look_start(d.state()).armed_by;
    EXPECT_TRUE(d.state().dep_graph->update_context(key, scan, hashes, std::move(env_deps),
                                                    std::move(observed)));
    return key;
  }

  // Watches the scene's directories once what other scenes changed has been applied.
  void watch() {
    EXPECT_TRUE(d.settle());
    d.watch({at("src"), at("inc"), at("prof")});
  }

  // Rewrites a file with other bytes of the same size and puts its mtime back.
  void rewrite_keeping_size_and_mtime(const std::string& rel) {
    const fs::path p = root / rel;
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    std::string text = kestrum_testing::read_file(p);
    ASSERT_FALSE(text.empty());
    text[0] = text[0] == 'x' ? 'y' : 'x';
    kestrum_testing::write_file(p, text);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // As of a check whose inputs were hashed at `clock`, after the watches armed so far (or
  // `armed_by`, when given).
  bool fresh(const ContentHash& key, std::uint64_t clock, RequestEnv env = {},
             std::optional<std::uint64_t> armed_by = std::nullopt) const {
    return context_files_fresh(d.state(), key, at("src/a.c"), clock,
                               armed_by.value_or(armed_so_far(d.state())), env);
  }

  // Fresh once the watcher is quiet. The directories above the watched ones are watched as well
  // (for moves) and report every entry deleted in them: the temporary directory is shared with
  // every process on the machine, and while such a record is unread the fast paths refuse. A
  // change that reached the journal after `clock` keeps the answer false for good.
  bool answers(const ContentHash& key, std::uint64_t clock, RequestEnv env = {}) const {
    return WatchedDaemon::eventually([&] { return fresh(key, clock, env); });
  }

  WatchedDaemon& d;
  fs::path root;
  int counter = 0;
};

class Freshness : public ::testing::Test {
protected:
  WatchedDaemon d;
  kestrum_testing::TempDir tmp{"kestrum-fresh"};
  int scenes = 0;
  Scene scene() { return Scene(d, tmp.path() / fmt::format("s{}", scenes++)); }
};

TEST_F(Freshness, EachInputChangedOnItsOwnStopsTheFastPath) {
  struct Row {
    const char* what;
    std::vector<std::string> includes;
    std::function<void(Scene&)> change; // empty: the context stays fresh
  };
  const std::vector<Row> rows = {
      {"nothing changed", {"inc/h.h"}, {}},
      {"source edited",
       {"inc/h.h"},
       [](Scene& s) { kestrum_testing::write_file(s.root / "src/a.c", "int b;\n"); }},
      {"include edited",
       {"inc/h.h"},
       [](Scene& s) { kestrum_testing::write_file(s.root / "inc/h.h", "int x;\n"); }},
      {"force include edited",
       {"inc/h.h"},
       [](Scene& s) { kestrum_testing::write_file(s.root / "inc/f.h", "int y;\n"); }},
      {"option-named profile rewritten",
       {"inc/h.h"},
       [](Scene& s) { kestrum_testing::write_file(s.root / "prof/p.gcda", "other"); }},
      {"shadowing header appears before the one in use",
       {"inc/h.h"},
       [](Scene& s) { kestrum_testing::write_file(s.root / "src/h.h", "int s;\n"); }},
      // gcc takes "X.gch" in place of X without naming either in its depfile.
      {"precompiled header appears beside an include",
       {"inc/h.h"},
       [](Scene& s) { kestrum_testing::write_file(s.root / "inc/h.h.gch", "gpch"); }},
      {"precompiled header appears beside the force include",
       {"inc/h.h"},
       [](Scene& s) { kestrum_testing::write_file(s.root / "inc/f.h.gch", "gpch"); }},
  };
  for (const auto& r : rows) {
    Scene s = scene();
    s.watch();
    ASSERT_TRUE(d.settle()) << r.what;
    const std::uint64_t clock = d.state().cache_system.current_clock();
    const ContentHash key = s.add(r.includes);
    ASSERT_TRUE(s.answers(key, clock)) << r.what;
    if (!r.change) continue;
    r.change(s);
    ASSERT_TRUE(d.settle()) << r.what;
    EXPECT_FALSE(s.fresh(key, clock)) << r.what;
  }
}

// An edit the client made just before asking may still be on its way through the watcher: the
// context is never fresh from the moment of the edit, however alike the file looks to stat, and a
// quiet watcher still answers.
TEST_F(Freshness, AnEditMadeJustBeforeTheQuestionIsNeverMissed) {
  Scene s = scene();
  s.watch();
  const ContentHash key = s.add({"inc/h.h"});
  struct Row {
    const char* what;
    std::function<void(Scene&)> edit;
  };
  const std::vector<Row> rows = {
      {"include, same size and mtime",
       [](Scene& s) { s.rewrite_keeping_size_and_mtime("inc/h.h"); }},
      {"source, same size and mtime",
       [](Scene& s) { s.rewrite_keeping_size_and_mtime("src/a.c"); }},
      {"force include appended",
       [](Scene& s) { kestrum_testing::write_file(s.root / "inc/f.h", "int f;\nint g;\n"); }},
  };
  for (const auto& r : rows)
    for (int i = 0; i < 15; ++i) {
      ASSERT_TRUE(d.settle()) << r.what;
      verify_context_places(d.state(), key);
      ASSERT_EQ(d.state().dep_graph->contexts().get(key)->shadow, graph::ShadowCheck::Clear);
      const std::uint64_t clock = d.state().cache_system.current_clock();
      ASSERT_TRUE(s.answers(key, clock)) << r.what << ": a quiet watcher answers";
      r.edit(s);
      ASSERT_FALSE(s.fresh(key, clock)) << r.what << " #" << i << ": asked at once";
      ASSERT_TRUE(d.settle()) << r.what;
      ASSERT_FALSE(s.fresh(key, clock)) << r.what << " #" << i << ": once applied";
    }
}

TEST_F(Freshness, WhatTheWatcherCannotVouchForIsNeverFresh) {
  Scene s = scene();
  s.watch();
  const std::uint64_t clock = d.state().cache_system.current_clock();
  EXPECT_TRUE(s.answers(s.add({"inc/h.h"}), clock));
  EXPECT_FALSE(s.fresh(s.add({"unwatched/g.h"}), clock)) << "header in a directory never watched";
  EXPECT_FALSE(s.fresh(s.add({"inc/link.h"}), clock)) << "header reached through a symbolic link";
  EXPECT_FALSE(s.fresh(s.add({"inc/h.h"}, {"unwatched", "inc"}), clock))
      << "a directory searched first where a shadowing header could appear unseen";
  EXPECT_FALSE(s.fresh(kestrum_hash::hash_bytes("unknown"), clock)) << "context the graph lost";
  // A clock older than the last change of a file: the request's start clock, not a later one.
  const ContentHash key = s.add({"inc/h.h"});
  kestrum_testing::write_file(s.root / "inc/h.h", "int later;\n");
  ASSERT_TRUE(d.settle());
  ASSERT_FALSE(s.fresh(key, clock));
  // The edit also sent the context to look for shadowing headers again; the next full check
  // does that, and a decision made from then on is fresh.
  verify_context_places(d.state(), key);
  ASSERT_EQ(d.state().dep_graph->contexts().get(key)->shadow, graph::ShadowCheck::Clear);
  EXPECT_TRUE(s.answers(key, d.state().cache_system.current_clock()));
}

// The places were looked at before their directories were watched (a hit after a restart, whose
// directories are watched beside the reply): a header that came between the look and the watch
// is told by no event, so the watch vouches for the places only once they are looked at again.
TEST_F(Freshness, AWatchArmedAfterThePlacesWereLookedAtVouchesForNone) {
  Scene s = scene();
  const std::uint64_t hashed_after = armed_so_far(d.state());
  const std::uint64_t clock = d.state().cache_system.current_clock();
  const ContentHash key = s.add({"inc/h.h"});
  s.watch();
  ASSERT_TRUE(d.settle());
  EXPECT_FALSE(s.fresh(key, clock)) << "watched only after the look";
  EXPECT_FALSE(context_places_watched(d.state(), key));
  // The full check's step: the places looked at again, now that they are watched.
  check_context_places(d.state(), key, context_places_watched(d.state(), key));
  ASSERT_EQ(d.state().dep_graph->contexts().get(key)->shadow, graph::ShadowCheck::Clear);
  EXPECT_TRUE(context_places_watched(d.state(), key));
  EXPECT_TRUE(s.answers(key, clock)) << "looked at again once watched";
  // The same for the inputs: hashed before their directories were watched, an edit made
  // between the hash and the watch is told by no event.
  EXPECT_FALSE(s.fresh(key, clock, {}, hashed_after)) << "inputs hashed before the watch";
}

TEST_F(Freshness, RustcEnvDepsMustKeepTheirValues) {
  Scene s = scene();
  s.watch();
  const std::uint64_t clock = d.state().cache_system.current_clock();
  const ContentHash key =
      s.add({}, {}, graph::ContextKind::Rustc,
            graph::EnvDeps{{"GREETING", std::string("hi")}, {"UNSET_ONE", std::nullopt}});
  const EnvList same = {{"GREETING", "hi"}, {"OTHER", "x"}};
  const EnvList changed = {{"GREETING", "hi"}, {"GREETING", "bye"}};
  const EnvList now_set = {{"GREETING", "hi"}, {"UNSET_ONE", ""}};
  EXPECT_TRUE(s.answers(key, clock, same));
  EXPECT_FALSE(s.fresh(key, clock, changed));
  EXPECT_FALSE(s.fresh(key, clock, now_set));
  EXPECT_FALSE(s.fresh(key, clock, EnvList{}));
  const ContentHash unknown = s.add({}, {}, graph::ContextKind::Rustc, std::nullopt);
  EXPECT_FALSE(s.fresh(unknown, clock, same)) << "env-deps never recorded";
}

TEST_F(Freshness, BothFastPathsAnswerOnlyUsableEntries) {
  Scene s = scene();
  s.watch();
  auto& st = d.state();
  const std::uint64_t clock = st.cache_system.current_clock();
  const ContentHash key = s.add({"inc/h.h"});
  const NormalizedPath source = s.at("src/a.c");
  const auto fp = request_fingerprint("/usr/bin/cc", std::vector<std::string>{"-c", "a.c"},
                                      s.at("src").path(), std::nullopt);
  const auto now = std::chrono::steady_clock::now();
  BuiltContext built;
  built.tools = {identify(NormalizedPath(s.root / "src/a.c"))};
  st.verified_contexts.insert(
      key, make_fast_key_entry(std::string(64, 'a'), now, clock, armed_so_far(st), built));
  st.request_map.insert(fp, RequestEntry{source, s.at("src/a.o"), key});

  // Each hit is asked for until the watcher is quiet (see Scene::answers).
  auto hit = [](auto ask) { return WatchedDaemon::eventually([&] { return ask().has_value(); }); };
  std::optional<FirstFastHit> first;
  ASSERT_TRUE(hit([&] { return first = first_fast_path(st, fp, {}, now + 1s); }));
  EXPECT_EQ(first->entry.artifact_key, std::string(64, 'a'));
  EXPECT_EQ(first->request.output, s.at("src/a.o"));
  EXPECT_TRUE(hit([&] { return second_fast_path(st, key, source, {}, now + 59s); }));
  EXPECT_FALSE(second_fast_path(st, key, source, {}, now + 60s)) << "aged";
  EXPECT_FALSE(first_fast_path(st, kestrum_hash::hash_bytes("other request"), {}, now));

  st.watcher_active.store(false);
  EXPECT_FALSE(first_fast_path(st, fp, {}, now)) << "no watcher, no fast path";
  EXPECT_FALSE(second_fast_path(st, key, source, {}, now));
  st.watcher_active.store(true);

  // The compiler rewritten (outside the watched tree): its recorded identity no longer holds.
  kestrum_testing::write_file(s.root / "cc", "x");
  st.verified_contexts.insert(
      key,
      FastKeyEntry{std::string(64, 'a'), now, clock, {identify(s.at("cc"))}, armed_so_far(st)});
  ASSERT_TRUE(hit([&] { return second_fast_path(st, key, source, {}, now); }));
  kestrum_testing::write_file(s.root / "cc", "xy");
  EXPECT_FALSE(second_fast_path(st, key, source, {}, now));

  // A request that reached the context's compiler along a PATH of its own, past a directory the
  // context's entry never looked at: a compiler appearing there ends that request's fast path,
  // though not the context's.
  st.verified_contexts.insert(
      key, make_fast_key_entry(std::string(64, 'a'), now, clock, armed_so_far(st), built));
  const NormalizedPath earlier = s.at("bin/cc");
  st.request_map.insert(fp, RequestEntry{source, s.at("src/a.o"), key, {identify(earlier)}});
  ASSERT_TRUE(hit([&] { return first_fast_path(st, fp, {}, now); }));
  kestrum_testing::write_file(s.root / "bin/cc", "#!/bin/sh\n");
  EXPECT_FALSE(first_fast_path(st, fp, {}, now)) << "a compiler now earlier in the request's PATH";
  EXPECT_TRUE(hit([&] { return second_fast_path(st, key, source, {}, now); }));

  // The request and its context share the compiler; the assembler is the context's alone. The
  // first fast path stats the shared one once and still sees either change.
  const NormalizedPath cc = s.at("cc");
  const NormalizedPath as = s.at("as");
  kestrum_testing::write_file(s.root / "as", "a");
  for (const NormalizedPath* changed : {&as, &cc}) {
    st.verified_contexts.insert(
        key, FastKeyEntry{
                 std::string(64, 'a'), now, clock, {identify(cc), identify(as)}, armed_so_far(st)});
    st.request_map.insert(fp, RequestEntry{source, s.at("src/a.o"), key, {identify(cc)}});
    ASSERT_TRUE(hit([&] { return first_fast_path(st, fp, {}, now); })) << changed->path();
    kestrum_testing::write_file(changed->path(), "changed " + changed->path());
    EXPECT_FALSE(first_fast_path(st, fp, {}, now)) << changed->path() << " changed";
  }
}

// A header that shadows the one in use is seen through the watcher and, after a restart, by the
// snapshot's contexts starting unchecked: both give a miss, never the old artifact.
TEST_F(Freshness, ShadowingHeaderSeenWithTheWatcherAndAfterARestart) {
  Scene s = scene();
  s.watch();
  const std::uint64_t clock = d.state().cache_system.current_clock();
  const ContentHash key = s.add({"inc/h.h"});
  auto& g = *d.state().dep_graph;
  kestrum_testing::write_file(s.root / "src/h.h", "int shadow;\n");
  ASSERT_TRUE(d.settle());
  ASSERT_FALSE(s.fresh(key, clock));
  auto exists = [](const std::string& p) { return fs::is_regular_file(p); };
  EXPECT_EQ(g.verify_shadowing(key, exists), graph::ShadowCheck::Shadowed);
  graph::CurrentHashes none;
  EXPECT_EQ(g.check(
                 key, [](const NormalizedPath&) { return false; }, none)
                .kind,
            graph::CheckVerdict::Kind::HeadersChanged);

  // A restart: the graph comes back from its snapshot with every shadow check pending.
  fs::remove(s.root / "src/h.h");
  const ContentHash key2 = s.add({"inc/h.h"});
  auto restored =
      kestrum_depgraph::snapshot::from_snapshot(kestrum_depgraph::snapshot::to_snapshot(g));
  kestrum_testing::write_file(s.root / "src/h.h", "int shadow;\n");
  EXPECT_EQ(restored
                ->check(
                    key2, [](const NormalizedPath&) { return false; }, none)
                .kind,
            graph::CheckVerdict::Kind::Cold);
  EXPECT_EQ(restored->verify_shadowing(key2, exists), graph::ShadowCheck::Shadowed);
}

} // namespace
} // namespace kestrum_daemon::pipeline
