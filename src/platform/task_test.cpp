// Task boundaries: a failure ends its own task only, is reported once, and cancellation is no
// failure.
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"
#include "testing/panic_recorder.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using kestrum_testing::eventually;
using kestrum_testing::PanicRecorder;

TEST(TaskBoundary, APanickingTaskIsReportedAndTheRuntimeKeepsServing) {
  PanicRecorder recorder;
  Runtime rt(2);
  // Names the KESTRUM_INVARIANT line by its distance, so adding or removing a line in between
  // breaks the check on reports[0].line.
  const unsigned line = __LINE__ + 3;
  spawn_task(rt.executor(), []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    KESTRUM_INVARIANT(1 + 1 == 3, "arithmetic is broken");
  });
  spawn_task(rt.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but its presence makes the lambda a coroutine, so the throw happens inside
    // the task's body.
    co_return;
  });
  // An int is no std::exception, so this one takes the catch-all handler.
  spawn_task(rt.executor(), []() -> asio::awaitable<void> {
    throw 5;
    co_return;
  });
  ASSERT_TRUE(eventually([] { return PanicRecorder::reports().size() == 3; }));
  auto reports = PanicRecorder::reports();
  // The runtime's threads may report in any order; sorting by message makes the indexes below
  // fixed.
  std::sort(reports.begin(), reports.end(),
            [](const auto& a, const auto& b) { return a.message < b.message; });
  EXPECT_EQ(reports[0].message, "arithmetic is broken");
  EXPECT_EQ(reports[0].line, line);
  EXPECT_NE(reports[0].file.find("task_test.cpp"), std::string::npos);
  EXPECT_EQ(reports[1].message, "boom");
  EXPECT_EQ(reports[2].message, "unknown panic");

  auto still = asio::co_spawn(
      rt.executor(), []() -> asio::awaitable<int> { co_return 7; }(), asio::use_future);
  EXPECT_EQ(still.get(), 7);
}

TEST(TaskBoundary, ACancelledTaskIsNotReported) {
  PanicRecorder recorder;
  Runtime rt(2);
  auto strand = asio::make_strand(rt.context());
  asio::cancellation_signal signal;
  // Atomic because the task writes them on a runtime thread while the test thread polls.
  std::atomic<bool> waiting{false}, ended{false};
  spawn_task(
      strand,
      [&]() -> asio::awaitable<void> {
        struct Flag {
          std::atomic<bool>& f;
          // Runs when the coroutine's locals are destroyed, so it also signals an end by
          // exception, which is how cancellation leaves the wait.
          ~Flag() { f = true; }
        } on_exit{ended};
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        waiting = true;
        co_await t.async_wait(asio::use_awaitable);
      },
      signal.slot());
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  // Emitting through the strand waits its turn behind the task, which by then is suspended in
  // async_wait; `waiting` alone is set slightly before that.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  // `ended` is set during unwinding, before the completion handler runs, so a mistaken report
  // would need a moment to arrive.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(PanicRecorder::reports().empty());
}

TEST(TaskBoundary, APlainThreadIsNamedAndItsFailureReported) {
  PanicRecorder recorder;
  std::string name;
  // This name has exactly 15 bytes, the longest that is kept uncut.
  auto t = spawn_thread("kestrum-journal", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    panic("journal state lost");
  });
  // After the join, `name` can be read without a lock and the report has been made.
  t.join();
  EXPECT_EQ(name, "kestrum-journal");
  ASSERT_EQ(PanicRecorder::reports().size(), 1u);
  EXPECT_EQ(PanicRecorder::reports()[0].message, "journal state lost");
}

} // namespace
} // namespace platform
