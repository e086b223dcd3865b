// Delay from a file write to the settled batch that reports it, through the real watcher
// (inotify, its event thread, the queue) and the settle task, next to the configured delay.
// GCC 12 at -O2 takes the move of a `WatchBatch` (a variant holding vectors) out of the queue
// for a read of uninitialised memory; it is not one.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "kestrum-watcher/notify_watcher.hpp"
#include "kestrum-watcher/settle.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrum_watcher::WatchBatch;

constexpr int kSamples = 100;
constexpr auto kSettle = 50ms;

void BM_WriteToSettledBatch(benchmark::State& state) {
  const kestrum_testing::TempDir tmp("watcher-bench");
  const std::string dir = tmp.path().string();

  auto created =
      kestrum_watcher::NotifyWatcher::create(std::make_shared<kestrum_watcher::IgnoreFilter>(
          kestrum_watcher::IgnoreFilter::with_defaults()));
  if (!created) return state.SkipWithError(created.error().message().c_str());
  std::optional<kestrum_watcher::NotifyWatcher> watcher(std::move(*created));
  if (auto w = watcher->watch(dir); !w) return state.SkipWithError(w.error().message().c_str());
  auto [batch_tx, batch_rx] = platform::unbounded_queue<WatchBatch>();
  asio::io_context ctx;
  asio::co_spawn(ctx,
                 kestrum_watcher::settle_loop(std::move(*watcher->take_events()),
                                              std::move(batch_tx), {kSettle, kSettle}),
                 asio::detached);
  std::thread runtime([&] { ctx.run(); });

  std::vector<double> delays_ms;
  const char* failure = nullptr;
  for (auto _ : state) {
    delays_ms.clear();
    for (int i = 0; i < kSamples; ++i) {
      const std::string path = dir + "/file-" + std::to_string(i) + ".c";
      const auto start = std::chrono::steady_clock::now();
      std::ofstream(path, std::ios::binary) << "int x;\n";
      for (;;) {
        auto batch = batch_rx.blocking_recv_for(5s);
        if (!batch) {
          failure = "no batch within 5 s";
          break;
        }
        auto* changes = std::get_if<WatchBatch::Changes>(&batch->value);
        if (changes && std::find(changes->changed.begin(), changes->changed.end(),
                                 kestrum_core::NormalizedPath(path)) != changes->changed.end())
          break;
      }
      if (failure) break;
      delays_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  watcher.reset(); // closes the event queue: the settle task ends
  runtime.join();
  if (failure) return state.SkipWithError(failure);

  std::sort(delays_ms.begin(), delays_ms.end());
  state.counters["median_ms"] = delays_ms[delays_ms.size() / 2];
  state.counters["worst_ms"] = delays_ms.back();
  state.counters["configured_ms"] = std::chrono::duration<double, std::milli>(kSettle).count();
  state.counters["median_over_configured"] =
      delays_ms[delays_ms.size() / 2] / std::chrono::duration<double, std::milli>(kSettle).count();
}
BENCHMARK(BM_WriteToSettledBatch)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
