// The server in-process: its state after bind, the idle watchdog with a request in flight, and
// the watched directories with the real file watcher.
#include "kestrum-daemon/server/server.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "kestrum-daemon/artifacts/artifact_test_support.hpp"
#include "kestrum-daemon/server/watch_dirs.hpp"
#include "kestrum-ipc/blocking.hpp"
#include "kestrum-watcher/watch_barrier.hpp"
#include "platform/runtime.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum_daemon::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrum_testing::eventually;

// Holds every Compile until the test lets it go.
class HoldingHandler final : public ToolRequestHandler {
public:
  platform::Notifier release;
  std::atomic<int> entered{0};
  asio::awaitable<Response> compile(ServerState&, Request::Compile) override {
    ++entered;
    co_await release.notified();
    co_return not_supported("Compile");
  }
  asio::awaitable<Response> compile_ephemeral(ServerState&, Request::CompileEphemeral) override {
    co_return not_supported("CompileEphemeral");
  }
  asio::awaitable<Response> link_ephemeral(ServerState&, Request::LinkEphemeral) override {
    co_return not_supported("LinkEphemeral");
  }
};

// One server on a runtime of its own, in a temporary directory holding its socket and cache.
class InProcess {
public:
  explicit InProcess(RunOptions options, std::shared_ptr<ToolRequestHandler> tools =
                                             std::make_shared<UnsupportedToolHandler>())
      : dir_(tmp_.path()), runtime_(4) {
    auto strand = asio::make_strand(runtime_.executor());
    auto bound = DaemonServer::bind(endpoint(), strand, NormalizedPath(dir_ / "cache"), tools);
    EXPECT_TRUE(bound.has_value());
    server_.emplace(std::move(*bound));
    running_ = asio::co_spawn(strand, server_->run(options), asio::use_future);
    EXPECT_TRUE(eventually([this] { return state().watcher_active.load(); }));
  }
  ~InProcess() {
    if (running_.valid()) {
      server_->shutdown()->notify_one();
      running_.get();
    }
    server_->stop_tasks(5s);
    runtime_.shutdown();
  }

  std::string endpoint() const { return (dir_ / "sock").native(); }
  const fs::path& dir() const { return dir_; }
  ServerState& state() { return *server_->state(); }
  DaemonServer& server() { return *server_; }
  // Whether `run` has returned within `limit`.
  bool stopped_within(std::chrono::milliseconds limit) {
    return running_.wait_for(limit) == std::future_status::ready;
  }
  template <typename T> std::future<T> spawn(asio::awaitable<T> work) {
    return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future);
  }
  template <typename T> T block_on(asio::awaitable<T> work) { return spawn(std::move(work)).get(); }

private:
  kestrum_testing::TempDir tmp_{"kestrum-server"};
  fs::path dir_;
  platform::Runtime runtime_;
  std::optional<DaemonServer> server_;
  std::future<void> running_;
};

TEST(Bind, StateAfterBindAndInstanceNumbers) {
  const kestrum_testing::TempDir tmp("kestrum-bind");
  const fs::path& dir = tmp.path();
  platform::Runtime rt(1);
  auto strand = asio::make_strand(rt.executor());
  auto tools = std::make_shared<UnsupportedToolHandler>();
  auto a = DaemonServer::bind((dir / "a.sock").native(), strand, NormalizedPath(dir / "c"), tools);
  auto b = DaemonServer::bind((dir / "b.sock").native(), strand, NormalizedPath(dir / "c2"), tools);
  ASSERT_TRUE(a && b);
  const std::string na = fs::path(a->state()->instance_depfile_dir.path()).filename();
  const std::string nb = fs::path(b->state()->instance_depfile_dir.path()).filename();
  const std::string pid = std::to_string(::getpid()) + "-";
  ASSERT_TRUE(na.starts_with(pid) && nb.starts_with(pid));
  EXPECT_EQ(std::stoull(nb.substr(pid.size())), std::stoull(na.substr(pid.size())) + 1);
  EXPECT_TRUE(fs::is_directory(a->state()->instance_depfile_dir.path()));
  EXPECT_TRUE(fs::is_directory(dir / "c" / "artifacts"));
  EXPECT_FALSE(a->state()->watcher_active.load());
  EXPECT_EQ(a->state()->last_activity.load(), a->state()->start_secs);

  // A bind that fails makes nothing.
  auto c = DaemonServer::bind((dir / "a.sock").native(), strand, NormalizedPath(dir / "d"), tools);
  EXPECT_FALSE(c.has_value());
  EXPECT_FALSE(fs::exists(dir / "d"));
  // A second server on a cache root another one serves fails at the index at once, after the
  // artifacts directory was made.
  auto held =
      DaemonServer::bind((dir / "h.sock").native(), strand, NormalizedPath(dir / "c"), tools);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error(), "the cache folder " + (dir / "c").native() +
                              " is in use by another daemon (its artifact index " +
                              (dir / "c" / "index.vora").native() +
                              " is locked): stop that daemon, or start this one with another HOME");
  EXPECT_EQ(kestrum_daemon::artifacts::testing::permission_bits(dir / "c" / "artifacts"), 0700u);
  a->release();
  b->release();
  rt.shutdown();
}

