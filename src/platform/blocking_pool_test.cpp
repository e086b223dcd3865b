// The blocking pool: growth and its limit, idle threads going, shutdown with queued jobs, and
// failures caught at the job boundary.
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/blocking_pool.hpp"
#include "platform/panic.hpp"
#include "platform/runtime.hpp"
#include "testing/panic_recorder.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using kestrum_testing::eventually;
using kestrum_testing::PanicRecorder;

// Blocks the calling thread until the coroutine ends; get() rethrows what escaped from it. Call it
// from the test's thread, not from a runtime thread that the coroutine may need.
template <typename T> T block_on(Runtime& rt, asio::awaitable<T> aw) {
  return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
}

std::string thread_name() {
  // Linux thread names take at most 16 bytes with the terminator, so 32 is ample; zeroed, so a
  // failed call gives an empty name.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(BlockingPool, RunsTheJobOnAPoolThreadAndResumesOnTheRuntime) {
  Runtime rt(2);
  const auto names = block_on(rt, []() -> asio::awaitable<std::pair<std::string, std::string>> {
    std::string inside = co_await run_blocking([] { return thread_name(); });
    // The first name was taken inside the job, this one after the co_await, so the pair shows both
    // sides of the switch.
    co_return std::pair{inside, thread_name()};
  }());
  EXPECT_EQ(names.first, "kestrum-pool");
  EXPECT_EQ(names.second, "kestrum-worker");
}

TEST(BlockingPool, GrowsUpToItsLimitAndQueuesTheRest) {
  Runtime rt(2, {.max_threads = 512, .idle_timeout = 50ms});
  auto& pool = blocking_pool(rt.context());
  std::latch release(1);
  std::atomic<int> started{0}, finished{0};
  constexpr int kJobs = 520;
  for (int i = 0; i < kJobs; ++i)
    spawn_blocking(rt.context(), [&] {
      ++started;
      release.wait();
      ++finished;
    });
  // Every started job blocks on the latch, so no thread comes free: 512 of the 520 jobs hold one
  // each and 8 stay queued.
  ASSERT_TRUE(eventually([&] { return started == 512; }));
  // Gives a thread beyond the limit time to show up before the counts are checked.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started.load(), 512);
  EXPECT_EQ(pool.thread_count(), 512u);
  EXPECT_EQ(pool.queued_count(), 8u);
  release.count_down();
  ASSERT_TRUE(eventually([&] { return finished == kJobs; }));
  // Idle threads go after the idle timeout.
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // And the pool starts threads again when work comes back.
  EXPECT_EQ(block_on(rt, run_blocking([] { return 41 + 1; })), 42);
}

