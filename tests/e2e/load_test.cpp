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
#include <thread>

#include "bounded_run.hpp"
#include "client.hpp"
#include "daemon_process.hpp"
#include "load.hpp"

namespace e2e {
namespace {

using namespace kestrum_test_client;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Load, SixtyFourClientsAtOnceGetTheirPlainTwinsAndTheDaemonStopsCleanly) {
  TempHome home;
  DaemonProcess daemon(home, StartOptions{{"--foreground"}, {}, {}});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.log_text();
  LoadSpec spec{home.endpoint(), home.root() / "work", home.environment(), 64, 4, 3, 1, {}};
  write_load_sources(spec.work, spec.units);
  {
    const ToolCall probe{"gcc", load_compile_args(0, 0, "probe.o"), spec.work.native(), spec.env,
                         1};
    const Response r = exchange(home.endpoint(), compile_ephemeral(probe));
    if (const auto* e = r.get_if<Response::Error>();
        e && e->message.find("not supported by this daemon yet") != std::string::npos)
      GTEST_SKIP() << "waits for the compile handler in main (" << e->message << ")";
  }
  // The plain twins: the same command lines run directly.
  for (int v = 0; v < spec.variants; ++v)
    for (int u = 0; u < spec.units; ++u) {
      fs::create_directories(spec.work / "plain" / std::to_string(v));
      std::vector<std::string> argv{"gcc"};
      const auto args = load_compile_args(u, v, fmt::format("plain/{}/u{}.o", v, u));
      argv.insert(argv.end(), args.begin(), args.end());
      const RunResult r = run_bounded({argv, spec.env, spec.work.native(), 60s});
      ASSERT_EQ(r.status, 0) << r.err;
    }

  // A bound on hangs: past it the daemon is killed, which ends every client's wait.
  std::atomic<bool> finished{false}, timed_out{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!finished && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (!finished) {
      timed_out = true;
      daemon.kill_group();
    }
  });
  const LoadResult load = run_load(spec);
  finished = true;
  watchdog.join();
  ASSERT_FALSE(timed_out) << "the load did not end within the bound\n" << daemon.log_text();

  EXPECT_TRUE(load.failures.empty()) << fmt::format("{}", fmt::join(load.failures, "\n")) << "\n"
                                     << daemon.log_text();
  EXPECT_EQ(load.compiles, std::uint64_t(spec.clients * spec.units));
  EXPECT_GT(load.side_requests, 0u);
  for (int c = 0; c < spec.clients; ++c)
    for (int u = 0; u < spec.units; ++u) {
      const fs::path made = spec.work / load_output(c, u);
      const fs::path twin =
          spec.work / "plain" / std::to_string(c % spec.variants) / fmt::format("u{}.o", u);
      EXPECT_EQ(read_file(made), read_file(twin)) << made;
    }
  EXPECT_GT(status(home.endpoint()).cache_hits, 0u) << "sixteen clients share each key";
  EXPECT_EQ(daemon.stop(StopBy::Shutdown, home.endpoint()), 0) << daemon.log_text();
  daemon.finish_output();
  EXPECT_EQ(daemon.count_lines("daemon exiting cleanly"), 1u) << daemon.log_text();
  EXPECT_NE(home.index_needs_recovery(), std::optional<bool>(true)) << "recovery flag clear";
}

} // namespace
} // namespace e2e
