// What the artifact index costs the daemon: the start-up load of 100,000 records into the
// artifact table against one sequential read of the index file; and persisting 1,000 artifacts
// of one 64 KiB output each through the eight persist permits (payload file written, synced and
// renamed, record committed) against writing the same bytes into 1,000 files with write and
// fsync on eight threads; and the check of a payload read back on a hit (its hash against the
// record's) against the read alone. The files live on the disk under the build tree (never tmpfs);
// the bench prints the file system's type.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "kestrum-artifact/store.hpp"
#include "kestrum-daemon/artifacts/artifact_loading.hpp"
#include "kestrum-daemon/artifacts/payload_files.hpp"
#include "kestrum-daemon/artifacts/persist_job.hpp"
#include "platform/runtime.hpp"
#include "vora/types.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrum_daemon::artifacts;
using kestrum_artifact::ArtifactStore;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRecords = 100000;
constexpr int kPersisted = 1000;
constexpr std::size_t kPayload = 64 * 1024;

// A folder beside the bench binary (inside the build tree), removed at exit.
struct DiskDir {
  fs::path path;
  DiskDir() {
    path = fs::read_symlink("/proc/self/exe").parent_path() /
           fmt::format("artifact-store-bench-{}", ::getpid());
    fs::create_directories(path);
    struct statfs st {};
    if (::statfs(path.c_str(), &st) == 0)
      std::printf("files under %s (file system type 0x%lx%s)\n", path.c_str(),
                  static_cast<unsigned long>(st.f_type),
                  st.f_type == 0x01021994 ? ", tmpfs: figures do not hold" : "");
  }
  ~DiskDir() { fs::remove_all(path); }
};

DiskDir& disk_dir() {
  static DiskDir dir;
  return dir;
}

std::string key_of(int i) {
  return fmt::format("{:064x}", i);
}

// 100,000 records as the handlers store them, written in one transaction straight through the
// engine (100,000 durable commits would take minutes), then closed cleanly.
const fs::path& filled_index() {
  static const fs::path path = [] {
    const fs::path p = disk_dir().path / "load.vora";
    auto db = vora::Database::create(p);
    if (!db) std::abort();
    auto tx = db->begin_write();
    if (!tx) std::abort();
    {
      auto table = tx->open_table(vora::TableDefinition<vora::StrKey, vora::Bytes>{"artifacts"});
      if (!table) std::abort();
      ArtifactIndex r = ArtifactIndex::create({"obj.o", "obj.d"}, {40000, 900},
                                              SharedBytes::copy_of("warning: unused variable"), {},
                                              0, std::vector<std::uint32_t>{0644, 0644});
      const SharedBytes outputs[] = {SharedBytes(std::vector<std::uint8_t>(40000)),
                                     SharedBytes(std::vector<std::uint8_t>(900))};
      r.seal_payloads(outputs);
      const std::vector<std::uint8_t> bytes = r.encode();
      for (int i = 0; i < kRecords; ++i)
        if (!table->insert(key_of(i), bytes)) std::abort();
    }
    if (!tx->commit()) std::abort();
    return p;
  }();
  return path;
}

Seconds read_file_once(const fs::path& p) {
  const auto start = Clock::now();
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(static_cast<std::size_t>(fs::file_size(p)));
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  benchmark::DoNotOptimize(buf.data());
  return Clock::now() - start;
}