TEST(BindDeathTest, SetDepGraphAfterSharingIsFatal) {
  const kestrum_testing::TempDir tmp("kestrum-bind");
  const fs::path& dir = tmp.path();
  platform::Runtime rt(1);
  auto bound =
      DaemonServer::bind((dir / "s").native(), asio::make_strand(rt.executor()),
                         NormalizedPath(dir / "c"), std::make_shared<UnsupportedToolHandler>());
  ASSERT_TRUE(bound);
  auto shared = bound->state();
  EXPECT_DEATH(bound->set_dep_graph(std::make_unique<kestrum_depgraph::graph::DepGraph>()),
               "set_dep_graph must be called before run\\(\\)");
  shared.reset();
  bound->release();
  rt.shutdown();
}

// Only a reply ends a request's activity: a compile that outlasts the timeout keeps the daemon.
TEST(IdleWatchdog, ARequestInFlightKeepsTheDaemonUp) {
  auto handler = std::make_shared<HoldingHandler>();
  InProcess d(RunOptions{1, 100ms}, handler);
  std::thread client([&] {
    auto conn = kestrum_ipc::BlockingConnection::connect(d.endpoint());
    ASSERT_TRUE(conn);
    Request::Compile held;
    held.cwd = kestrum_core::NormalizedPath(d.dir().native()); // a relative one is refused
    Request compile{held};
    ASSERT_TRUE(conn->send(compile));
    auto reply = conn->recv<Response>();
    EXPECT_TRUE(reply && *reply && (*reply)->is<Response::Error>());
  });
  EXPECT_TRUE(eventually([&] { return handler->entered != 0; }));
  EXPECT_FALSE(d.stopped_within(2500ms)) << "stopped with a request in flight";
  handler->release.notify_one();
  client.join();
  EXPECT_TRUE(d.stopped_within(60s)) << "idle after the reply";
}

Request held_compile(const InProcess& d) {
  Request::Compile held;
  held.cwd = kestrum_core::NormalizedPath(d.dir().native()); // a relative one is refused
  return Request{held};
}

// An orderly stop lets the request in flight be answered; a request that comes meanwhile on a
// connection already open is told the daemon is stopping, so that its client runs it itself.
TEST(OrderlyStop, TheRequestInFlightIsAnsweredAndANewOneIsToldTheDaemonStops) {
  auto handler = std::make_shared<HoldingHandler>();
  InProcess d(RunOptions{.idle_timeout_secs = 0}, handler);
  auto idle = kestrum_ipc::BlockingConnection::connect(d.endpoint());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send(Request{Request::Ping{}}));
  auto pong = idle->recv<Response>();
  ASSERT_TRUE(pong && *pong && (*pong)->is<Response::Pong>());

  std::optional<Response> answer;
  std::thread client([&] {
    auto conn = kestrum_ipc::BlockingConnection::connect(d.endpoint());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(held_compile(d)));
    auto reply = conn->recv<Response>();
    if (reply && *reply) answer = std::move(**reply);
  });
  ASSERT_TRUE(eventually([&] { return handler->entered == 1; }));
  d.server().shutdown()->notify_one();
  ASSERT_TRUE(eventually([&] { return d.state().stopping.load(); }));

  ASSERT_TRUE(idle->send(Request{Request::Ping{}}));
  auto stopping = idle->recv<Response>();
  ASSERT_TRUE(stopping && *stopping);
  EXPECT_TRUE((*stopping)->is<Response::ShuttingDown>());
  EXPECT_FALSE(d.stopped_within(0ms)) << "the stop waits for the request in flight";

  handler->release.notify_one();
  client.join();
  ASSERT_TRUE(answer) << "the request in flight was answered";
  EXPECT_TRUE(answer->is<Response::Error>()); // the holding handler's answer
  EXPECT_TRUE(d.stopped_within(20s));
}

