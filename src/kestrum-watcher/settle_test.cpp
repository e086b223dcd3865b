#include "kestrum-watcher/settle.hpp"

#include <deque>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/watch_events.hpp"

namespace kestrum_watcher {
namespace {

using namespace kestrum_testing;

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Paths = std::vector<kestrum_core::NormalizedPath>;

// Events at given virtual instants; receiving advances the virtual clock exactly as far as a
// real wait would have gone, so the loop's timing is checked without sleeping.
struct ScriptedEvents {
  std::deque<std::pair<nanoseconds, WatchEvent>> script;
  nanoseconds closes_at = nanoseconds::max(); // the queue closes after the script, then
  nanoseconds now{0};

  asio::awaitable<std::optional<WatchEvent>> recv() {
    if (script.empty()) {
      now = std::max(now, closes_at == nanoseconds::max() ? now : closes_at);
      co_return std::nullopt;
    }
    auto [at, e] = std::move(script.front());
    script.pop_front();
    now = std::max(now, at);
    co_return std::move(e);
  }
  asio::awaitable<std::expected<WatchEvent, platform::RecvError>> recv_for(nanoseconds limit) {
    if (!script.empty() && script.front().first <= now + limit) {
      auto e = co_await recv();
      co_return std::move(*e);
    }
    if (script.empty() && closes_at <= now + limit) {
      now = std::max(now, closes_at);
      co_return std::unexpected(platform::RecvError::Closed);
    }
    now += limit;
    co_return std::unexpected(platform::RecvError::Timeout);
  }
};

struct Sent {
  nanoseconds at;
  WatchBatch batch;
};

std::vector<Sent> run(ScriptedEvents& events, SettleConfig config = {}) {
  std::vector<Sent> sent;
  auto send = [&](WatchBatch b) { sent.push_back({events.now, std::move(b)}); };
  auto clock = [&] { return std::chrono::steady_clock::time_point(events.now); };
  asio::io_context ctx;
  asio::co_spawn(ctx, run_settle(events, send, config, clock), asio::detached);
  ctx.run();
  return sent;
}

const WatchBatch::Changes& changes(const Sent& s) {
  return std::get<WatchBatch::Changes>(s.batch.value);
}
bool is_overflow(const Sent& s) {
  return std::holds_alternative<WatchBatch::Overflow>(s.batch.value);
}

TEST(SettleLoop, OneBatchFiftyMillisecondsAfterItsFirstEventHoweverManyFollow) {
  ScriptedEvents ev;
  for (int i = 0; i < 10; ++i) ev.script.push_back({i * 2ms, modified("/p/a.c")});
  ev.script.push_back({100ms, modified("/p/b.c")});
  auto sent = run(ev);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at, 50ms);
  EXPECT_EQ(changes(sent[0]).changed, Paths{"/p/a.c"});
  EXPECT_TRUE(changes(sent[0]).removed.empty());
  EXPECT_EQ(sent[1].at, 150ms);
  EXPECT_EQ(changes(sent[1]).changed, Paths{"/p/b.c"});
}

TEST(SettleLoop, SteadyStreamIsCutEveryMaxWaitNotHeldBack) {
  ScriptedEvents ev;
  for (int i = 0; i <= 20; ++i) ev.script.push_back({i * 10ms, modified("/p/a.c")});
  auto sent = run(ev);
  std::vector<nanoseconds> at;
  for (auto& s : sent) at.push_back(s.at);
  // Events at 0..50 form the first batch, 60..110 the second, ..., 180..200 the last.
  EXPECT_THAT(at, ElementsAre(50ms, 110ms, 170ms, 230ms));
}

TEST(SettleLoop, QuietPeriodEndsABatchWhenShorterThanMaxWait) {
  ScriptedEvents ev;
  ev.script = {{0ms, modified("/a")},   {10ms, modified("/b")},  {100ms, modified("/c")},
               {115ms, modified("/c")}, {130ms, modified("/c")}, {145ms, modified("/c")},
               {160ms, modified("/c")}, {175ms, modified("/c")}, {190ms, modified("/c")},
               {205ms, modified("/c")}};
  ev.closes_at = 1s;
  auto sent = run(ev, SettleConfig{20ms, 100ms});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].at, 30ms);  // quiet for 20 ms after the event at 10
  EXPECT_EQ(sent[1].at, 200ms); // the quiet period never outlasts max_wait
  EXPECT_EQ(sent[2].at, 225ms);
}

TEST(SettleLoop, LatestEventPerPathWins) {
  ScriptedEvents ev;
  ev.script = {{0ms, removed("/p/recreated")},
               {1ms, created("/p/recreated")},
               {2ms, created("/p/tmp")},
               {3ms, removed("/p/tmp")},
               {4ms, modified("/p/x/../same")},
               {5ms, modified("/p/same")},
               {6ms, WatchEvent::Moved{"/p/old", "/p/new"}}};
  auto sent = run(ev);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(changes(sent[0]).changed, UnorderedElementsAre("/p/recreated", "/p/same", "/p/new"));
  EXPECT_THAT(changes(sent[0]).removed, UnorderedElementsAre("/p/tmp", "/p/old"));
}

