// Session identifiers, the session manager and the statistics a session keeps.
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum-depgraph/session.hpp"

namespace kestrum_depgraph {
namespace {

using namespace std::chrono_literals;

// Hyphenated, bare 32-digit, braced and urn:uuid spellings all parse to one value, with upper,
// lower and mixed case treated alike. Printing goes the other way with a single form: lower case
// with hyphens, whether through to_string or fmt.
TEST(SessionId, ParsesTheFourTextFormsOfOneId) {
  const auto id = SessionId::from_str("0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b");
  ASSERT_TRUE(id);
  for (const char* text :
       {"0B7E4A52-8C1D-4F6E-9A3B-2D5C7E9F1A4B", "0b7e4a528c1d4f6e9a3b2d5c7e9f1a4b",
        "0B7E4A528c1d4f6e9a3b2D5C7E9F1A4B", "{0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b}",
        "{0B7E4A52-8C1D-4F6E-9A3B-2D5C7E9F1A4B}",
        "urn:uuid:0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b"}) {
    const auto other = SessionId::from_str(text);
    ASSERT_TRUE(other) << text;
    EXPECT_EQ(*other, *id) << text;
  }
  EXPECT_EQ(id->to_string(), "0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b");
  EXPECT_EQ(fmt::format("{}", *id), "0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b");
}

// Apart from the first two texts, these sit close to a valid form: one digit short or long,
// underscores for hyphens, a non-hex g, an unclosed brace, round brackets, the urn prefix before
// bare digits, a hyphen one place early and a leading blank. None may be repaired or trimmed into
// an id.
TEST(SessionId, RejectsWhatIsNoUuid) {
  for (const char* text :
       {"", "not-a-uuid", "0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4",
        "0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4bb", "0b7e4a52_8c1d_4f6e_9a3b_2d5c7e9f1a4b",
        "0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4g", "{0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b",
        "(0b7e4a528c1d4f6e9a3b2d5c7e9f1a4b)", "urn:uuid:0b7e4a528c1d4f6e9a3b2d5c7e9f1a4b",
        "0b7e4a5-28c1d-4f6e-9a3b-2d5c7e9f1a4b", " 0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b"})
    EXPECT_FALSE(SessionId::from_str(text)) << text;
}

TEST(SessionId, RandomIdsAreVersionFourAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = SessionId::random();
    const auto text = id.to_string();
    EXPECT_EQ(text.size(), 36u);
    // Counting the hyphens, index 14 is the version digit and index 19 the variant digit. The
    // variant's top two bits are 10, which leaves only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(SessionId::from_str(text), id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionManager, CreatesLooksUpTouchesAndEndsSessions) {
  SessionManager sessions(300s);
  const auto a = sessions.create(41, NormalizedPath("/w"), NormalizedPath("/w/log.txt"),
                                 TrackStats::No, NormalizedPath("/w/j.jsonl"));
  const auto b =
      sessions.create(42, NormalizedPath("/w"), std::nullopt, TrackStats::Yes, std::nullopt);
  EXPECT_NE(a, b); // same working directory, two sessions
  EXPECT_EQ(sessions.active_count(), 2u);

  // The check on last_touched further down compares this value with a later get, so it must be a
  // copy that a touch leaves as it was.
  const auto sa = sessions.get(a);
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->client_pid, 41u);
  EXPECT_EQ(sa->working_dir, NormalizedPath("/w"));
  EXPECT_EQ(sa->journal_path, NormalizedPath("/w/j.jsonl"));
  EXPECT_EQ(sa->log_file, NormalizedPath("/w/log.txt"));
  EXPECT_FALSE(sa->stats);
  EXPECT_EQ(sa->created, sa->last_touched);
  EXPECT_TRUE(sessions.get(b)->stats);

  // An id parsed from another spelling names the same session.
  const auto upper = SessionId::from_str("{" + a.to_string() + "}");
  EXPECT_TRUE(sessions.exists(*upper));

  // The strict comparison below needs the clock to have moved on since create; without the pause
  // two readings could be equal.
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(sessions.touch(a));
  EXPECT_GT(sessions.get(a)->last_touched, sa->last_touched);

  const auto unknown = SessionId::random();
  EXPECT_FALSE(sessions.get(unknown));
  EXPECT_FALSE(sessions.touch(unknown));
  EXPECT_FALSE(sessions.exists(unknown));
  EXPECT_FALSE(sessions.end(unknown));

