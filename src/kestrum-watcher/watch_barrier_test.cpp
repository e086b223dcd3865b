// The watch barrier over the real watcher and settle task, this test standing in for the daemon's
// consumer: an edit made before the question is never settled until its batch was applied, and
// what the watcher drops or loses never leaves the count unbalanced.
#include "kestrum-watcher/watch_barrier.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kestrum-watcher/notify_watcher.hpp"
#include "kestrum-watcher/settle.hpp"
#include "testing/temp_dir.hpp"
#include "testing/watch_events.hpp"

namespace kestrum_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A watcher over one directory, its events settled by the real task on a thread of its own.
class BarrierTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir_);
    auto w = NotifyWatcher::create(std::make_shared<IgnoreFilter>(IgnoreFilter::with_defaults()));
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher_.emplace(std::move(*w));
    ASSERT_TRUE(watcher_->watch(dir_).has_value());
    auto [tx, rx] = platform::unbounded_queue<WatchBatch>();
    batches_.emplace(std::move(rx));
    asio::co_spawn(ctx_,
                   settle_loop(std::move(*watcher_->take_events()), std::move(tx), {2ms, 2ms}),
                   asio::detached);
    runtime_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    watcher_.reset(); // closes the event queue: the settle task ends
    runtime_.join();
  }

  WatchBarrier& barrier() { return *watcher_->barrier(); }

  // Applies batches as they come until the barrier settles (at most 5 s); whether it did.
  bool apply_until_settled() {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!barrier().settled()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (auto b = batches_->blocking_recv_for(5ms)) barrier().on_applied(b->events);
    }
    return true;
  }

  kestrum_testing::TempDir tmp_{"watch-barrier"};
  fs::path dir_ = tmp_.path() / "src";
  std::optional<NotifyWatcher> watcher_;
  std::optional<WatchBatchReceiver> batches_;
  asio::io_context ctx_;
  std::thread runtime_;
};

TEST_F(BarrierTest, AnEditIsNeverSettledBeforeItsBatchIsApplied) {
  const fs::path h = dir_ / "h.h";
  put(h, "int a;\n");
  ASSERT_TRUE(apply_until_settled());
  struct stat before {};
  ASSERT_EQ(::stat(h.c_str(), &before), 0);
  struct Row {
    const char* what;
    std::function<void()> edit;
  };
  const std::vector<Row> rows = {
      {"same size, mtime put back",
       [&] {
         put(h, "int b;\n");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, h.c_str(), times, 0);
       }},
      {"appended", [&] { std::ofstream(h, std::ios::app) << "int c;\n"; }},
      {"mode changed",
       [&, exec = false]() mutable {
         exec = !exec;
         ::chmod(h.c_str(), exec ? 0755 : 0644);
       }},
      {"replaced by a rename",
       [&] {
         put(dir_ / "h.tmp", "int d;\n");
         fs::rename(dir_ / "h.tmp", h);
       }},
  };
  for (const auto& r : rows)
    for (int i = 0; i < 50; ++i) {
      r.edit();
      ASSERT_FALSE(barrier().settled()) << r.what << " #" << i;
      ASSERT_TRUE(apply_until_settled()) << r.what << " #" << i;
      EXPECT_EQ(barrier().queued(), barrier().applied());
    }
}

TEST_F(BarrierTest, IgnoredNamesAndOverflowsKeepTheCountBalanced) {
  // An ignored name queues nothing: the barrier settles with no batch applied.
  const std::uint64_t applied = barrier().applied();
  put(dir_ / ".git", "x");
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!barrier().settled() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(barrier().settled());
  EXPECT_EQ(barrier().applied(), applied);
  EXPECT_FALSE(batches_->blocking_recv_for(20ms).has_value());

  // A lost-events record fed amid real edits: the overflow batch carries what it discarded.
  for (int i = 0; i < 20; ++i) {
    put(dir_ / "a.c", std::to_string(i));
    watcher_->file_events().feed_records(platform::encode_inotify_record(-1, IN_Q_OVERFLOW, 0, ""));
    put(dir_ / "b.c", std::to_string(i));
    ASSERT_FALSE(barrier().settled()) << i;
    ASSERT_TRUE(apply_until_settled()) << i;
  }
}

