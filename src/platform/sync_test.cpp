// The asynchronous mutex, semaphore and notifier on a runtime of several threads.
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/async_mutex.hpp"
#include "platform/notifier.hpp"
#include "platform/runtime.hpp"
#include "platform/semaphore.hpp"
#include "testing/panic_recorder.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using kestrum_testing::eventually;

// Must be called from outside the workers of `rt`, which have to stay free to run the coroutine
// while this thread blocks. An exception from the coroutine is rethrown by `get()`.
template <typename T> T block_on(Runtime& rt, asio::awaitable<T> aw) {
  return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
}

// Resumes through the executor's queue, so other handlers get a turn and the coroutine may
// continue on another worker.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A coroutine that waits on `op` inside a strand, cancellable by `cancel()`; it records whether
// it finished normally or by cancellation.
struct Cancellable {
  explicit Cancellable(Runtime& rt) : strand(asio::make_strand(rt.context())) {}
  // The closure takes over `op`, but `this` is captured as a plain pointer, so the object must
  // outlive the coroutine. An error other than a cancellation sets neither flag.
  template <typename Awaitable> void start(Awaitable op) {
    asio::co_spawn(
        strand,
        [this, op = std::move(op)]() mutable -> asio::awaitable<void> {
          try {
            co_await op();
            finished = true;
          } catch (const std::system_error& e) {
            if (e.code() == asio::error::operation_aborted) aborted = true;
          }
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }
  // Emits on the strand the coroutine runs on, since a cancellation signal is not thread-safe. The
  // call only posts, so tests wait for `aborted` afterwards.
  void cancel() {
    asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); });
  }
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  // Both flags are atomic because a worker sets them while the test thread polls.
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
};

// Six waiters line up behind a held lock; one release then lets it pass from each to the next, and
// the recorded order must be the order of arrival.
TEST(AsyncMutex, ServesWaitersInArrivalOrderAndExcludesEachOther) {
  Runtime rt(4);
  AsyncMutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mu.try_lock());

  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await mu.lock();
          {
            // The vector has its own mutex, so a failing `AsyncMutex` shows as a wrong order and
            // not as a data race on the vector.
            std::lock_guard lock(order_mu);
            order.push_back(i);
          }
          co_await yield_once(); // hold the lock across a suspension
          ++done;
        },
        asio::detached);
    // Each waiter must be in line before the next is spawned; otherwise the four workers could
    // enqueue them in any order.
    ASSERT_TRUE(eventually([&] { return mu.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held->release();
  ASSERT_TRUE(eventually([&] { return done == kWaiters; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mu.try_lock());
}

TEST(AsyncMutex, KeepsAPlainCounterConsistentUnderContention) {
  Runtime rt(4);
  AsyncMutex mu;
  long counter = 0; // deliberately not atomic: the lock alone protects it
  std::atomic<int> done{0};
  for (int t = 0; t < 8; ++t) {
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 300; ++i) {
            auto g = co_await mu.lock();
            const long seen = counter;
            // Suspending between the read and the write, at i = 0, 16, 32 and so on, invites a
            // lost update: without exclusion two coroutines could read the same value and both
            // store that value plus one.
            if (i % 16 == 0) co_await yield_once();
            counter = seen + 1;
          }
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return done == 8; }));
  auto g = mu.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(counter, 8 * 300);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheLineAndTheNextOneGetsTheLock) {
  Runtime rt(4);
  AsyncMutex mu;
  auto held = mu.try_lock();
  Cancellable first(rt), second(rt);
  first.start([&]() -> asio::awaitable<void> { auto g = co_await mu.lock(); });
  // Waiting for the count here fixes the order: `first` stands ahead of `second`, so the cancelled
  // waiter is the one the release would have served.
  ASSERT_TRUE(eventually([&] { return mu.waiting() == 1; }));
  second.start([&]() -> asio::awaitable<void> { auto g = co_await mu.lock(); });
  ASSERT_TRUE(eventually([&] { return mu.waiting() == 2; }));

  first.cancel();
  ASSERT_TRUE(eventually([&] { return first.aborted.load(); }));
  EXPECT_EQ(mu.waiting(), 1u);
  EXPECT_FALSE(first.finished);

  held->release();
  ASSERT_TRUE(eventually([&] { return second.finished.load(); }));
  // `finished` is set after `op` has ended and destroyed its guard, so the lock must be free by
  // now.
  EXPECT_TRUE(mu.try_lock()); // released again by `second`
}

// The lock stays held for the whole race, so the timer has to win. The losing `lock()` is
// cancelled and must leave no entry in the line, or the later release could go to a waiter that no
// longer exists.
TEST(AsyncMutex, LosingASelectAgainstATimerLeavesTheMutexUsable) {
  Runtime rt(4);
  AsyncMutex mu;
  auto held = mu.try_lock();
  const bool timed_out = block_on(rt, [&]() -> asio::awaitable<bool> {
    auto r = co_await (mu.lock() || sleep_for(10ms));
    // The `||` yields a variant whose index names the winner: 0 for the lock, 1 for the timer.
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(mu.waiting(), 0u);
  held->release();
  EXPECT_TRUE(mu.try_lock());
}

TEST(Semaphore, NeverLetsMoreThanItsPermitsRunAtOnce) {
  Runtime rt(4);
  Semaphore sem(8);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire();
          const int now = ++running;
          int p = peak.load();
          // Raises `peak` to `now` unless it is already as high. A failed exchange reloads `p`:
          // with `now` 7 and `p` 5, another thread storing 8 makes `p` 8 and ends the loop.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          co_await sleep_for(1ms);
          // Counted down while the permit is still held. Released first, the permit could let
          // another coroutine in while this one still counts, and `peak` could reach 9.
          --running;
          // Released explicitly before `done` goes up, so that all 8 permits are back once the
          // test sees 40.
          permit.release();
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return done == 40; }));
  EXPECT_LE(peak.load(), 8);
  EXPECT_EQ(sem.available_permits(), 8u);
}

