// The phase counters and the status figures of compile requests, read from a daemon held in this
// process while real gcc compiles go through its socket: a miss, a hit of each path, and a
// multi-source line missing, hitting after the check and hitting on the fast path. The sources
// sit in a directory of their own, the outputs and the session log elsewhere: an event the watcher
// has not applied yet in a source's directory sends its next request through the full check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <fstream>

#include "kestrum-daemon/pipeline/compile_arms.hpp"
#include "kestrum-daemon/pipeline/fast_paths.hpp"
#include "kestrum-daemon/pipeline/pipeline_test_support.hpp"
#include "kestrum-ipc/blocking.hpp"

namespace kestrum_daemon::pipeline {
namespace {

namespace fs = std::filesystem;
using kestrum_protocol::Request;
using testing::WatchedDaemon;

// The 16 phase counters in their order.
enum Phase : std::size_t {
  HitCount,
  HitParse,
  HitContext,
  HitSourceHash,
  HitIncludeHash,
  HitCheck,
  HitLookup,
  HitRestore,
  HitBookkeeping,
  HitTotal,
  MissCompile,
  MissDeps,
  MissHash,
  MissStore,
  MissTotal,
  MissCount,
  kPhases
};
using Figures = std::array<std::uint64_t, kPhases>;

Figures read(const server::PhaseProfiler& p) {
  return {p.hit_count.load(),          p.hit_parse_ns.load(),        p.hit_context_ns.load(),
          p.hit_source_hash_ns.load(), p.hit_include_hash_ns.load(), p.hit_check_ns.load(),
          p.hit_lookup_ns.load(),      p.hit_restore_ns.load(),      p.hit_bookkeeping_ns.load(),
          p.hit_total_ns.load(),       p.miss_compile_ns.load(),     p.miss_deps_ns.load(),
          p.miss_hash_ns.load(),       p.miss_store_ns.load(),       p.miss_total_ns.load(),
          p.miss_count.load()};
}

// What one step may add to each counter: nothing, something, or anything (a phase that may
// legitimately take no time, such as a check the stored key made unnecessary).
enum class Adds { None, Some, Any };

struct Expected {
  std::uint64_t hit_count = 0, miss_count = 0;
  std::array<Adds, kPhases> phases{}; // `Adds::None` for every counter not named
};

Expected hit_expectation(std::uint64_t count, std::initializer_list<Phase> some,
                         std::initializer_list<Phase> any = {}) {
  Expected e;
  e.hit_count = count;
  for (Phase p : some) e.phases[p] = Adds::Some;
  for (Phase p : any) e.phases[p] = Adds::Any;
  e.phases[HitCount] = Adds::Some;
  e.phases[HitTotal] = Adds::Some;
  return e;
}

void expect_added(const Figures& before, const Figures& after, const Expected& e,
                  const std::string& step) {
  static constexpr const char* kNames[kPhases] = {
      "hit_count",           "hit_parse_ns",  "hit_context_ns",  "hit_source_hash_ns",
      "hit_include_hash_ns", "hit_check_ns",  "hit_lookup_ns",   "hit_restore_ns",
      "hit_bookkeeping_ns",  "hit_total_ns",  "miss_compile_ns", "miss_deps_ns",
      "miss_hash_ns",        "miss_store_ns", "miss_total_ns",   "miss_count"};
  Figures added{};
  for (std::size_t i = 0; i < kPhases; ++i) added[i] = after[i] - before[i];
  EXPECT_EQ(added[HitCount], e.hit_count) << step;
  EXPECT_EQ(added[MissCount], e.miss_count) << step;
  for (std::size_t i = 0; i < kPhases; ++i) {
    if (i == HitCount || i == MissCount || e.phases[i] == Adds::Any) continue;
    if (e.phases[i] == Adds::None)
      EXPECT_EQ(added[i], 0u) << step << ": " << kNames[i];
    else
      EXPECT_GT(added[i], 0u) << step << ": " << kNames[i];
  }
  // The phases are parts of the whole request.
  std::uint64_t hit_parts = 0, miss_parts = 0;
  for (std::size_t i = HitParse; i < HitTotal; ++i) hit_parts += added[i];
  for (std::size_t i = MissCompile; i < MissTotal; ++i) miss_parts += added[i];
  EXPECT_LE(hit_parts, added[HitTotal]) << step;
  EXPECT_LE(miss_parts, added[MissTotal]) << step;
}

class CompileProfile : public ::testing::Test {
protected:
  void SetUp() override {
    for (const fs::path& dir : {src_, other_, out_}) fs::create_directories(dir);
    write("src/h.h", "#define H 1\n");
    write("other/h.h", "#define H 2\n");
    for (const char* name : {"src/a.c", "src/b.c", "other/c.c"}) write(name, unit_text(0));
    auto conn = kestrum_ipc::BlockingConnection::connect(d_.endpoint());
    ASSERT_TRUE(conn);
    conn_.emplace(std::move(*conn));
    Request::SessionStart start;
    start.client_pid = static_cast<std::uint32_t>(::getpid());
    start.working_dir = NormalizedPath(out_.native());
    start.log_file = NormalizedPath(log_.native());
    Response r = exchange(Request{start});
    const auto* started = r.get_if<Response::SessionStarted>();
    ASSERT_NE(started, nullptr);
    session_ = started->session_id;
  }