TEST_F(BarrierTest, AnEditHoldsUpOnlyTheDirectoryItTouchedAndLostEventsHoldUpAll) {
  const fs::path out = tmp_.path() / "out";
  fs::create_directories(out);
  ASSERT_TRUE(watcher_->watch(out).has_value());
  put(dir_ / "h.h", "int h;\n");
  ASSERT_TRUE(apply_until_settled());
  // Every event the kernel holds counted, none applied (this test applies batches itself).
  auto counted = [&]() -> std::optional<std::uint64_t> {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until)
      if (auto applied = barrier().drained()) return applied;
    return std::nullopt;
  };
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t queued = barrier().queued();
    put(out / "a.o", std::to_string(i)); // an output written beside nothing the sources use
    const auto applied = counted();
    ASSERT_TRUE(applied) << i;
    ASSERT_GT(barrier().queued(), queued) << i;
    EXPECT_FALSE(barrier().settled()) << i;
    EXPECT_FALSE(barrier().settled_in(out.native(), *applied)) << i;
    EXPECT_FALSE(barrier().settled_in((out / "a.o").native(), *applied)) << i;
    // Asked only about the names that could be included there, the object holds nothing up.
    const auto header = [](std::string_view name) { return name == "h.h"; };
    const auto object = [](std::string_view name) { return name == "a.o"; };
    EXPECT_TRUE(barrier().settled_in(out.native(), *applied, header)) << i;
    EXPECT_FALSE(barrier().settled_in(out.native(), *applied, object)) << i;
    EXPECT_TRUE(barrier().settled_in(dir_.native(), *applied)) << i;
    EXPECT_TRUE(barrier().settled_in((dir_ / "h.h").native(), *applied)) << i;
    ASSERT_TRUE(apply_until_settled()) << i;
    const auto now = barrier().drained();
    ASSERT_TRUE(now) << i;
    EXPECT_TRUE(barrier().settled_in(out.native(), *now)) << i;
  }
  // Lost events may have touched any directory.
  const std::uint64_t queued = barrier().queued();
  watcher_->file_events().feed_records(platform::encode_inotify_record(-1, IN_Q_OVERFLOW, 0, ""));
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (barrier().queued() == queued && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(barrier().drained());
  ASSERT_TRUE(apply_until_settled());
  EXPECT_TRUE(counted());
}

TEST_F(BarrierTest, EventsAreToldApartByWhetherTheyCameBeforeOrAfterAPosition) {
  const fs::path a = dir_ / "a.rsp", b = dir_ / "b.h";
  const fs::path sub = dir_ / "sub";
  // Written just before the window opens: counted before it, so not after it.
  put(a, "-DA\n");
  const auto opened = barrier().counted_position(5s);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(barrier().touched_after(a.native(), *opened));
  // Written while it is open: counted after, as a name appearing is, once the closing counted it.
  put(b, "int b;\n");
  fs::create_directories(sub);
  ASSERT_TRUE(barrier().counted_position(5s));
  EXPECT_TRUE(barrier().touched_after(b.native(), *opened));
  EXPECT_TRUE(barrier().touched_after(sub.native(), *opened));
  EXPECT_FALSE(barrier().touched_after(a.native(), *opened));
  // A window's notes dropped once applied can no longer vouch for a path: it may have been one.
  ASSERT_TRUE(apply_until_settled());
  const std::string never = (dir_ / "never").native();
  for (int i = 0; !barrier().touched_after(never, *opened) && i < 9000; ++i) {
    const std::vector<WatchEvent> one{WatchEvent::Modified{
        kestrum_core::NormalizedPath((dir_ / ("n" + std::to_string(i))).native())}};
    barrier().on_queued(one);
    barrier().on_applied(1);
  }
  EXPECT_TRUE(barrier().touched_after(never, *opened));
  // Lost events may have touched anything.
  const auto later = barrier().counted_position(5s);
  ASSERT_TRUE(later);
  watcher_->file_events().feed_records(platform::encode_inotify_record(-1, IN_Q_OVERFLOW, 0, ""));
  ASSERT_TRUE(barrier().counted_position(5s));
  EXPECT_TRUE(barrier().touched_after(a.native(), *later));
}

TEST(WatchBarrier, WithoutAProbeOrWithEventsOutstandingItIsNotSettled) {
  WatchBarrier unattached;
  EXPECT_FALSE(unattached.settled());

  auto source = platform::FileEventSource::start([](platform::FileNotification) {});
  ASSERT_TRUE(source.has_value());
  WatchBarrier b;
  b.attach((*source)->probe());
  EXPECT_TRUE(b.settled());
  b.on_queued(3);
  EXPECT_FALSE(b.settled());
  b.on_applied(2);
  EXPECT_FALSE(b.settled());
  b.on_applied(1);
  EXPECT_TRUE(b.settled());
}

} // namespace
} // namespace kestrum_watcher
