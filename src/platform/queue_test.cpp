// Unbounded queues between coroutines and threads: order, closing, timed and cancelled receives.
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/queue.hpp"
#include "platform/runtime.hpp"
#include "testing/panic_recorder.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using kestrum_testing::eventually;

// Runs the coroutine on the runtime's workers and blocks the calling thread in `get()`, which
// rethrows whatever the coroutine threw. Call it only from a thread outside the runtime: a blocked
// worker could be the one the coroutine needs.
template <typename T> T block_on(Runtime& rt, asio::awaitable<T> aw) {
  return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
}

// `tx2` raises the sender count to two, so the queue stays open until both are gone. The marker
// string records that `recv` returned none only after the three messages.
TEST(Queue, AsyncToAsyncDeliversInOrderAndClosesWithTheLastSender) {
  Runtime rt(4);
  auto [tx, rx] = unbounded_queue<std::string>();
  auto tx2 = tx;
  // The receiver can be moved but not copied, so it is moved into the closure, and `mutable`
  // allows moving it on from there.
  auto received = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return block_on(rt, [](Receiver<std::string> r) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto v = co_await r.recv()) out.push_back(*v);
      out.push_back("<closed>");
      co_return out;
    }(std::move(rx)));
  });
  // Both senders travel as parameters, so the coroutine frame owns them. The moved-from `tx` and
  // `tx2` no longer count, and destroying the parameters takes the count from 2 to 0.
  block_on(rt, [](Sender<std::string> a, Sender<std::string> b) -> asio::awaitable<void> {
    a.send("one");
    b.send("two");
    a.send("three");
    co_return; // both senders go here
  }(std::move(tx), std::move(tx2)));
  EXPECT_EQ(received.get(), (std::vector<std::string>{"one", "two", "three", "<closed>"}));
}

// Order is kept within one sender only; messages of different threads may interleave. Each message
// therefore carries its thread index and a running number, checked per thread.
TEST(Queue, ThreadsToAsyncKeepEachSendersOrder) {
  Runtime rt(4);
  auto [tx, rx] = unbounded_queue<std::pair<int, int>>();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, s = tx] {
      for (int i = 0; i < kEach; ++i) s.send({t, i});
    });
  { auto drop = std::move(tx); } // the copies in the threads keep the queue open
  const bool in_order = block_on(rt, [](Receiver<std::pair<int, int>> r) -> asio::awaitable<bool> {
    std::vector<int> next(kThreads, 0);
    int total = 0;
    while (auto v = co_await r.recv()) {
      // After thread 2 has delivered 0 and 1, `next[2]` is 2, so {2, 2} passes and moves it to 3.
      // A gap, a duplicate or a swap fails.
      if (v->second != next[v->first]++) co_return false;
      ++total;
    }
    // The loop ends only when every thread's sender is gone and the queue is drained, so exactly 4
    // * 2000 = 8000 messages must have come.
    co_return total == kThreads* kEach;
  }(std::move(rx)));
  // The threads end even if the receiver gave up early, because `send` then returns `ReceiverGone`
  // without blocking.
  for (auto& th : threads) th.join();
  EXPECT_TRUE(in_order);
}

// The reader is a plain thread using the blocking calls, the sender a coroutine. One receive must
// time out on an open, empty queue; the loop after it ends when the coroutine's sender is
// destroyed.
TEST(Queue, AsyncToThreadWithBlockingReceive) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_queue<int>();
  std::vector<int> got;
  std::latch timed_out(1);
  std::thread reader([&, r = std::move(rx)]() mutable {
    const auto first = r.blocking_recv_for(5ms);
    EXPECT_FALSE(first.has_value());
    if (!first) {
      EXPECT_EQ(first.error(), RecvError::Timeout);
    }
    timed_out.count_down();
    while (auto v = r.blocking_recv()) got.push_back(*v);
  });
  // Nothing is sent before the timed receive has given up, however slowly the reader starts.
  timed_out.wait();
  block_on(rt, [](Sender<int> s) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) s.send(i);
    co_return;
  }(std::move(tx)));
  // `got` has no lock of its own; the join makes the reader's writes visible here.
  reader.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// Races a 50 microsecond limit against arrivals, so that a message can come just as a wait gives