  static std::string unit_text(int n) {
    return "#include \"h.h\"\nint f(void) { return H + " + std::to_string(n) + "; }\n";
  }
  // `name` below the test's directory.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(d_.scratch() / name, std::ios::binary) << text;
  }
  // A newer modification time, the same content: only the checks that hash see it is unchanged.
  void touch(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const fs::path p = d_.scratch() / n;
      fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
    }
    ASSERT_TRUE(d_.settle());
  }
  Response exchange(const Request& request) {
    EXPECT_TRUE(conn_->send(request));
    auto reply = conn_->recv<Response>();
    if (!reply || !*reply) throw std::runtime_error("no reply");
    return std::move(**reply);
  }
  // The compile's `cached` flag; fails the test when it did not compile.
  bool compile(std::vector<std::string> args) {
    Request::Compile c;
    c.session_id = session_;
    c.args = std::move(args);
    c.cwd = NormalizedPath(out_.native());
    c.compiler = NormalizedPath("gcc");
    Response r = exchange(Request{c});
    const auto* result = r.get_if<Response::CompileResult>();
    EXPECT_NE(result, nullptr);
    if (!result) return false;
    EXPECT_EQ(result->exit_code, 0) << result->stderr_bytes.view();
    return result->cached;
  }
  kestrum_protocol::DaemonStatus status() {
    Response r = exchange(Request{Request::Status{}});
    const auto* s = r.get_if<Response::Status>();
    if (!s) throw std::runtime_error("not a status");
    return s->status;
  }
  // The session-log lines written since the last call.
  std::string new_log_lines() {
    std::ifstream in(log_, std::ios::binary);
    std::string all(std::istreambuf_iterator<char>(in), {});
    std::string fresh = all.substr(std::min(log_seen_, all.size()));
    log_seen_ = all.size();
    return fresh;
  }
  // Waits until the fast paths would answer every context of these sources.
  bool fast_paths_ready(std::initializer_list<const char*> sources) {
    return WatchedDaemon::eventually([&] {
      auto& st = d_.state();
      std::vector<std::pair<ContentHash, FastKeyEntry>> entries;
      st.verified_contexts.for_each(
          [&](const ContentHash& k, const FastKeyEntry& e) { entries.emplace_back(k, e); });
      std::size_t ready = 0;
      for (const auto& [key, entry] : entries) {
        auto source =
            st.dep_graph->contexts().read(key, [](const kestrum_depgraph::graph::ContextEntry& e) {
              return e.context.source_file;
            });
        if (!source) continue;
        const bool named = std::ranges::any_of(
            sources, [&](const char* s) { return *source == NormalizedPath(d_.scratch() / s); });
        const auto now = std::chrono::steady_clock::now();
        if (named && fast_key_usable(st, entry, key, *source, {}, now)) ++ready;
      }
      return ready == sources.size();
    });
  }

  WatchedDaemon d_{std::make_shared<PipelineToolHandler>()};
  fs::path src_ = d_.scratch() / "src";
  fs::path other_ = d_.scratch() / "other";
  fs::path out_ = d_.scratch() / "out";
  fs::path log_ = d_.scratch() / "session.log";
  std::optional<kestrum_ipc::BlockingConnection> conn_;
  std::string session_;
  std::size_t log_seen_ = 0;
};

