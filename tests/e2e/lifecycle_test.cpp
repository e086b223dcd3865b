// Starting and stopping the daemon: the ways it stops in order, one daemon per endpoint, the
// idle watchdog, and accepting under a descriptor limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>

#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/diagnostic.hpp"
#include "testing/eventually.hpp"

namespace e2e {
using namespace kestrum_test_client;
namespace {

// The position of the first line containing `text`, or npos.
std::size_t line_of(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return std::string::npos;
}

void expect_orderly_end(DaemonProcess& d, const TempHome& home) {
  EXPECT_EQ(d.wait_exit(), 0) << d.log_text();
  d.finish_output();
  const auto lines = d.lines();
  const std::size_t a = line_of(lines, "daemon server shutting down");
  const std::size_t b = line_of(lines, "depgraph saved");
  const std::size_t c = line_of(lines, "daemon exiting cleanly");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos)
      << d.log_text();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_FALSE(fs::exists(home.lock_file()));
  EXPECT_TRUE(fs::exists(home.cache() / "depgraph" / "depgraph.bin"));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(home.cache() / "tmp" / "depfiles", ec)) << "depfile dir removed";
  EXPECT_FALSE(index_needs_recovery(home.cache() / "index.vora")) << "the index was closed";
}

TEST(Stop, EveryWayOfStoppingEndsInOrder) {
  const struct {
    const char* name;
    std::function<void(DaemonProcess&, const TempHome&)> stop;
    const char* logged;
  } cases[] = {
      {"Shutdown request",
       [](DaemonProcess&, const TempHome& h) {
         Request r{Request::Shutdown{}};
         EXPECT_TRUE(exchange(h.endpoint(), r).is<Response::ShuttingDown>());
       },
       "daemon server shutting down"},
      {"SIGINT", [](DaemonProcess& d, const TempHome&) { d.signal(SIGINT); },
       "received Ctrl+C — shutting down"},
      {"SIGTERM", [](DaemonProcess& d, const TempHome&) { d.signal(SIGTERM); },
       "received SIGTERM — shutting down"},
      {"SIGHUP", [](DaemonProcess& d, const TempHome&) { d.signal(SIGHUP); },
       "received SIGHUP — shutting down"},
      {"two SIGINTs 1 ms apart",
       [](DaemonProcess& d, const TempHome&) {
         d.signal(SIGINT);
         std::this_thread::sleep_for(1ms);
         d.signal(SIGINT);
       },
       "received Ctrl+C — shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_listening()) << d.log_text();
    ASSERT_TRUE(fs::exists(home.lock_file()));
    // A silent open connection neither holds the daemon up nor ends in an error line.
    RawClient idle(home.endpoint());
    Request ping{Request::Ping{}};
    exchange(home.endpoint(), ping);
    c.stop(d, home);
    expect_orderly_end(d, home);
    EXPECT_EQ(d.count_lines("connection error"), 0u) << d.log_text();
    EXPECT_NE(line_of(d.lines(), c.logged), std::string::npos);
  }
}

TEST(Stop, ShutdownThenPingInOneWriteAnswersOnlyShuttingDown) {
  TempHome home;
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening());
  RawClient c(home.endpoint());
  std::vector<std::uint8_t> both = frame(Request{Request::Shutdown{}});
  const auto ping = frame(Request{Request::Ping{}});
  both.insert(both.end(), ping.begin(), ping.end());
  c.write_all(both);
  const auto got = c.read_to_end();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, frame(Response{Response::ShuttingDown{}}));
  expect_orderly_end(d, home);
}

// The control: a daemon killed outright leaves its lock file behind and its index marked.
TEST(Stop, KillLeavesTheLockFile) {
  TempHome home;
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening());
  d.signal(SIGKILL);
  EXPECT_EQ(d.wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(home.lock_file()));
  EXPECT_TRUE(index_needs_recovery(home.cache() / "index.vora")) << "left for repair";
}

