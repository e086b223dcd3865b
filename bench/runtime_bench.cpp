// The runtime adapters and the journal on the request path: a blocking-pool round trip against
// doing the same work inline, an uncontended async lock, a queue hand-off from a thread, and a
// journal line queued by `log` against writing it to the file on the caller's thread.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "kestrum-daemon/server/compile_journal.hpp"
#include "platform/async_mutex.hpp"
#include "platform/queue.hpp"
#include "platform/runtime.hpp"

namespace {

// Starts `aw` on the runtime's executor and parks the calling thread on the future until it ends;
// `get` also rethrows what the coroutine threw. Call it from outside the runtime: a sole worker
// waiting here could never run `aw`.
template <typename T> T block_on(platform::Runtime& rt, asio::awaitable<T> aw) {
  return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
}

void BM_RunBlockingRoundTrip(benchmark::State& state) {
  platform::Runtime rt(2);
  const auto n = static_cast<int>(state.max_iterations);
  // The whole loop lives in one coroutine, so spawning it and waking the caller stay outside the
  // timed loop.
  block_on(rt, [](benchmark::State& st, int) -> asio::awaitable<void> {
    for (auto _ : st) benchmark::DoNotOptimize(co_await platform::run_blocking([] { return 1; }));
  }(state, n));
}
// Wall time includes the wait for the pool, which the coroutine thread's CPU time would leave out.
BENCHMARK(BM_RunBlockingRoundTrip)->UseRealTime();

void BM_AsyncMutexUncontended(benchmark::State& state) {
  platform::Runtime rt(1);
  platform::AsyncMutex mu;
  block_on(rt, [](benchmark::State& st, platform::AsyncMutex& m) -> asio::awaitable<void> {
    for (auto _ : st) {
      // The guard dies at the end of each iteration; held longer, the next `lock` would wait on
      // its own coroutine.
      auto g = co_await m.lock();
      benchmark::DoNotOptimize(g);
    }
  }(state, mu));
}
BENCHMARK(BM_AsyncMutexUncontended)->UseRealTime();

void BM_QueueThreadToAsync(benchmark::State& state) {
  platform::Runtime rt(1);
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    auto [tx, rx] = platform::unbounded_queue<int>();
    // The thread's closure owns the sender, so it is destroyed once the sends are done; that is
    // what ends the `recv` loop below.
    std::thread sender([s = std::move(tx)] {
      for (int i = 0; i < kBatch; ++i) s.send(i);
    });
    const int got = block_on(rt, [](platform::Receiver<int> r) -> asio::awaitable<int> {
      int n = 0;
      while (co_await r.recv()) ++n;
      co_return n;
    }(std::move(rx)));
    // A `std::thread` destroyed while still joinable terminates the process.
    sender.join();
    benchmark::DoNotOptimize(got);
  }
  // Thread start and join are spread over the batch: 50 iterations report 50,000 items.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueThreadToAsync)->UseRealTime();

kestrum_daemon::server::JournalEntry sample_entry() {
  return kestrum_daemon::server::JournalEntry::make(
      "/usr/bin/g++", {"-O2", "-c", "src/module/file.cpp", "-o", "build/file.o"}, "/home/dev/p",
      kestrum_daemon::server::EnvList{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/dev"}},
      "0b7e4a52-8c1d-4f6e-9a3b-2d5c7e9f1a4b", "hit", 0, 41'000);
}

void BM_JournalSerializeOnly(benchmark::State& state) {
  const auto e = sample_entry();
  for (auto _ : state) benchmark::DoNotOptimize(e.to_line());
}
BENCHMARK(BM_JournalSerializeOnly);

void BM_JournalLogQueued(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "kestrum-bench-journal";
  std::filesystem::remove_all(dir);
  {
    // The inner scope destroys the journal before its folder is removed and after timing has
    // stopped, so only the `log` calls count.
    auto journal = kestrum_daemon::server::CompileJournal::open(dir);
    const auto e = sample_entry();
    for (auto _ : state) journal.log(e, std::nullopt);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JournalLogQueued);

void BM_JournalWriteInline(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "kestrum-bench-journal-inline";
  std::filesystem::create_directories(dir);
  // With `O_APPEND` each write lands at the file's end; nothing syncs, so the disk's latency is
  // not part of the figure.
  const int fd = ::open((dir / "j.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const auto e = sample_entry();
  for (auto _ : state) {
    const auto line = e.to_line() + "\n";
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JournalWriteInline);

} // namespace

BENCHMARK_MAIN();