void BM_StartUpLoadOfTheIndex(benchmark::State& state) {
  const fs::path& index = filled_index();
  auto store = ArtifactStore::open(index);
  if (!store) std::abort();
  ArtifactState artifacts;
  artifacts.artifacts_dir = kestrum_core::NormalizedPath(disk_dir().path);
  artifacts.artifact_store = std::make_shared<ArtifactStore>(std::move(*store));
  Seconds loads{0}, reads{0};
  for (auto _ : state) {
    artifacts.artifacts_map.clear();
    const auto start = Clock::now();
    if (load_artifact_index(artifacts) != kRecords) std::abort();
    const Seconds load = Clock::now() - start;
    loads += load;
    reads += read_file_once(index);
    state.SetIterationTime(load.count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = loads.count() / n * 1e3;
  state.counters["file_read_ms"] = reads.count() / n * 1e3;
  state.counters["x_file_read"] = loads.count() / reads.count();
}
BENCHMARK(BM_StartUpLoadOfTheIndex)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A hit whose payload is not in memory reads the payload file and checks it against the record's
// hash before it hands the bytes out: the check against the read alone, per payload size (the
// file in the page cache, as after a recent build).
void BM_PayloadReadAndCheck(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const kestrum_core::NormalizedPath dir(disk_dir().path);
  const std::string key(64, 'c');
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  const SharedBytes payload(std::move(bytes));
  if (!write_payload(dir, key, 0, payload, std::nullopt)) std::abort();
  ArtifactIndex index = ArtifactIndex::create({"obj.o"}, {size}, {}, {}, 0);
  const SharedBytes one[] = {payload};
  index.seal_payloads(one);
  Seconds reads{0}, checked{0};
  for (auto _ : state) {
    auto start = Clock::now();
    auto read = read_payload(dir, key, 0, size);
    reads += Clock::now() - start;
    if (!read) std::abort();
    start = Clock::now();
    auto loaded = load_payloads(dir, key, index);
    const Seconds took = Clock::now() - start;
    checked += took;
    if (!loaded) std::abort();
    state.SetIterationTime(took.count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["read_us"] = reads.count() / n * 1e6;
  state.counters["read_and_check_us"] = checked.count() / n * 1e6;
  state.counters["x_read"] = checked.count() / reads.count();
}
BENCHMARK(BM_PayloadReadAndCheck)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20);

// 1,000 files of 64 KiB, each written and synced, on eight threads.
Seconds plain_writes(const fs::path& dir, const std::string& bytes) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < kPersisted; i += 8) {
        const fs::path p = dir / fmt::format("plain_{}", i);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
          std::abort();
        ::fsync(fd);
        ::close(fd);
      }
    });
  for (auto& th : threads) th.join();
  return Clock::now() - start;
}

void BM_PersistThroughTheEightPermits(benchmark::State& state) {
  platform::Runtime rt(std::max(2u, std::thread::hardware_concurrency()));
  const std::string bytes(kPayload, 'p');
  Seconds persists{0}, plains{0};
  int round = 0;
  for (auto _ : state) {
    const fs::path dir = disk_dir().path / fmt::format("persist-{}", round++);
    fs::create_directories(dir);
    auto store = ArtifactStore::open(dir / "index.vora");
    if (!store) std::abort();
    auto shared = std::make_shared<ArtifactStore>(std::move(*store));
    auto artifacts = std::make_shared<ArtifactState>();
    artifacts->artifacts_dir = kestrum_core::NormalizedPath(dir);
    artifacts->artifact_store = shared;
    std::vector<std::pair<std::string, CachedArtifact>> made;
    for (int i = 0; i < kPersisted; ++i) {
      kestrum_protocol::ArtifactData d;
      d.outputs.push_back({"obj.o", SharedBytes::copy_of(bytes)});
      made.emplace_back(key_of(i), CachedArtifact::from_artifact_data(d, std::nullopt));
      artifacts->artifacts_map.insert(made.back().first, made.back().second);
    }
    const auto start = Clock::now();
    std::vector<std::future<void>> jobs;
    for (auto& [key, a] : made)
      jobs.push_back(
          asio::co_spawn(rt.executor(),
                         persist_job(persist_inputs(artifacts, key, a, PersistVariant::Compile,
                                                    store_records(shared))),
                         asio::use_future));
    for (auto& j : jobs) j.get();
    const Seconds persist = Clock::now() - start;
    persists += persist;
    plains += plain_writes(dir, bytes);
    state.SetIterationTime(persist.count());
    fs::remove_all(dir);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["persist_ms"] = persists.count() / n * 1e3;
  state.counters["plain_ms"] = plains.count() / n * 1e3;
  state.counters["artifacts_per_s"] = kPersisted * n / persists.count();
  state.counters["x_plain"] = persists.count() / plains.count();
}
BENCHMARK(BM_PersistThroughTheEightPermits)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace

BENCHMARK_MAIN();