// What start-up says about the graph snapshot it finds.
TEST(Start, TheGraphSnapshotAtStartUp) {
  const struct {
    const char* name;
    const char* snapshot; // none: no file
    std::vector<std::string> args;
    const char* logged; // none: neither a warning nor a "loaded" line
  } cases[] = {
      {"none", nullptr, {"--foreground"}, nullptr},
      {"junk", "junk", {"--foreground"}, "depgraph load failed: "},
      {"disabled",
       "junk",
       {"--foreground", "--no-depgraph-cache"},
       "depgraph cache disabled — starting with empty graph"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path snapshot = home.cache() / "depgraph" / "depgraph.bin";
    if (c.snapshot) {
      fs::create_directories(snapshot.parent_path());
      std::ofstream(snapshot) << c.snapshot;
    }
    DaemonProcess d(home, StartOptions{c.args, {}, {}});
    ASSERT_TRUE(d.wait_listening());
    if (c.logged) {
      EXPECT_TRUE(d.wait_for_line(c.logged)) << d.log_text();
    } else {
      EXPECT_EQ(d.count_lines("WARN"), 0u) << d.log_text();
      EXPECT_EQ(d.count_lines("loaded depgraph"), 0u);
    }
    Request shutdown{Request::Shutdown{}};
    exchange(home.endpoint(), shutdown);
    expect_orderly_end(d, home);
    // The graph saved at the end is loaded by the next start.
    DaemonProcess again(home);
    ASSERT_TRUE(again.wait_listening());
    EXPECT_TRUE(again.wait_for_line("loaded depgraph from disk contexts=0 files=0"))
        << again.log_text();
  }
}

TEST(Start, LeftoversOfEarlierRunsAreTidiedAway) {
  TempHome home;
  fs::create_directories(home.cache() / "logs.bak" / "old");
  std::ofstream(home.cache() / "daemon.lock.bak") << "1";
  // A depfile directory of a process that is gone (pids stay below 2^22 on Linux).
  fs::create_directories(home.cache() / "tmp" / "depfiles" / "4194304-0");
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening());
  EXPECT_TRUE(d.wait_for_line("removed legacy logs.bak directory"));
  EXPECT_TRUE(d.wait_for_line("cleaned stale depfile directories cleaned=1"));
  EXPECT_FALSE(fs::exists(home.cache() / "logs.bak"));
  EXPECT_FALSE(fs::exists(home.cache() / "daemon.lock.bak"));
  EXPECT_FALSE(fs::exists(home.cache() / "tmp" / "depfiles" / "4194304-0"));
}

// A daemon whose socket file is removed (a cleaner of the runtime folder) binds it again and
// answers there, where every build would otherwise run without the cache until a restart.
TEST(OneDaemon, ARemovedSocketFileIsBoundAgain) {
  TempHome home;
  DaemonProcess d(home);
  ASSERT_TRUE(d.wait_listening());
  ASSERT_TRUE(fs::remove(home.endpoint()));
  EXPECT_TRUE(d.wait_for_line("the socket file was removed; bound it again", 60s)) << d.log_text();
  Request ping{Request::Ping{}};
  EXPECT_TRUE(exchange(home.endpoint(), ping).is<Response::Pong>());
  Request shutdown{Request::Shutdown{}};
  exchange(home.endpoint(), shutdown);
  EXPECT_EQ(d.wait_exit(), 0) << d.log_text();
}

// A second start fails naming the daemon that serves, also when that daemon's socket file is gone
// (the endpoint's lock is still held).
TEST(OneDaemon, ASecondOnTheSameEndpointExitsOneNamingTheFirst) {
  for (const bool socket_removed : {false, true}) {
    SCOPED_TRACE(socket_removed ? "socket file removed" : "socket file there");
    TempHome home;
    DaemonProcess first(home);
    ASSERT_TRUE(first.wait_listening());
    if (socket_removed) fs::remove(home.endpoint());
    DaemonProcess second(home);
    EXPECT_EQ(second.wait_exit(), 1);
    second.finish_output();
    EXPECT_NE(second.log_text().find("failed to bind " + home.endpoint() +
                                     ": I/O error: Address already in use (os error 98) "
                                     "(kestrum-daemon pid " +
                                     std::to_string(first.pid()) + " serves it)"),
              std::string::npos)
        << second.log_text();
    // The start that failed neither took over nor removed the first daemon's lock file.
    std::string recorded;
    std::ifstream(home.lock_file()) >> recorded;
    EXPECT_EQ(recorded, std::to_string(first.pid()));
    if (socket_removed) {
      first.signal(SIGTERM);
      EXPECT_EQ(first.wait_exit(), 0);
      continue;
    }
    Request ping{Request::Ping{}};
    EXPECT_TRUE(exchange(home.endpoint(), ping).is<Response::Pong>()) << "the first still answers";
    Request shutdown{Request::Shutdown{}};
    exchange(home.endpoint(), shutdown);
    EXPECT_EQ(first.wait_exit(), 0);
  }
}