// up. One lost or delivered twice at that moment shows as a wrong value or count.
TEST(Queue, TimedReceiveNeverLosesAMessage) {
  Runtime rt(4);
  auto [tx, rx] = unbounded_queue<int>();
  constexpr int kCount = 5000;
  // The sender starts once the receiver has timed out at least once, so a receiver that starts
  // late on a loaded machine (and then finds the queue never empty) cannot fail the test.
  std::atomic<bool> timed_out{false};
  std::thread sender([s = std::move(tx), &timed_out] {
    while (!timed_out) std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (int i = 0; i < kCount; ++i) {
      s.send(i);
      // Pausing after messages 0, 64, 128 and so on for four times the receive limit gives the
      // receiver time to drain the queue and time out again.
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  struct Outcome {
    int received = 0;
    int timeouts = 0;
    bool in_order = true;
  };
  const Outcome out =
      block_on(rt, [](Receiver<int> r, std::atomic<bool>* seen) -> asio::awaitable<Outcome> {
        Outcome o;
        for (;;) {
          auto v = co_await r.recv_for(std::chrono::microseconds(50));
          if (v) {
            // Values count up from 0, so the number received so far is also the next value
            // expected: after three messages it must be 3.
            if (*v != o.received) o.in_order = false;
            ++o.received;
          } else if (v.error() == RecvError::Timeout) {
            ++o.timeouts;
            *seen = true;
          } else {
            // Neither a value nor a timeout leaves `Closed`, so the sender is gone and the queue
            // drained.
            break;
          }
        }
        co_return o;
      }(std::move(rx), &timed_out));
  sender.join();
  EXPECT_EQ(out.received, kCount);
  EXPECT_TRUE(out.in_order);
  EXPECT_GT(out.timeouts, 0); // the time limit really raced the arrivals
}

TEST(Queue, TimedReceiveReportsTimeoutAndClosed) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_queue<int>();
  auto r = std::move(rx);
  const auto first = block_on(rt, r.recv_for(10ms));
  EXPECT_EQ(first.error(), RecvError::Timeout);
  tx.send(7);
  { auto drop = std::move(tx); }
  // `recv_for` tries the queue before it looks at the clock, so the queued 7 comes back without
  // waiting, although the queue is already closed.
  EXPECT_EQ(block_on(rt, r.recv_for(1s)).value(), 7);
  EXPECT_EQ(block_on(rt, r.recv_for(1s)).error(), RecvError::Closed);
}

TEST(Queue, CancelledReceiveLeavesTheNextMessageQueued) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_queue<int>();
  // The coroutine and `emit` share a strand because a cancellation signal is not thread-safe and
  // the runtime has two workers.
  auto strand = asio::make_strand(rt.context());
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        try {
          co_await rx.recv();
        } catch (const std::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Gives the coroutine time to park, so that the signal meets a waiting receive.
  std::this_thread::sleep_for(5ms);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return aborted.load(); }));
  // The coroutine's receive is over by now, so this thread may use the receiver, which serves one
  // user at a time. The message must be found exactly once.
  tx.send(42);
  EXPECT_EQ(rx.try_recv().value(), 42);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// Message 1 is still queued when the receiver is destroyed. Its `close` clears the queue and marks
// the receiver gone, which the second `send` reports.
TEST(Queue, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_queue<int>();
  EXPECT_EQ(tx.send(1), SendResult::Sent);
  { auto drop = std::move(rx); }
  EXPECT_EQ(tx.send(2), SendResult::ReceiverGone);
}

} // namespace
} // namespace platform