TEST(SettleLoop, LostEventsDiscardTheBatchAndSendOverflow) {
  ScriptedEvents ev;
  ev.script = {{0ms, modified("/p/pending")},
               {10ms, WatchEvent::Rescan{}},
               {20ms, modified("/p/next")},
               {200ms, WatchEvent::Error{"read failed"}},
               {300ms, WatchEvent::Rescan{}}};
  auto sent = run(ev);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(is_overflow(sent[0]));
  EXPECT_EQ(sent[0].at, 10ms);
  EXPECT_EQ(sent[1].at, 70ms); // the next event started a new batch
  EXPECT_EQ(changes(sent[1]).changed, Paths{"/p/next"});
  EXPECT_TRUE(is_overflow(sent[2]));
  EXPECT_TRUE(is_overflow(sent[3]));
}

TEST(SettleLoop, NothingEmptyIsEverSent) {
  {
    ScriptedEvents ev; // closes at once
    EXPECT_TRUE(run(ev).empty());
  }
  {
    // Events that fold to nothing: Rescan and Error only ever give Overflow.
    ScriptedEvents ev;
    ev.script = {{0ms, WatchEvent::Error{"x"}}};
    auto sent = run(ev);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(is_overflow(sent[0]));
  }
  {
    // Closing with a batch pending sends it at once.
    ScriptedEvents ev;
    ev.script = {{0ms, created("/p/a")}};
    ev.closes_at = 5ms;
    auto sent = run(ev);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at, 5ms);
    EXPECT_EQ(changes(sent[0]).changed, Paths{"/p/a"});
  }
}

// Every event taken is carried by exactly one batch, whether folded, discarded by an overflow or
// itself the lost-events marker, so a consumer counting batches can balance the watcher's count.
TEST(SettleLoop, EveryEventTakenIsCountedInTheBatchThatTookIt) {
  struct Row {
    const char* what;
    std::deque<std::pair<nanoseconds, WatchEvent>> script;
    nanoseconds closes_at;
    std::vector<std::uint64_t> counts; // per batch sent, in order
  };
  const std::vector<Row> rows = {
      {"burst folded into one batch",
       {{0ms, modified("/p/a")}, {1ms, modified("/p/a")}, {2ms, created("/p/b")}},
       nanoseconds::max(),
       {3}},
      {"rescan discards the batch it interrupts",
       {{0ms, modified("/p/a")},
        {5ms, modified("/p/b")},
        {10ms, WatchEvent::Rescan{}},
        {20ms, modified("/p/c")}},
       nanoseconds::max(),
       {3, 1}},
      {"lost-event markers alone",
       {{0ms, WatchEvent::Error{"x"}}, {100ms, WatchEvent::Rescan{}}},
       nanoseconds::max(),
       {1, 1}},
      {"closing with a batch pending", {{0ms, removed("/p/a")}, {1ms, created("/p/a")}}, 5ms, {2}},
  };
  for (const auto& r : rows) {
    ScriptedEvents ev;
    ev.script = r.script;
    ev.closes_at = r.closes_at;
    std::vector<std::uint64_t> counts;
    for (const auto& s : run(ev)) counts.push_back(s.batch.events);
    EXPECT_EQ(counts, r.counts) << r.what;
  }
}

// The real task over real queues, with short durations: batches come out and the batch queue
// closes when the event queue does.
TEST(SettleLoop, RunsOverTheWatcherQueues) {
  auto [event_tx, event_rx] = platform::unbounded_queue<WatchEvent>();
  auto [batch_tx, batch_rx] = platform::unbounded_queue<WatchBatch>();
  // Queued before the task starts, so they all fall into its first batch.
  for (int i = 0; i < 100; ++i) event_tx.send(modified("/p/hot.c"));
  asio::io_context ctx;
  asio::co_spawn(ctx, settle_loop(std::move(event_rx), std::move(batch_tx), {20ms, 20ms}),
                 asio::detached);
  std::thread runtime([&] { ctx.run(); });

  auto first = batch_rx.blocking_recv_for(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<WatchBatch::Changes>(first->value).changed, Paths{"/p/hot.c"});

  event_tx.send(WatchEvent::Rescan{});
  auto second = batch_rx.blocking_recv_for(10s);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<WatchBatch::Overflow>(second->value));

  event_tx.send(removed("/p/gone.c"));
  { auto closing = std::move(event_tx); }
  auto last = batch_rx.blocking_recv_for(10s);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::get<WatchBatch::Changes>(last->value).removed, Paths{"/p/gone.c"});
  EXPECT_EQ(batch_rx.blocking_recv_for(10s).error(), platform::RecvError::Closed);
  runtime.join();
}

} // namespace
} // namespace kestrum_watcher