TEST(OneDaemon, SlowRaceOfTwoStartsLeavesOneServing) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempHome home;
    auto a = std::make_unique<DaemonProcess>(home);
    auto b = std::make_unique<DaemonProcess>(home);
    // One of them exits 1; the other serves. A loaded machine may take seconds to start two
    // sanitized daemons, so the loser has half a minute to give up.
    std::optional<int> a_exit, b_exit;
    for (int i = 0; i < 3000 && !a_exit && !b_exit; ++i) {
      a_exit = a->wait_exit(5ms);
      b_exit = b->wait_exit(5ms);
    }
    ASSERT_TRUE(a_exit || b_exit) << "neither start failed";
    DaemonProcess& live = a_exit ? *b : *a;
    EXPECT_EQ(a_exit ? *a_exit : *b_exit, 1);
    ASSERT_TRUE(live.wait_listening()) << live.log_text();
    Request ping{Request::Ping{}};
    EXPECT_TRUE(exchange(home.endpoint(), ping).is<Response::Pong>());
    Request shutdown{Request::Shutdown{}};
    exchange(home.endpoint(), shutdown);
    EXPECT_EQ(live.wait_exit(), 0);
  }
}

// The watchdog looks every second: a daemon with no request ends once its idle timeout has
// passed, not at a check a minute later. How soon after is not timed here.
TEST(Idle, SlowIdleTimeoutEndsTheIdleDaemonOnceItHasPassed) {
  TempHome home;
  DaemonProcess d(home, StartOptions{{"--foreground", "--idle-timeout", "3"}, {}, {}});
  ASSERT_TRUE(d.wait_listening());
  const auto listening = std::chrono::steady_clock::now();
  EXPECT_EQ(d.wait_exit(150s), 0) << d.log_text();
  EXPECT_GE(std::chrono::steady_clock::now() - listening, 2s) << d.log_text();
  std::optional<unsigned long> idle;
  for (const std::string& line : d.lines())
    if (const auto at = line.find("idle timeout — shutting down idle_secs="); at != line.npos)
      idle = std::stoul(
          line.substr(at + std::string("idle timeout — shutting down idle_secs=").size()));
  ASSERT_TRUE(idle) << d.log_text();
  EXPECT_GE(*idle, 3u);
}

// Out of descriptors the pending connection stays queued: the loop pauses instead of spinning,
// and serves again once descriptors come back.
TEST(Accept, DescriptorLimitPausesTheLoop) {
  TempHome home;
  DaemonProcess d(home, StartOptions{{"--foreground"}, {}, 64});
  ASSERT_TRUE(d.wait_listening()) << d.log_text();
  // The sanitizers of the ci build check a type the first time they see it through a pipe of
  // their own, which fails without descriptors: let them see the connection path once first.
  for (int i = 0; i < 3; ++i) {
    Request ping{Request::Ping{}};
    exchange(home.endpoint(), ping);
  }
  std::vector<std::unique_ptr<RawClient>> held;
  // No accept can fail before the first descriptor is held.
  const auto failing_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<RawClient>(home.endpoint()));
  ASSERT_TRUE(d.wait_for_line("accept failed, continuing: "));

  auto cpu_ticks = [&] {
    std::ifstream stat("/proc/" + std::to_string(d.pid()) + "/stat");
    std::string field;
    std::vector<std::string> f;
    while (stat >> field) f.push_back(field);
    return f.size() > 14 ? std::stoull(f[13]) + std::stoull(f[14]) : 0ull;
  };
  const auto t0 = cpu_ticks();
  std::this_thread::sleep_for(1s);
  const auto t1 = cpu_ticks();
  EXPECT_LT(t1 - t0, 30u) << "a busy loop would use about 100 ticks a second";
  // The pauses last at least their time however busy the machine, which may have stretched the
  // wait above: the lines are counted against the time they had.
  const std::size_t lines = d.count_lines("accept failed, continuing: ");
  const std::chrono::duration<double> failing = std::chrono::steady_clock::now() - failing_since;
  EXPECT_LT(static_cast<double>(lines), 40 * failing.count()) << "one line per pause at most";

  held.clear();
  Request ping{Request::Ping{}};
  std::optional<Response> pong;
  kestrum_testing::eventually(
      [&] {
        try {
          pong = exchange(home.endpoint(), ping);
        } catch (const std::exception&) {
        }
        return pong.has_value();
      },
      120s, 50ms);
  ASSERT_TRUE(pong.has_value()) << d.log_text();
  EXPECT_TRUE(pong->is<Response::Pong>());
}

} // namespace
} // namespace e2e