TEST(Semaphore, ReleasedPermitGoesToTheWaiterNotToALaterTryAcquire) {
  Runtime rt(2);
  Semaphore sem(1);
  auto p = sem.try_acquire();
  ASSERT_TRUE(p);
  std::atomic<bool> got{false};
  // Takes the permit out of the coroutine; left there, it would be returned when the frame ends,
  // and the count would not stay at 0.
  Semaphore::Permit kept;
  std::mutex kept_mu;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto permit = co_await sem.acquire();
        std::lock_guard lock(kept_mu);
        kept = std::move(permit);
        got = true;
      },
      asio::detached);
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  p->release();
  EXPECT_FALSE(sem.try_acquire()); // already handed to the waiter
  ASSERT_TRUE(eventually([&] { return got.load(); }));
  EXPECT_EQ(sem.available_permits(), 0u);
  std::lock_guard lock(kept_mu);
  kept.release();
  EXPECT_EQ(sem.available_permits(), 1u);
}

// The permit released after the cancellation must return to the count, giving 1; had it gone to
// the cancelled waiter, the count would be 0.
TEST(Semaphore, CancelledAcquireTakesNoPermit) {
  Runtime rt(2);
  Semaphore sem(1);
  auto p = sem.try_acquire();
  Cancellable waiter(rt);
  waiter.start([&]() -> asio::awaitable<void> { auto permit = co_await sem.acquire(); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  waiter.cancel();
  ASSERT_TRUE(eventually([&] { return waiter.aborted.load(); }));
  p->release();
  EXPECT_EQ(sem.available_permits(), 1u);
}

// Two notifications are followed by two waits: a counter would satisfy both, a single stored
// wake-up only the first.
TEST(Notifier, StoresAtMostOneWakeUpNobodyWaitedFor) {
  Runtime rt(2);
  Notifier n;
  n.notify_one();
  n.notify_one(); // absorbed: only one is remembered
  const auto results = block_on(rt, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> r;
    // The stored wake-up must win against a timer no loaded machine lets run out first.
    r.push_back(static_cast<int>((co_await (n.notified() || sleep_for(60s))).index()));
    r.push_back(static_cast<int>((co_await (n.notified() || sleep_for(20ms))).index()));
    co_return r;
  }());
  EXPECT_EQ(results, (std::vector<int>{0, 1})); // the stored one, then a timeout
}

TEST(Notifier, WakesAWaitingCoroutineFromAnotherThread) {
  Runtime rt(2);
  Notifier n;
  std::atomic<bool> woke{false};
  Cancellable waiter(rt);
  waiter.start([&]() -> asio::awaitable<void> {
    co_await n.notified();
    woke = true;
  });
  // Gives the coroutine time to reach its wait. Were it late, the notification would be stored and
  // still wake it, so the test does not depend on this delay.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  // The notification comes from a thread outside the runtime, joined at once so that it cannot
  // outlive `n`.
  std::thread([&] { n.notify_one(); }).join();
  ASSERT_TRUE(eventually([&] { return woke.load(); }));
}

TEST(Notifier, CancelledWaiterDoesNotSwallowTheNextWakeUp) {
  Runtime rt(2);
  Notifier n;
  Cancellable waiter(rt);
  waiter.start([&]() -> asio::awaitable<void> { co_await n.notified(); });
  std::this_thread::sleep_for(5ms);
  waiter.cancel();
  ASSERT_TRUE(eventually([&] { return waiter.aborted.load(); }));
  n.notify_one(); // nobody waits now: stored
  const bool got = block_on(rt, [&]() -> asio::awaitable<bool> {
    // Had the wake-up gone to the cancelled waiter, this wait would last until the timer won with
    // index 1.
    auto r = co_await (n.notified() || sleep_for(60s));
    co_return r.index() == 0;
  }());
  EXPECT_TRUE(got);
}

} // namespace
} // namespace platform