TEST_F(CompileProfile, EveryPathFillsTheCountersItNames) {
  const std::vector<std::string> single = {"-c", "../src/a.c", "-o", "a.o"};
  const std::vector<std::string> multi = {"-c", "../src/b.c", "../other/c.c"};
  struct Totals {
    std::uint64_t compilations = 0, hits = 0, misses = 0, sessions = 1;
  } totals;
  const auto expect_status = [&](const std::string& step) {
    const auto s = status();
    EXPECT_EQ(s.total_compilations, totals.compilations) << step;
    EXPECT_EQ(s.cache_hits, totals.hits) << step;
    EXPECT_EQ(s.cache_misses, totals.misses) << step;
    EXPECT_EQ(s.compile_errors, 0u) << step;
    EXPECT_EQ(s.non_cacheable, 0u) << step;
    EXPECT_EQ(s.sessions_total, totals.sessions) << step;
  };
  const auto& profiler = d_.state().profiler;
  Figures before = read(profiler);
  const auto step_done = [&](const Expected& e, const std::string& step) {
    const Figures after = read(profiler);
    expect_added(before, after, e, step);
    before = after;
  };
  // A fast path is taken only while the watcher has nothing unread; a busy machine can send a
  // request through the full check instead (also a hit). Such a round is counted and repeated.
  const auto fast_round = [&](std::initializer_list<const char*> sources, auto&& attempt,
                              const std::string& step) {
    for (int round = 0; round < 5; ++round) {
      if (!fast_paths_ready(sources)) continue;
      before = read(profiler);
      if (attempt()) return true;
    }
    ADD_FAILURE() << step << ": never answered by its fast path";
    return false;
  };

  // A miss: the compile, the dependencies, the hashes and the store.
  EXPECT_FALSE(compile(single));
  totals = {1, 0, 1};
  Expected miss;
  miss.miss_count = 1;
  for (Phase p : {MissCompile, MissDeps, MissHash, MissStore, MissTotal})
    miss.phases[p] = Adds::Some;
  step_done(miss, "miss");
  expect_status("miss");

  // A multi-source line: 1 for the request and 1 per source; its stored sources add no phases.
  EXPECT_FALSE(compile(multi));
  totals = {4, 0, 3};
  step_done(Expected{}, "multi-source miss");
  expect_status("multi-source miss");

  // The full check: every hit phase but the graph check, which a reproduced key skips.
  new_log_lines();
  touch({"src/a.c"});
  EXPECT_TRUE(compile(single));
  EXPECT_NE(new_log_lines().find("[HIT] "), std::string::npos);
  totals = {5, 1, 3};
  step_done(hit_expectation(1,
                            {HitParse, HitContext, HitSourceHash, HitIncludeHash, HitLookup,
                             HitRestore, HitBookkeeping},
                            {HitCheck}),
            "full-check hit");
  expect_status("full-check hit");

  // The context-key fast path: nothing hashed, nothing checked. The request map is emptied so
  // that the request-fingerprint fast path does not answer first.
  fast_round(
      {"src/a.c"},
      [&] {
        d_.state().request_map.clear();
        EXPECT_TRUE(compile(single));
        totals.compilations += 1;
        totals.hits += 1;
        if (new_log_lines().find("[HIT_FAST] ") == std::string::npos) return false;
        step_done(hit_expectation(1, {HitParse, HitContext, HitLookup, HitRestore, HitBookkeeping}),
                  "context-key fast path");
        return true;
      },
      "context-key fast path");
  expect_status("context-key fast path");

  // The request-fingerprint fast path adds no phase at all (and writes no log line).
  fast_round(
      {"src/a.c"},
      [&] {
        EXPECT_TRUE(compile(single));
        totals.compilations += 1;
        totals.hits += 1;
        if (!new_log_lines().empty()) return false;
        step_done(Expected{}, "request-fingerprint fast path");
        return true;
      },
      "request-fingerprint fast path");
  expect_status("request-fingerprint fast path");

  // Multi-source sources served after the check: each source's own check phases, no parse,
  // restore or bookkeeping of its own.
  touch({"src/b.c", "other/c.c"});
  EXPECT_TRUE(compile(multi));
  totals.compilations += 3;
  totals.hits += 2;
  step_done(hit_expectation(2, {HitContext, HitSourceHash, HitIncludeHash, HitLookup}, {HitCheck}),
            "multi-source hits after the check");
  expect_status("multi-source hits after the check");

  // A source served by its fast path adds its context and its total only. Its restore is seen
  // by the watcher, which may then send a source checked beside it through the check: the other
  // source is edited each round (in a directory of its own, so that b.c's context stays
  // verified) and misses.
  int edit = 0;
  fast_round(
      {"src/b.c"},
      [&] {
        write("other/c.c", unit_text(++edit));
        EXPECT_TRUE(d_.settle());
        before = read(profiler);
        EXPECT_FALSE(compile(multi));
        totals.compilations += 3;
        totals.misses += 1;
        // The source hit at all, and without hashing?
        const Figures now = read(profiler);
        if (now[HitCount] == before[HitCount]) return false;
        totals.hits += 1;
        if (now[HitSourceHash] != before[HitSourceHash]) {
          before = now;
          return false;
        }
        step_done(hit_expectation(1, {HitContext}), "multi-source fast-path hit");
        return true;
      },
      "multi-source fast-path hit");
  expect_status("multi-source fast-path hit");

  // Clear empties both records.
  EXPECT_TRUE(exchange(Request{Request::Clear{}}).is<Response::Cleared>());
  EXPECT_EQ(read(profiler), Figures{});
  totals = {0, 0, 0, 0};
  expect_status("clear");
}