  // Ending hands the removed session back, so its data can still be read after the manager has
  // dropped it.
  const auto ended = sessions.end(a);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->client_pid, 41u);
  EXPECT_FALSE(sessions.end(a)); // only once
  EXPECT_FALSE(sessions.exists(a));
  EXPECT_EQ(sessions.active_count(), 1u);
}

TEST(SessionManager, TrackersCountHitsMissesAndDistinctSources) {
  SessionManager sessions(300s);
  const auto tracked =
      sessions.create(1, NormalizedPath("/w"), std::nullopt, TrackStats::Yes, std::nullopt);
  const auto plain =
      sessions.create(2, NormalizedPath("/w"), std::nullopt, TrackStats::No, std::nullopt);
  EXPECT_TRUE(record_session_hit(sessions, tracked, NormalizedPath("/w/a.c"), 2'500'000, 100));
  // The path normalizes to /w/a.c, so this is a second hit on the same source, and unique_sources
  // ends at 2 with b.c.
  EXPECT_TRUE(record_session_hit(sessions, tracked, NormalizedPath("/w/./a.c"), 1'600'000, 50));
  EXPECT_TRUE(record_session_miss(sessions, tracked, NormalizedPath("/w/b.c"), 4096));
  // The callback changes the stored session in place. It dereferences stats unchecked, which holds
  // here because this session was created with TrackStats::Yes.
  EXPECT_TRUE(sessions.update(tracked, [](Session& s) {
    ++s.stats->compilations;
    ++s.stats->non_cacheable;
    ++s.stats->errors;
  }));
  // The result tells whether the session exists, not whether anything was counted: a session
  // without a tracker still gives true, an unknown id gives false.
  EXPECT_TRUE(record_session_hit(sessions, plain, NormalizedPath("/w/a.c"), 1, 1));
  EXPECT_FALSE(record_session_miss(sessions, SessionId::random(), NormalizedPath("/x"), 1));
  EXPECT_FALSE(sessions.get(plain)->stats);

  const auto s = sessions.get(tracked);
  // Setting the start 1500 ms before creation gives a known lower bound for the duration without
  // waiting; the upper bound is wide so that a slow machine still passes.
  const auto stats = s->stats->finalize(s->created - 1500ms);
  EXPECT_GE(stats.duration_ms, 1500u);
  EXPECT_LT(stats.duration_ms, 60'000u);
  // Two hits, one miss and the increment made through update: recording a hit or a miss also
  // counts a compilation.
  EXPECT_EQ(stats.compilations, 4u);
  EXPECT_EQ(stats.hits, 2u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.non_cacheable, 1u);
  EXPECT_EQ(stats.errors, 1u);
  // The nanoseconds are summed before they are cut: 2,500,000 + 1,600,000 gives 4 ms, while
  // cutting each hit first would give 2 + 1 = 3.
  EXPECT_EQ(stats.time_saved_ms, 4u); // 4.1 ms truncated
  EXPECT_EQ(stats.unique_sources, 2u);
  EXPECT_EQ(stats.bytes_read, 150u);
  EXPECT_EQ(stats.bytes_written, 4096u);
}

TEST(SessionManager, AFreshTrackerFinalizesToZerosButTheDuration) {
  const SessionStatsTracker t;
  const auto stats = t.finalize(SessionClock::now() - 2345ms);
  EXPECT_GE(stats.duration_ms, 2345u);
  auto zeroed = stats;
  // The duration depends on the clock, so it is cleared before the whole struct is compared with a
  // default one.
  zeroed.duration_ms = 0;
  EXPECT_EQ(zeroed, kestrum_protocol::SessionStats{});
}

TEST(SessionManager, ConcurrentRecordsAreAllCounted) {
  SessionManager sessions(300s);
  const auto id =
      sessions.create(1, NormalizedPath("/w"), std::nullopt, TrackStats::Yes, std::nullopt);
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop changes it while earlier threads are
  // running; each thread thus keeps its own source name.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        record_session_hit(sessions, id, NormalizedPath("/w/" + std::to_string(t) + ".c"), 1, 1);
    });
  for (auto& th : threads) th.join();
  const auto stats = sessions.get(id)->stats->finalize(SessionClock::now());
  // Four threads of 500 hits each; an update lost between threads would make the sum smaller.
  EXPECT_EQ(stats.hits, 2000u);
  EXPECT_EQ(stats.unique_sources, 4u);
}

} // namespace
} // namespace kestrum_depgraph
