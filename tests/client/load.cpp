/*
 * Loads one daemon with many compile clients at once while two more connections send Status and
 * Ping. run_load() gives each connection its own thread; they share the atomic counters, the
 * `done` flag and a failure list guarded by a mutex. A failure ends the thread that met it, while
 * the others go on. The sources must be in the working directory before the load starts.
 */
#include "load.hpp"

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "client.hpp"
#include "kestrum-protocol/diagnostic.hpp"

namespace kestrum_test_client {

void write_load_sources(const std::filesystem::path& work, int units) {
  std::filesystem::create_directories(work / "src");
  std::filesystem::create_directories(work / "include");
  // The code of a unit depends on both numbers: u1(5) with VARIANT=3 gives 5 * 2 + 3 + 1 = 14.
  std::ofstream(work / "include" / "v.h") << "#define TWICE(x) ((x) * 2 + VARIANT)\n";
  for (int u = 0; u < units; ++u)
    std::ofstream(work / "src" / fmt::format("u{}.c", u))
        << fmt::format("#include \"v.h\"\nint u{0}(int x) {{ return TWICE(x) + {0}; }}\n", u);
}

std::vector<std::string> load_compile_args(int unit, int variant, const std::string& out) {
  return {"-O1",
          "-Iinclude",
          fmt::format("-DVARIANT={}", variant),
          "-c",
          fmt::format("src/u{}.c", unit),
          "-o",
          out};
}

std::string load_output(int client, int unit) {
  return fmt::format("out/{}/u{}.o", client, unit);
}

LoadResult run_load(const LoadSpec& spec) {
  std::mutex mu;
  LoadResult result;
  const auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    result.failures.push_back(std::move(what));
  };
  std::atomic<std::uint64_t> compiles{0}, side{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients, others;
  for (int c = 0; c < spec.clients; ++c)
    clients.emplace_back([&, c] {
      std::filesystem::create_directories(spec.work / "out" / std::to_string(c));
      auto conn = kestrum_ipc::BlockingConnection::connect(spec.endpoint);
      if (!conn) return fail(fmt::format("client {}: {}", c, conn.error().message()));
      // When set, `until` replaces the round count. It is called from the client threads
      // concurrently, so it must bear that, and it is asked before each round: a round once begun
      // goes through its units unless one fails.
      for (int round = 0; spec.until ? !spec.until() : round < spec.rounds; ++round)
        for (int u = 0; u < spec.units; ++u) {
          // With 64 clients and 4 variants, clients 0, 4, 8 and so on share variant 0, which makes
          // 16 clients per variant. `variants` must not be 0.
          const ToolCall call{"gcc", load_compile_args(u, c % spec.variants, load_output(c, u)),
                              spec.work.native(), spec.env, static_cast<std::uint32_t>(1000 + c)};
          const Request request = compile_ephemeral(call);
          auto reply = try_exchange(*conn, request);
          if (!reply) return fail(fmt::format("client {}: {}", c, reply.error()));
          const auto tool = tool_reply(*reply);
          if (!tool || tool->exit_code != 0)
            return fail(fmt::format("client {}: {}", c, kestrum_protocol::diagnostic(*reply)));
          ++compiles;
        }
    });
  for (int s = 0; s < 2; ++s)
    others.emplace_back([&, s] {
      auto conn = kestrum_ipc::BlockingConnection::connect(spec.endpoint);
      if (!conn) return fail(conn.error().message());
      while (!done) {
        const Request r = s == 0 ? Request{Request::Status{}} : Request{Request::Ping{}};
        auto reply = try_exchange(*conn, r);
        if (!reply) return fail(reply.error());
        if (!(s == 0 ? reply->is<Response::Status>() : reply->is<Response::Pong>()))
          return fail(kestrum_protocol::diagnostic(*reply));
        ++side;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  for (auto& t : clients) t.join();
  // Set after the clients are joined, so that side requests accompany the whole load, and before
  // the others are joined, because they loop until they see it or fail.
  done = true;
  for (auto& t : others) t.join();
  result.compiles = compiles;
  result.side_requests = side;
  return result;
}

} // namespace kestrum_test_client
