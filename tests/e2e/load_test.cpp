// Load: 64 clients at once from one working directory, each writing its objects under its own
// output directory with one of four -D variants (identical keys miss and hit concurrently), while
// other connections ask for Status and Ping. Nothing may fail, every object must equal its plain
// twin, and the daemon must go on answering and then stop cleanly.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "kestrum-protocol/diagnostic.hpp"

namespace e2e {
namespace {

using namespace kestrum_test_client;

constexpr int kClients = 64;
constexpr int kVariants = 4;
constexpr int kUnitsPerClient = 3;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> compile_args(int unit, int variant, const std::string& out) {
  return {"-O1",
          "-Iinclude",
          fmt::format("-DVARIANT={}", variant),
          "-c",
          fmt::format("src/u{}.c", unit),
          "-o",
          out};
}

TEST(Load, SixtyFourClientsAtOnceGetTheirPlainTwinsAndTheDaemonStopsCleanly) {
  TempHome home;
  DaemonProcess daemon(home, StartOptions{{"--foreground"}, {}, {}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  const fs::path work = home.root() / "work";
  fs::create_directories(work / "src");
  fs::create_directories(work / "include");
  std::ofstream(work / "include" / "v.h") << "#define TWICE(x) ((x) * 2 + VARIANT)\n";
  for (int u = 0; u < kUnitsPerClient; ++u)
    std::ofstream(work / "src" / fmt::format("u{}.c", u))
        << fmt::format("#include \"v.h\"\nint u{0}(int x) {{ return TWICE(x) + {0}; }}\n", u);
  std::vector<std::string> env = home.environment();

  {
    const ToolCall probe{"gcc", compile_args(0, 0, "probe.o"), work.native(), env, 1};
    const Response r = exchange(home.endpoint(), compile_ephemeral(probe));
    if (const auto* e = r.get_if<Response::Error>();
        e && e->message.find("not supported by this daemon yet") != std::string::npos)
      GTEST_SKIP() << "waits for the compile handler in main (" << e->message << ")";
  }

  // The plain twins: the same command lines run directly.
  for (int v = 0; v < kVariants; ++v)
    for (int u = 0; u < kUnitsPerClient; ++u) {
      fs::create_directories(work / "plain" / std::to_string(v));
      std::vector<std::string> argv{"gcc"};
      const auto args = compile_args(u, v, fmt::format("plain/{}/u{}.o", v, u));
      argv.insert(argv.end(), args.begin(), args.end());
      const RunResult r = run_bounded({argv, env, work.native(), 60s});
      ASSERT_EQ(r.status, 0) << r.err;
    }

  std::mutex mu;
  std::vector<std::string> failures;
  const auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  std::atomic<bool> done{false};
  std::atomic<int> side_requests{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      const int variant = c % kVariants;
      fs::create_directories(work / "out" / std::to_string(c));
      auto conn = kestrum_ipc::BlockingConnection::connect(home.endpoint());
      if (!conn) return fail(conn.error().message());
      for (int u = 0; u < kUnitsPerClient; ++u) {
        const ToolCall call{"gcc", compile_args(u, variant, fmt::format("out/{}/u{}.o", c, u)),
                            work.native(), env, static_cast<std::uint32_t>(1000 + c)};
        const Request request = compile_ephemeral(call);
        auto reply = try_exchange(*conn, request);
        if (!reply) return fail(fmt::format("client {}: {}", c, reply.error()));
        const auto tool = tool_reply(*reply);
        if (!tool || tool->exit_code != 0)
          return fail(fmt::format("client {}: {}", c, kestrum_protocol::diagnostic(*reply)));
      }
    });
  // Status and Ping on connections of their own, until the compiles are done; a bounded count.
  for (int s = 0; s < 2; ++s)
    threads.emplace_back([&, s] {
      auto conn = kestrum_ipc::BlockingConnection::connect(home.endpoint());
      if (!conn) return fail(conn.error().message());
      for (int i = 0; i < 2000 && !done; ++i) {
        const Request r = s == 0 ? Request{Request::Status{}} : Request{Request::Ping{}};
        auto reply = try_exchange(*conn, r);
        if (!reply) return fail(reply.error());
        if (!(s == 0 ? reply->is<Response::Status>() : reply->is<Response::Pong>()))
          return fail(kestrum_protocol::diagnostic(*reply));
        ++side_requests;
        std::this_thread::sleep_for(5ms);
      }
    });

  // A bound on hangs: past it the daemon is killed, which ends every client's wait.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!finished && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (!finished) {
      fail("the load did not end within the bound");
      daemon.kill_group();
    }
  });
  for (int c = 0; c < kClients; ++c) threads[static_cast<std::size_t>(c)].join();
  done = true;
  for (std::size_t i = kClients; i < threads.size(); ++i) threads[i].join();
  finished = true;
  watchdog.join();

  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n")) << "\n"
                                << daemon.log_text();
  EXPECT_GT(side_requests.load(), 0);
  for (int c = 0; c < kClients; ++c)
    for (int u = 0; u < kUnitsPerClient; ++u) {
      const fs::path made = work / "out" / std::to_string(c) / fmt::format("u{}.o", u);
      const fs::path twin =
          work / "plain" / std::to_string(c % kVariants) / fmt::format("u{}.o", u);
      EXPECT_EQ(read_file(made), read_file(twin)) << made;
    }
  const auto s = status(home.endpoint());
  EXPECT_GT(s.cache_hits, 0u) << "sixteen clients share each key";
  EXPECT_EQ(daemon.stop(StopBy::Shutdown, home.endpoint()), 0) << daemon.log_text();
  daemon.finish_output();
  EXPECT_EQ(daemon.count_lines("daemon exiting cleanly"), 1u) << daemon.log_text();
}

} // namespace
} // namespace e2e