// A miss writes its object (and the watcher then has events to apply there); the next hit of a
// sibling unit is answered by the first fast path all the same, which adds to no phase counter.
// Into a directory of its own, the hit need not wait for the watcher: the miss's events lie where
// the sibling's decision does not rest. Beside the sources it comes once the watcher applied them:
// an object's name shadows no header, so the sibling's context stays verified.
TEST_F(CompileProfile, AfterAMissTheNextHitOfASiblingTakesTheFastPath) {
  struct Row {
    const char* what;
    std::string objects; // the object directory, as the lines name it from the working directory
    bool settle;         // the hit waits until the watcher applied the miss's events
  };
  const Row rows[] = {{"a directory of its own", "obj", false},
                      {"beside the sources", "../src", true}};
  fs::create_directories(out_ / "obj");
  auto& st = d_.state();
  int round = 0;
  for (const Row& row : rows) {
    const std::vector<std::string> sibling = {"-c", "../src/b.c", "-o", row.objects + "/b.o"};
    st.verified_contexts.clear(); // only this row's line is to be verified below
    st.request_map.clear();
    compile(sibling); // a miss, or a hit of the object the other row stored
    // The miss's directories are watched beside its reply: a hit that hashed its inputs before
    // they were leaves a decision no fast path takes, and the next hit (a full check) one they do.
    bool ready = false;
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
      EXPECT_TRUE(compile(sibling)) << row.what;
      ready = fast_paths_ready({"src/b.c"});
    }
    ASSERT_TRUE(ready) << row.what;
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
      const std::vector<std::string> miss = {"-c", "../src/a.c", "-o", row.objects + "/a.o",
                                             "-DROUND=" + std::to_string(++round)};
      EXPECT_FALSE(compile(miss)) << row.what;
      const auto barrier = st.watch_barrier.load();
      // Every event of the miss counted by the watcher's thread, which takes microseconds.
      ASSERT_TRUE(WatchedDaemon::eventually([&] { return barrier->drained().has_value(); }));
      if (row.settle)
        ASSERT_TRUE(d_.settle()) << row.what;
      else if (barrier->settled())
        continue; // a slow machine: the watcher applied them already, nothing would be shown
      const std::uint64_t hits = st.stats.cache_hits.load(), counted = st.profiler.hit_count.load();
      EXPECT_TRUE(compile(sibling)) << row.what;
      EXPECT_EQ(st.stats.cache_hits.load(), hits + 1) << row.what;
      EXPECT_EQ(st.profiler.hit_count.load(), counted) << row.what << ": not a fast-path hit";
      shown = true;
    }
    EXPECT_TRUE(shown) << row.what << ": the watcher applied every miss's events first";
  }
}

} // namespace
} // namespace kestrum_daemon::pipeline