TEST(BlockingPool, ShutdownFinishesRunningJobsAndDropsQueuedOnes) {
  auto rt = std::make_unique<Runtime>(2, BlockingPoolOptions{.max_threads = 1});
  std::latch running(1), release(1);
  std::atomic<bool> first_done{false};
  std::atomic<int> queued_ran{0};
  auto witness = std::make_shared<int>(0);
  spawn_blocking(rt->context(), [&] {
    running.count_down();
    release.wait();
    first_done = true;
  });
  // Once this passes, the job has left the queue and holds the only thread, so whatever is
  // submitted below stays queued.
  running.wait();
  for (int i = 0; i < 4; ++i) spawn_blocking(rt->context(), [&, witness] { ++queued_ran; });
  // A coroutine waiting on a queued job: it must simply never resume.
  std::atomic<bool> resumed{false};
  asio::co_spawn(
      rt->executor(),
      [&]() -> asio::awaitable<void> {
        co_await run_blocking([] {});
        resumed = true;
      },
      [](std::exception_ptr) {});
  // Four witness jobs and the one from run_blocking.
  ASSERT_TRUE(eventually([&] { return blocking_pool(rt->context()).queued_count() == 5; }));
  // The local pointer and one copy in each of the four queued jobs; submitting moves a job, so no
  // further copies arise.
  EXPECT_EQ(witness.use_count(), 5);

  std::atomic<bool> shut{false};
  // Shutdown blocks until the running job returns, and that job waits for this thread to open the
  // latch, so calling it here would deadlock.
  std::thread closer([&] {
    rt->shutdown();
    shut = true;
  });
  // The queue is swapped out before shutdown waits, so it reads empty while the first job is still
  // held.
  ASSERT_TRUE(eventually([&] { return blocking_pool(rt->context()).queued_count() == 0; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(shut); // still waiting for the running job
  release.count_down();
  closer.join();
  EXPECT_TRUE(first_done);
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(witness.use_count(), 1); // the queued jobs were destroyed
  // Destroyed by hand while the locals that the coroutine refers to still exist, and before the
  // last check that it never resumed.
  rt.reset();
  EXPECT_FALSE(resumed);
}

TEST(BlockingPool, AFailingJobIsReportedAndTheAwaiterGetsJobPanicked) {
  PanicRecorder recorder;
  Runtime rt(2);
  const std::string seen = block_on(rt, []() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { KESTRUM_INVARIANT(false, "index out of step"); });
    } catch (const JobPanicked& e) {
      co_return e.panic_message();
    }
    co_return "no failure";
  }());
  EXPECT_EQ(seen, "index out of step");
  ASSERT_EQ(PanicRecorder::reports().size(), 1u);
  EXPECT_EQ(PanicRecorder::reports()[0].message, "index out of step");

  // A detached job's failure is reported too, and the pool keeps working.
  std::atomic<bool> after{false};
  // An int is not a std::exception and carries no message, hence the fixed text expected below.
  spawn_blocking(rt.context(), [] { throw 17; });
  // Nothing can be awaited for a detached job, so the test polls for its report.
  ASSERT_TRUE(eventually([] { return PanicRecorder::reports().size() == 2; }));
  EXPECT_EQ(PanicRecorder::reports()[1].message, "unknown panic");
  block_on(rt, run_blocking([&] { after = true; }));
  EXPECT_TRUE(after);
}

TEST(BlockingPool, StartedJobsRunTogetherAndAreJoinedLater) {
  PanicRecorder recorder;
  Runtime rt(2);
  const auto results = block_on(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto& ctx = rt.context();
    std::latch all_running(4); // passes only when the four jobs run at the same time
    std::vector<BlockingHandle<int>> handles;
    for (int i = 0; i < 4; ++i)
      handles.push_back(start_blocking(ctx, [&all_running, i] {
        // The failing job passes the latch before its check, or the other three would wait
        // forever. The index is captured by value because the loop moves on while the jobs run.
        all_running.arrive_and_wait();
        KESTRUM_INVARIANT(i != 2, "unit check failed");
        return i * 10;
      }));
    std::vector<std::string> out;
    // Joined in starting order, whichever job finishes first, so the results line up with the
    // indexes: 0, 10, the failure of job 2, then 30. Catching inside the loop lets job 3 be joined
    // after that failure.
    for (auto& h : handles) {
      try {
        out.push_back(std::to_string(co_await h.join()));
      } catch (const JobPanicked& e) {
        out.push_back("panicked: " + e.panic_message());
      }
    }
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"0", "10", "panicked: unit check failed", "30"}));
  EXPECT_EQ(PanicRecorder::reports().size(), 1u);
}

// The queued job never runs, so nothing wakes its joiner; destroying the job must take the parked
// handler out of the shared state, which frees the waiting frame.
TEST(BlockingPool, AJoinerOfAJobDroppedAtShutdownIsReleased) {
  auto rt = std::make_unique<Runtime>(1, BlockingPoolOptions{.max_threads = 1});
  std::latch running(1), release(1);
  spawn_blocking(rt->context(), [&] {
    running.count_down();
    release.wait();
  });
  running.wait();
  std::atomic<bool> resumed{false};
  asio::co_spawn(
      rt->executor(),
      [&]() -> asio::awaitable<void> {
        auto h = start_blocking(rt->context(), [] { return 1; });
        co_await h.join();
        resumed = true;
      },
      [](std::exception_ptr) {});
  ASSERT_TRUE(eventually([&] { return blocking_pool(rt->context()).queued_count() == 1; }));
  std::thread closer([&] { rt->shutdown(); });
  // Shutdown drops the queued job before it waits for the running one.
  ASSERT_TRUE(eventually([&] { return blocking_pool(rt->context()).queued_count() == 0; }));
  release.count_down();
  closer.join();
  rt.reset(); // LeakSanitizer checks that the joiner's frame was freed
  EXPECT_FALSE(resumed);
}

} // namespace
} // namespace platform