// Past its grace period the stop goes on: the request still in flight is cancelled with the
// server's tasks, and its connection ends without a reply.
TEST(OrderlyStop, PastItsGracePeriodTheStopCancelsTheRequest) {
  auto handler = std::make_shared<HoldingHandler>();
  InProcess d(RunOptions{.idle_timeout_secs = 0, .stop_grace = 200ms}, handler);
  bool replied = true;
  std::thread client([&] {
    auto conn = kestrum_ipc::BlockingConnection::connect(d.endpoint());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(held_compile(d)));
    auto reply = conn->recv<Response>();
    replied = reply && *reply;
  });
  ASSERT_TRUE(eventually([&] { return handler->entered == 1; }));
  d.server().shutdown()->notify_one();
  EXPECT_TRUE(d.stopped_within(60s)) << "the stop does not wait for ever";
  EXPECT_TRUE(d.server().stop_tasks(5s));
  client.join();
  EXPECT_FALSE(replied);
}

// Parameters, not captures: they live in the coroutine frame.
asio::awaitable<bool> watch_then_check(ServerState& st, std::string dir, std::string canonical,
                                       std::shared_ptr<const platform::ArmedDirectories> armed) {
  co_await ensure_watched(st, dir);
  co_return armed && armed->contains(canonical);
}

// Trust only watched spellings: with the real watcher, which paths may skip their stat.
TEST(WatchedDirectories, ConcurrentCallersReturnWithTheWatchArmed) {
  InProcess d(RunOptions{0});
  ASSERT_TRUE(d.state().watcher_active.load());
  const fs::path fresh = d.dir() / "fresh";
  fs::create_directories(fresh);
  const std::string canonical = fs::canonical(fresh).native();
  const auto armed = d.state().armed_dirs.load();
  ServerState& st = d.state();
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < 32; ++i)
    callers.push_back(d.spawn(watch_then_check(st, fresh.native(), canonical, armed)));
  int armed_on_return = 0;
  for (auto& f : callers) armed_on_return += f.get() ? 1 : 0;
  EXPECT_EQ(armed_on_return, 32);
}

// The seam: the kernel's queue-overflow record, as if events had been lost.
asio::awaitable<void> feed_overflow(ServerState& st) {
  auto held = co_await st.watcher.mu.lock();
  const auto record = platform::encode_inotify_record(-1, IN_Q_OVERFLOW, 0, "");
  st.watcher.value->file_events().feed_records(record);
}

TEST(WatchedDirectories, UnchangedAndWatchedTrustsOnlyArmedSpellings) {
  InProcess d(RunOptions{0});
  ServerState& st = d.state();
  auto& cache = st.cache_system;
  const fs::path root = fs::canonical(d.dir());
  const fs::path src = root / "src", gone = root / "gone", loop = root / "loop";
  for (const auto& p : {src, gone, loop}) fs::create_directories(p);
  for (const char* name : {"a.h", "build"}) std::ofstream(src / name) << "x";
  std::ofstream(gone / "g.h") << "x";
  std::ofstream(loop / "l.h") << "x";
  fs::create_symlink(src, root / "alias");
  fs::create_symlink(src / "a.h", src / "link.h");
  // A write through another name of a file reaches only that name's directory.
  fs::create_directories(root / "unwatched");
  std::ofstream(root / "unwatched" / "h.h") << "x";
  fs::create_hard_link(root / "unwatched" / "h.h", src / "hard.h");
  auto watch = [&](const fs::path& p) {
    d.block_on(watch_then_check(st, p.native(), "", nullptr));
  };
  for (const auto& p : {src, gone, loop, root / "alias", root / "missing"}) watch(p);

  auto trusted = [&](const fs::path& p) {
    const NormalizedPath path(p.native());
    const NormalizedPath one[] = {path};
    cache.register_tracked(one);
    return cache.unchanged_and_watched(path, cache.current_clock());
  };
  const struct {
    fs::path path;
    bool trusted;
  } table[] = {
      {src / "a.h", true},
      {root / "alias" / "a.h", false},   // the same file through a symlinked directory
      {root / "missing" / "m.h", false}, // the watch failed
      {src / "build", false},            // an ignored name
      {src / "link.h", false},           // a link
      {src / "hard.h", false},           // a file with a second name elsewhere
      {root / "elsewhere" / "e.h", false},
  };
  for (const auto& row : table) EXPECT_EQ(trusted(row.path), row.trusted) << row.path;

  // A deleted parent is no longer armed; back again, it is re-armed and trusted.
  fs::remove_all(gone);
  EXPECT_TRUE(eventually([&] { return !trusted(gone / "g.h"); }));
  fs::create_directories(gone);
  std::ofstream(gone / "g.h") << "y";
  EXPECT_TRUE(eventually([&] { return trusted(gone / "g.h"); }));

  // A re-arm that fails outright (the directory became a symlink loop while it was lost) is
  // dropped from the watched sets at the overflow, so the next request watches it again.
  fs::rename(loop, root / "loop.old");
  EXPECT_TRUE(eventually([&] { return !trusted(loop / "l.h"); }));
  fs::create_symlink(loop, loop); // loop -> loop
  d.block_on(feed_overflow(st));
  EXPECT_TRUE(
      eventually([&] { return !st.requested_dirs.contains(NormalizedPath(loop.native())); }));
  fs::remove(loop);
  fs::rename(root / "loop.old", loop);
  watch(loop);
  EXPECT_TRUE(trusted(loop / "l.h"));
}

// The Status figure a client waits on after it wrote a file: settled only once every event the
// watcher counted has been applied, and never while the kernel may hold one it has not read.
TEST(WatchedDirectories, StatusTellsWhetherEveryCountedEventWasApplied) {
  InProcess d(RunOptions{0});
  ServerState& st = d.state();
  const auto real = st.watch_barrier.load();
  auto settled = [&] {
    auto conn = kestrum_ipc::BlockingConnection::connect(d.endpoint());
    EXPECT_TRUE(conn);
    if (!conn) return false;
    EXPECT_TRUE(conn->send(Request{Request::Status{}}));
    auto reply = conn->recv<Response>();
    EXPECT_TRUE(reply && *reply && (*reply)->is<Response::Status>());
    return reply && *reply && (*reply)->is<Response::Status>() &&
           (*reply)->get_if<Response::Status>()->status.watcher_settled;
  };
  // A barrier of the test's own, its count moved by hand; its probe's queue is empty.
  auto barrier = std::make_shared<kestrum_watcher::WatchBarrier>();
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  barrier->attach(std::make_shared<platform::EventQueueProbe>(fd));
  st.watch_barrier.store(barrier);
  EXPECT_TRUE(settled());
  barrier->on_queued(2);
  EXPECT_FALSE(settled()) << "two events counted, none applied";
  barrier->on_applied(1);
  EXPECT_FALSE(settled()) << "one of them still on its way";
  barrier->on_applied(1);
  EXPECT_TRUE(settled());
  // Without a watcher nothing is ever reported: never settled.
  st.watch_barrier.store(nullptr);
  EXPECT_FALSE(settled());
  st.watch_barrier.store(real);
}

// Lost events leave no place the watcher vouched for standing: every context whose shadowing and
// probe check was clear checks again (with stat) before its next hit, as after a restart.
TEST(WatchedDirectories, LostEventsLeaveEveryContextsPlacesUnchecked) {
  namespace graph = kestrum_depgraph::graph;
  InProcess d(RunOptions{0});
  ServerState& st = d.state();
  std::vector<kestrum_hash::ContentHash> keys;
  for (const char* name : {"a.c", "b.c"}) {
    kestrum_depgraph::context::CompileContext c;
    c.source_file = NormalizedPath((d.dir() / name).native());
    keys.push_back(st.dep_graph->register_context(c));
    const graph::CurrentHashes hashes{{c.source_file, kestrum_hash::hash_bytes(name)}};
    st.dep_graph->update_context(keys.back(), kestrum_depgraph::scanner::ScanResult{}, hashes);
  }
  auto all_are = [&](graph::ShadowCheck state) {
    return std::all_of(keys.begin(), keys.end(), [&](const kestrum_hash::ContentHash& k) {
      return st.dep_graph->contexts().get(k)->shadow == state;
    });
  };
  ASSERT_TRUE(all_are(graph::ShadowCheck::Clear));
  d.block_on(feed_overflow(st));
  EXPECT_TRUE(eventually([&] { return all_are(graph::ShadowCheck::Unchecked); }));
}

} // namespace
} // namespace kestrum_daemon::server
